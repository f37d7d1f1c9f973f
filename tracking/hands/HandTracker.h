// The hand tracker: turns one frame's curve cloud into tracked hands and
// pointables (fingers and tools) with stable ids, smoothed positions and
// directions, velocities and the motion of each hand and of the scene.
//
// Threading: not thread-safe and takes no lock; only the pipeline thread
// calls it. It copies the process-wide smoothing settings at the start of a
// frame; the service reloads them on the pipeline thread too, so no frame
// mixes two loads. The object is large (the chain graph's pools are inline):
// allocate it on the heap.
//
// Memory: per-frame work uses the graph's fixed records and buffers kept from
// frame to frame; after warm-up a frame allocates only when it opens a track
// that finds no recycled record.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <vector>

#include "tracking/hands/Assignment.h"
#include "tracking/hands/ChainGraph.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/hands/TrackSettings.h"
#include "tracking/hands/TrackerOutputs.h"
#include "tracking/hands/Tracks.h"

struct ExclusionBox {
  Vec3 min = Vec3::Constant(1.7976931348623157e308);
  Vec3 max = Vec3::Constant(-1.7976931348623157e308);
  bool enabled = false;
};

class HandTracker {
 public:
  static constexpr int kIdHeapCapacity = 100;

  HandTracker();
  HandTracker(const HandTracker&) = delete;
  HandTracker& operator=(const HandTracker&) = delete;

  // Tracks one frame; the cloud is relabelled and may gain bridge points.
  // Never throws: a frame that fails (out of memory) is dropped with empty
  // outputs and false is returned.
  bool ProcessFrame(CurveCloud& cloud, int64_t timestamp_us);

  // Empties the outputs and hand motions, resets the frame motion and the upside-down count.
  void ResetOutputs();

  // Exclusion box: points inside it (bounds included) are ignored while it is enabled.
  void SetExclusionBox(const Vec3& min, const Vec3& max);
  void GetExclusionBox(Vec3* min, Vec3* max) const;
  void EnableExclusionBox(bool enabled = true) { box_.enabled = enabled; }
  bool IsExclusionBoxEnabled() const { return box_.enabled; }
  void ExcludePoints(int32_t count, CurvePoint* points) const;

  // Kept for the tracking service; tracking does not use it.
  void SetViewFrustum(const std::array<Vec3, 6>& frustum) { frustum_ = frustum; }
  const std::array<Vec3, 6>& GetViewFrustum() const { return frustum_; }

  // True once after more than 20 consecutive frames saw a hand upside down.
  bool TakeFlipRequest();

  // Tracking transform: rotation about the x axis by the angle (radians).
  void SetTransformAngle(double radians);
  const Mat3& TrackingTransform() const { return transform_; }

  // Settings used instead of the process-wide ones (tests); nullptr restores them.
  void OverrideSettings(const TrackerSettings* settings) { override_ = settings; }

  const std::vector<TrackedPointable>& Pointables() const { return pointables_; }
  const std::vector<TrackedHand>& Hands() const { return hands_; }
  const HandTransform& FrameTransform() const { return frameMotion_; }
  const std::vector<HandTransform>& HandTransforms() const { return handMotions_; }
  int PointableCount() const { return static_cast<int>(pointables_.size()); }
  int HandCount() const { return static_cast<int>(hands_.size()); }

  // Ids 1..98 shared by hands and pointables; -1 when none is free.
  int32_t AllocateId();
  // Returns an id to the pool; ids that were never handed out are ignored.
  void ReleaseId(int32_t id);

  // Internals, reachable for tests and tools.
  const ChainGraph& Graph() const { return graph_; }
  const std::list<PointableTrack>& PointableTracks() const { return pointableTracks_; }
  const std::list<HandTrack>& HandTracks() const { return handTracks_; }
  int UpsideDownCount() const { return upsideDown_; }
  double CurrentTime() const { return time_; }
  int FailedFrames() const { return failedFrames_; }

  void UpdateTracks(ChainGraph& graph, double t);
  // Removes the tracks last updated more than 0.1 s before or after t.
  void RemoveStaleTracks(double t);
  // Removes the tracks last updated more than 0.1 s after t (time went back).
  void RemoveFutureTracks(double t);
  void BuildPointableOutputs(std::vector<TrackedPointable>* out);
  void BuildHandOutputs(std::vector<TrackedHand>* out);
  void ApplyTrackingTransform();
  void UpdateFrameMotion();
  void UpdateHandMotions();
  void UpdateHandMotion(const TrackedHand& hand, HandTransform& record);

  // One motion sample: a position and its displacement since the previous frame.
  struct MotionSample {
    Vec3 position;
    Vec3 displacement;
  };
  // Motion step of one record: translation from the median displacement of
  // `a`, scale and rotation from `b` (when it has two or more samples), h the
  // smoothing of the translation step.
  void UpdateMotion(HandTransform& record, const std::vector<MotionSample>& a, const std::vector<MotionSample>& b,
                    double h);

 private:
  void Track(CurveCloud& cloud, int64_t timestamp_us);
  // A hand whose four or more long fingers all point toward the user (+z,
  // larger rows) while upright hands point away counts as upside down.
  void VoteUpsideDown();
  double MedianOf(std::vector<double>& values);
  // Releases the ids of and recycles every track whose last update time
  // `stale` accepts, pointables first, in list order.
  template <class Stale>
  void RemoveTracks(Stale stale);

  double time_ = 0.0;
  AssignmentProblem pointableProblem_, handProblem_;
  std::list<PointableTrack> pointableTracks_, spentPointables_;
  std::list<HandTrack> handTracks_, spentHands_;
  std::array<int32_t, kIdHeapCapacity> idHeap_{};
  int idCount_ = 0;
  int32_t nextId_ = 1;
  std::vector<TrackedPointable> pointables_, votePointables_;
  std::vector<TrackedHand> hands_, voteHands_;
  HandTransform frameMotion_;
  std::vector<HandTransform> handMotions_, nextHandMotions_;
  ExclusionBox box_;
  std::array<Vec3, 6> frustum_{};
  int upsideDown_ = 0;
  ChainGraph graph_;
  Mat3 transform_ = Mat3::Identity();
  const TrackerSettings* override_ = nullptr;
  TrackerSettings settings_;
  int failedFrames_ = 0;

  // Per-frame work storage, kept between frames.
  std::array<Chain*, ChainGraph::kMaxChains> fingerChains_{};
  std::array<ChainMeasures, ChainGraph::kMaxChains> measures_{};
  std::array<int, ChainGraph::kMaxChains> selectedCandidates_{};
  std::array<int32_t, ChainGraph::kMaxChains + 1> componentHand_{};
  std::vector<PointableTrack*> pointableIndex_;
  std::vector<HandTrack*> handIndex_;
  std::vector<MotionSample> samplesA_, samplesB_;
  std::vector<double> medianScratch_;
};
