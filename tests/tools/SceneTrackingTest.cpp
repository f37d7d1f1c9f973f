// Generated recordings replayed from their dump files through the processing
// steps and the hand tracker, checked against their ground truth: when the
// hand is shown and under which id, how many fingers it has and which way
// they point, the palm's plane and the hand's direction, where the
// fingertips and tool tips are on still stretches, what is classified as a
// tool, that ids stay while the objects stay in view, and the upside-down
// vote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/tools/SceneReplay.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace scenetest;

// Frames a new hand needs before the tracker may show it (its tenth frame),
// and the frames after that in which fingers are still being decided.
constexpr int kShownFrom = 9;
constexpr int kWarmUp = 20;

struct Expectation {
  const char* name;
  bool bundled;    // replay data/sample.bin instead of a freshly written dump
  bool flip;       // the upside-down vote asks for a flip
};

// The reported pointable nearest to `tip` among those of the given kind.
const TrackedPointable* Nearest(const HandTracker& tracker, const Vec3& tip, bool tool) {
  const TrackedPointable* best = nullptr;
  for (const TrackedPointable& p : tracker.Pointables())
    if (p.tool == tool && (!best || (p.tipPosition - tip).norm() < (best->tipPosition - tip).norm())) best = &p;
  return best;
}

// Whether every tip of object `object` moved less than `step` mm a frame over
// the last `frames` frames (still or slowly moving: the smoothing filters
// trail faster motion by design).
bool SlowFor(const Replay& replay, int object, int frame, int frames, double step) {
  if (frame < frames) return false;
  auto tips = [&](int f) {
    std::vector<Vec3> v;
    for (const auto& h : replay.Truth(f).hands)
      if (h.object == object)
        for (const auto& p : h.fingers) v.push_back(p.tip);
    for (const auto& t : replay.Truth(f).tools)
      if (t.object == object) v.push_back(t.pointable.tip);
    return v;
  };
  std::vector<Vec3> later = tips(frame);
  for (int f = frame - 1; f >= frame - frames; --f) {
    const std::vector<Vec3> earlier = tips(f);
    if (earlier.size() != later.size()) return false;
    for (std::size_t k = 0; k < later.size(); ++k)
      if ((earlier[k] - later[k]).norm() > step) return false;
    later = earlier;
  }
  return true;
}

class SceneTrackingTest : public testing::TestWithParam<Expectation> {
 protected:
  void SetUp() override { RegisterConfigDefaults(); }
  fixtures::TempDir dir;
};

