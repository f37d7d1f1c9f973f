// Turns the left and right edge point sets of a frame into the frame's curve
// cloud: horizontal elliptical cross-sections of the finger-like objects
// above the device, ordered by image row.
//
// It walks down the rows that both images cover with an adaptive step, finds
// in each sampled row where the linked contours cross it, makes each row
// alternate between left and right object edges, matches the objects of the
// left row with those of the right row (in order when that gives round,
// plausible cross-sections, otherwise recursively around anchors remembered
// from the rows above) and triangulates each matched object.
//
// Storage: fixed (40 entries a row and side, 40 pairs, the cloud's 8000
// points); nothing is allocated per frame.
// Threading: processing thread only. Reconstruct holds the cloud's lock for
// the whole frame.
#pragma once

#include <array>
#include <cstdint>

#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/EdgePointSet.h"
#include "tracking/stereo/StereoTriangulator.h"

class CurveReconstructor {
 public:
  static constexpr int kMaxEntries = 40;
  static constexpr int kMaxPairs = 40;
  // A right-edge entry's id is its contour plus this, so that each side of
  // a contour has its own id.
  static constexpr int32_t kRightEdgeId = EdgePointSet::kMaxContours;
  static constexpr float kUnknownDepth = 999.0f;

  // Where a contour crosses a sampled row.
  struct RowEntry {
    float x = 0.0f;
    int32_t kind = 0;      // 1 left edge, 2 right edge of an object; others are cleaned away
    int32_t contour = -1;  // id: contour, plus 160 for right edges; -1 none
    float depth = 0.0f;    // rows from the contour's top to the crossed segment
  };
  struct Row {
    std::array<RowEntry, kMaxEntries> entries{};
    int32_t count = 0;
  };

  CurveReconstructor() = default;

  // Borrowed; both must outlive their use.
  void SetTriangulator(StereoTriangulator* triangulator) { triangulator_ = triangulator; }
  void SetCloud(CurveCloud* cloud) { cloud_ = cloud; }
  CurveCloud* Cloud() const { return cloud_; }

  // Reads the row step limits ("reconstruction_min_gap" and
  // "reconstruction_max_gap", or their "_robust" forms) from the settings.
  void LoadGapSettings(bool robust);
  // Sets the row step limits; values that are not finite or below 0.01 rows
  // become 0.01 (a step of zero would never finish a frame).
  void SetGaps(float min_gap, float max_gap);
  float MinGap() const { return min_gap_; }
  float MaxGap() const { return max_gap_; }

  // Rebuilds the cloud from the two sets under the cloud's lock. With update
  // the frame's point count sets the next frame's row step; a frame where
  // either set has no contour empties the cloud and keeps the step.
  void Reconstruct(const EdgePointSet& left, const EdgePointSet& right, bool update);
  // The row step factor g for an image of that height after a frame of
  // previous_count points: 1 from 500 H / 480 points on, smaller below.
  static float StepFactor(int32_t previous_count, int32_t height);

  // --- Row operations (public for tests) ---

  // The crossings of set's linked contours with row y, sorted by x; at most
  // 40 (the first 40 found).
  void SampleRow(const EdgePointSet& set, float y, Row& row) const;
  // The links that cross the rows of one frame, followed down the rows: for
  // rows sampled in increasing order, Sample gives SampleRow's result while
  // visiting only the links that cross the row instead of every point of
  // the rows above it.
  class RowSweep {
   public:
    // Starts a frame of set; the sweep stands aside (SampleRow does the
    // work) when the set's rows are not in order.
    void Start(const EdgePointSet& set);
    // SampleRow(set, y, row) for y above every earlier row of the frame.
    void Sample(const CurveReconstructor& owner, float y, Row& row);

   private:
    static constexpr int kCapacity = 256;  // links followed at once; beyond that SampleRow takes over
    const EdgePointSet* set_ = nullptr;
    bool ordered_ = false;
    int32_t first_ = 0;   // the first point SampleRow looks at
    int32_t next_ = 0;    // the first point not yet above the row
    int32_t count_ = 0;   // links followed, in links_
    // A followed link from point `from` to point `to`, with what its
    // crossings share: the entry without x, and the terms of x.
    struct Link {
      int32_t from = 0;
      float x = 0.0f, y = 0.0f;                // the first point
      float dx = 0.0f, dy = 0.0f, end = 0.0f;  // to the second point, and its y
      RowEntry entry;
    };
    std::array<Link, kCapacity> links_{};
  };
  // Makes both rows alternate 1, 2, 1, 2 and drops pairs whose ids left the rows.
  void CleanRow();
  // CleanRow's second half: drops the pairs whose ids are not in the rows.
  void DropPairsOutsideRows();
  // Cleans the rows and adds the row's cross-sections to the cloud.
  void ProcessRow(float y);
  void RemoveLeftEdge(int32_t index) { RemoveEntry(left_row_, index); }
  void RemoveRightEdge(int32_t index) { RemoveEntry(right_row_, index); }

  // --- Matching between the cameras ---

  // Matches left entries a..b-1 with right entries c..d-1 at row y.
  void MatchRange(int32_t a, int32_t b, int32_t c, int32_t d, float y);
  // Adds the object of left entries lA, lB and right entries rA, rB (widened
  // across partner contours); 1 when a point was added, else 0.
  int32_t PairEdges(int32_t lA, int32_t lB, int32_t rA, int32_t rB, float y);
  // The cross-section of that combination (label -1 when it fails).
  CurvePoint Triangulate(int32_t lA, int32_t lB, int32_t rA, int32_t rB, float y) const;