TEST_P(SceneTrackingTest, ReplayedRecordingIsTrackedAsItsGroundTruthSays) {
  const Expectation& e = GetParam();
  std::string dump, truth;
  if (e.bundled) {
    dump = (fixtures::SourceDir() / "data" / "sample.bin").string();
    truth = (fixtures::SourceDir() / "data" / "sample.truth.jsonl").string();
  } else {
    scenegen::SceneRenderer renderer(Named(e.name));
    ASSERT_TRUE(renderer.Ok());
    dump = (dir / (std::string(e.name) + ".bin")).string();
    truth = scenegen::DefaultTruthPath(dump);
    std::string error;
    ASSERT_TRUE(scenegen::WriteDump(renderer, dump, truth, error)) << error;
  }
  Replay replay(dump, truth);
  ASSERT_TRUE(replay.Ok()) << replay.Error();
  ASSERT_GT(replay.FrameCount(), 40);

  int firstShown = -1, firstFlip = -1, handFrames = 0, withFingers = 0, stillChecks = 0;
  std::set<int> handIds;
  // Id of the pointable seen at each finger or tool (object, digit), and how often it changed.
  std::map<std::pair<int, int>, int> idAt;
  int idChanges = 0, toolChecks = 0;
  std::map<int, int> insideFor;  // frames each object has been in view
  // Upright hands: the palm's line and the hand's direction, and each finger's
  // direction, against the generator's geometry.
  int orientationChecks = 0, directionChecks = 0;
  std::vector<double> palmDistances;
  for (int f = 0; f < replay.FrameCount(); ++f) {
    ASSERT_TRUE(replay.Step(f)) << "frame " << f;
    const HandTracker& tracker = replay.Tracker();
    if (firstFlip < 0 && replay.Flips() > 0) firstFlip = f;
    const scenegen::FrameTruth& t = replay.Truth(f);
    for (const TrackedHand& h : tracker.Hands()) handIds.insert(h.id);
    if (firstShown < 0 && tracker.HandCount() > 0) firstShown = f;

    for (const scenegen::HandTruth& hand : t.hands) {
      insideFor[hand.object] = hand.inside ? insideFor[hand.object] + 1 : 0;
      if (insideFor[hand.object] <= kShownFrom + kWarmUp) continue;
      ++handFrames;
      // One hand, shown, with four or five fingers of its own.
      if (tracker.HandCount() != 1) continue;
      const int id = tracker.Hands()[0].id;
      const int fingers = static_cast<int>(std::count_if(tracker.Pointables().begin(), tracker.Pointables().end(),
                                                         [&](const TrackedPointable& p) { return !p.tool && p.handId == id; }));
      withFingers += fingers >= 4 && fingers <= 5;
      // Nothing else of the hand (its wrist, say) is reported as a finger under any id.
      const long allFingers = std::count_if(tracker.Pointables().begin(), tracker.Pointables().end(),
                                            [](const TrackedPointable& p) { return !p.tool; });
      EXPECT_LE(allFingers, 5) << e.name << " frame " << f;
      const bool still = SlowFor(replay, hand.object, f, 15, 0.2);
      if (!e.flip) {
        const TrackedHand& shown = tracker.Hands()[0];
        ++orientationChecks;
        // The fit leaves the normal's sign open: its line within 15 degrees.
        EXPECT_GE(std::abs(shown.palmNormal.normalized().dot(hand.palmNormal)), 0.966)
            << e.name << " frame " << f;
        EXPECT_GE(shown.direction.normalized().dot(hand.forward), std::cos(20.0 * 3.14159265358979 / 180.0))
            << e.name << " frame " << f;
        palmDistances.push_back((shown.palmPosition - hand.palmPosition).norm());
      }
      for (std::size_t k = 0; k < hand.fingers.size(); ++k) {
        const scenegen::PointableTruth& truth = hand.fingers[k];
        const TrackedPointable* p = Nearest(tracker, truth.tip, false);
        if (!p || (p->tipPosition - truth.tip).norm() > 15.0) continue;
        auto [it, added] = idAt.emplace(std::make_pair(hand.object, int(k)), p->id);
        if (!added && it->second != p->id) {
          ++idChanges;
          it->second = p->id;
        }
        const std::string which = std::string(e.name) + " frame " + std::to_string(f) + " finger " +
                                  std::to_string(k) + " (pointable " + std::to_string(p->id) + ")";
        if (!e.flip) {
          if (truth.thumb) {
            EXPECT_EQ(p->handId, id) << which << ": the thumb belongs to its hand";
          }
          ++directionChecks;
          EXPECT_GT(p->direction.dot(truth.direction), truth.thumb ? 0.6 : 0.95) << which;
        }
        if (still) {
          ++stillChecks;
          EXPECT_LT((p->tipPosition - truth.tip).norm(), truth.thumb ? 7.0 : 5.0) << which;
        }
      }
      // No finger is taken for a tool.
      for (const auto& finger : hand.fingers) {
        const TrackedPointable* tool = Nearest(tracker, finger.tip, true);
        EXPECT_TRUE(!tool || (tool->tipPosition - finger.tip).norm() > 15.0) << e.name << " frame " << f;
      }
    }
    for (const scenegen::ToolTruth& tool : t.tools) {
      insideFor[tool.object] = tool.inside ? insideFor[tool.object] + 1 : 0;
      if (insideFor[tool.object] <= kWarmUp) continue;
      const TrackedPointable* p = Nearest(tracker, tool.pointable.tip, true);
      const bool still = SlowFor(replay, tool.object, f, 15, 0.2);
      ++toolChecks;
      ASSERT_NE(p, nullptr) << e.name << " frame " << f << ": the tool is reported as a tool";
      EXPECT_LT((p->tipPosition - tool.pointable.tip).norm(), still ? 5.0 : 15.0) << e.name << " frame " << f;
      auto [it, added] = idAt.emplace(std::make_pair(tool.object, -1), p->id);
      if (!added && it->second != p->id) {
        ++idChanges;
        it->second = p->id;
      }
    }
  }
  // Shown from about its tenth frame, under one id throughout.
  EXPECT_GE(firstShown, kShownFrom) << e.name;
  EXPECT_LE(firstShown, kShownFrom + 3) << e.name;
  EXPECT_EQ(handIds.size(), 1u) << e.name;
  ASSERT_GT(handFrames, 20) << e.name;
  EXPECT_GE(withFingers, handFrames * 95 / 100) << e.name << ": four or five fingers in " << withFingers << " of "
                                                 << handFrames << " frames";
  EXPECT_EQ(idChanges, 0) << e.name;
  if (!e.flip) {
    EXPECT_GT(stillChecks, 20) << e.name;
    EXPECT_GT(orientationChecks, 20) << e.name;
    EXPECT_GT(directionChecks, 3 * orientationChecks) << e.name;
    // The palm position's typical distance from the palm's centre, for the record.
    std::sort(palmDistances.begin(), palmDistances.end());
    const double median = palmDistances[palmDistances.size() / 2];
    std::cout << "[ figures  ] " << e.name << ": palm position's median distance from the palm centre "
              << median << " mm over " << palmDistances.size() << " frames\n";
    RecordProperty("palm_median_mm", std::to_string(median));
  }
  if (std::string(e.name) == "hand-and-tool") {
    EXPECT_GT(toolChecks, 100);
  }
  // The vote needs 21 frames of a shown hand with four fingers pointing back.
  EXPECT_EQ(firstFlip >= 0, e.flip) << e.name;
  if (e.flip) {
    EXPECT_GE(firstFlip, kShownFrom + 20) << e.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneTrackingTest,
                         testing::Values(Expectation{"hand", false, false}, Expectation{"hand-and-tool", false, false},
                                         Expectation{"sample", true, false},
                                         Expectation{"hand-upside-down", false, true}),
                         [](const testing::TestParamInfo<Expectation>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