  // --- Pair table ---
  int32_t LeftPairIndex(int32_t id) const;
  int32_t RightPairIndex(int32_t id) const;
  void RemovePairByLeftId(int32_t id);
  void RemovePairByRightId(int32_t id);
  int32_t PairedLeftId(int32_t right_id) const;
  int32_t PairedRightId(int32_t left_id) const;
  // Appends a pair when neither id is in the table and there is room.
  bool AddPair(int32_t left_id, int32_t right_id);
  void ClearPairs() { pair_count_ = 0; }

  // --- Row lookups ---
  int32_t LeftEdgeIndex(int32_t id) const { return EdgeIndex(left_row_, id); }
  int32_t RightEdgeIndex(int32_t id) const { return EdgeIndex(right_row_, id); }
  bool LeftStartBranches(int32_t entry) const { return StartBranches(left_, left_row_, entry); }
  bool RightStartBranches(int32_t entry) const { return StartBranches(right_, right_row_, entry); }

  // State, open to tests and to the debug tools.
  Row& LeftRow() { return left_row_; }
  Row& RightRow() { return right_row_; }
  const Row& LeftRow() const { return left_row_; }
  const Row& RightRow() const { return right_row_; }
  int32_t PairCount() const { return pair_count_; }
  int32_t PairLeft(int32_t i) const { return pair_left_[i]; }
  int32_t PairRight(int32_t i) const { return pair_right_[i]; }
  // The sets the row lookups and matching read (Reconstruct sets them).
  void SetSets(const EdgePointSet* left, const EdgePointSet* right) {
    left_ = left;
    right_ = right;
  }
  int32_t PreviousCount() const { return previous_count_; }
  void SetPreviousCount(int32_t n) { previous_count_ = n; }
  float LastRow() const { return last_row_; }

 private:
  static void RemoveEntry(Row& row, int32_t index);
  static void CleanSide(Row& row);
  // Copies from's entries in use.
  static void CopyRow(const Row& from, Row& to);
  static int32_t EdgeIndex(const Row& row, int32_t id);
  static bool StartBranches(const EdgePointSet* set, const Row& row, int32_t entry);
  // Plausible, with an elongation of at most 3.5.
  static bool IsPlausibleAndRound(const CurvePoint& p);
  // The widening step of PairEdges for one end; see there.
  bool Widen(bool right_side, bool at_start, int32_t& entry, int32_t lA, int32_t lB, int32_t rA, int32_t rB,
             float y);
  void ResolveAnchor(int32_t s, int32_t wl, int32_t t, int32_t wr, float y);
  int32_t ImageHeight() const;

  // The entry of the crossing of row y by the link from point p to point q.
  static RowEntry Crossing(const EdgePointSet& set, float y, int32_t p, int32_t q);
  // That entry's fields other than x, which do not depend on the row.
  static RowEntry CrossingEntry(const EdgePointSet& set, int32_t p, int32_t q);
  // Stable insertion sort of the row's entries by x.
  static void SortRow(Row& row);

  Row left_row_, right_row_;
  RowSweep left_sweep_, right_sweep_;
  // The one-to-one pass's sections of the current row: section k of left
  // and right entries 2k, 2k + 1 at row_y_, from the edges in row_edges_[k]
  // (left then right x). Matching after a failed pass takes them from here
  // instead of triangulating the same edges again.
  std::array<CurvePoint, kMaxEntries / 2> row_points_;
  std::array<std::array<float, 4>, kMaxEntries / 2> row_edges_{};
  int32_t row_point_count_ = 0;
  float row_y_ = 0.0f;
  // A one-to-one pass left with one slice triangulates it together with the
  // next row's first slice: Reconstruct gives the next row (next_y_, when
  // has_next_), whose rows are then sampled ahead into next_left_ and
  // next_right_ (next_sampled_), and the next row's pass starts from
  // next_point_ when its first slice has the edges next_edges_.
  bool PairWithNextRow(int32_t k, float y);
  bool has_next_ = false, next_sampled_ = false, next_point_ready_ = false;
  float next_y_ = 0.0f, next_point_y_ = 0.0f;
  Row next_left_, next_right_, next_clean_;
  CurvePoint next_point_;
  std::array<float, 4> next_edges_{};
  // CleanRow's marks of the ids in each row: an id in [0, kIdRange) is in
  // the row when its mark equals clean_stamp_.
  static constexpr int32_t kIdRange = 2 * EdgePointSet::kMaxContours;
  std::array<uint32_t, kIdRange> left_marks_{};
  std::array<uint32_t, kIdRange> right_marks_{};
  uint32_t clean_stamp_ = 0;
  std::array<int32_t, kMaxPairs> pair_left_{};
  std::array<int32_t, kMaxPairs> pair_right_{};
  int32_t pair_count_ = 0;
  const EdgePointSet* left_ = nullptr;
  const EdgePointSet* right_ = nullptr;
  StereoTriangulator* triangulator_ = nullptr;
  CurveCloud* cloud_ = nullptr;
  float min_gap_ = 1.0f;
  float max_gap_ = 1.0f;
  float last_row_ = 0.0f;
  int32_t previous_count_ = 9999;
};
