/*
 * Drives the tracker's id pool and the pointable and hand tracks with synthetic measurements.
 * Finger() and Hand() build the input, and repeated Update() calls at rising times feed it in,
 * because a track's kind and its hidden state depend on several samples and not on one. The
 * matching costs are checked on tracks whose position and velocity are known.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tracking/hands/HandTracker.h"
#include "tracking/hands/Tracks.h"

namespace {

TEST(IdPoolTest, IssuesReleasesAndReusesIds) {
  auto t = std::make_unique<HandTracker>();
  EXPECT_EQ(t->AllocateId(), 1);
  EXPECT_EQ(t->AllocateId(), 2);
  EXPECT_EQ(t->AllocateId(), 3);
  t->ReleaseId(3);  // the last one issued: not pooled, issued again next
  EXPECT_EQ(t->AllocateId(), 3);
  t->ReleaseId(2);  // pooled
  EXPECT_EQ(t->AllocateId(), 2);
  t->ReleaseId(2);
  t->ReleaseId(1);
  EXPECT_EQ(t->AllocateId(), 1);  // smallest first
  EXPECT_EQ(t->AllocateId(), 2);
  // Ids 1 and 2 were taken from the pool again and 3 is still in use, so the pool is empty and the
  // next fresh id is 4.
  EXPECT_EQ(t->AllocateId(), 4);
}

TEST(IdPoolTest, ExhaustionAndInvalidReleases) {
  auto t = std::make_unique<HandTracker>();
  // At most 98 ids can be in use at once. A caller has to handle -1 as the failure result.
  for (int k = 1; k <= 98; ++k) ASSERT_EQ(t->AllocateId(), k);
  EXPECT_EQ(t->AllocateId(), -1);  // the 99th simultaneous allocation
  // Releasing -1, ids never issued or ids already free never enters the pool.
  for (int id : {-1, 0, 99, 150}) t->ReleaseId(id);
  EXPECT_EQ(t->AllocateId(), -1);
  t->ReleaseId(40);
  // A second release of the same id must not add a second entry. If it did, the last allocation
  // below would return 40 again and two owners would share one id.
  t->ReleaseId(40);
  EXPECT_EQ(t->AllocateId(), 40);
  EXPECT_EQ(t->AllocateId(), -1);
}

// The defaults describe a chain that classifies as a finger. Tests change one or two arguments to
// push it over a limit. The mean radius follows the major one at 0.98, so 8.5 gives 8.33.
ChainMeasures Finger(double major = 8.5, double elongation = 1.05, double length = 70.0, Vec3 tip = Vec3(0, 250, 60)) {
  ChainMeasures m;
  m.tip = tip;
  m.direction = Vec3(0.05, 0.0, -1.0).normalized();
  m.length = length;
  m.bend = 0.001;
  m.majorRadius = major;
  m.meanRadius = major * 0.98;
  m.elongation = elongation;
  m.component = 1;
  return m;
}

TEST(PointableTrackTest, DecidesAtTheEarliestOnItsFourthUpdate) {
  PointableFilterSettings s;
  PointableTrack track(Finger(), 0.0, s);
  // The sample given to the constructor is not counted here. The loop stops at the deciding
  // update, so a count of 1 in classifiedUpdates shows that this update is itself counted.
  int decidedAt = 0;
  for (int k = 1; k <= 6 && !decidedAt; ++k) {
    track.Update(Finger(), k * 0.017, s);
    if (track.kind != TRACK_UNDECIDED) decidedAt = k;
  }
  EXPECT_EQ(decidedAt, 4);
  EXPECT_EQ(track.kind, TRACK_FINGER);
  EXPECT_EQ(track.classifiedUpdates, 1);
  EXPECT_NEAR(track.width, 8.5 * 0.98, 1e-12);
}

TEST(PointableTrackTest, ClassificationTable) {
  struct Case {
    double major, elongation, length;
    int kind;
  } cases[] = {
      {8.5, 1.05, 70.0, TRACK_FINGER},
      {2.75, 1.0, 150.0, TRACK_TOOL},
      {17.0, 1.0, 70.0, TRACK_UNDECIDED},  // too wide
      {8.5, 3.6, 70.0, TRACK_UNDECIDED},   // too elongated
      {8.5, 1.05, 20.0, TRACK_UNDECIDED},  // too short for scores
  };
  PointableFilterSettings s;
  for (const Case& c : cases) {
    PointableTrack track(Finger(c.major, c.elongation, c.length), 0.0, s);
    // Eight updates are twice the four needed for a decision, so a track still undecided here was
    // turned down by its measures and not for lack of samples.
    for (int k = 1; k <= 8; ++k) track.Update(Finger(c.major, c.elongation, c.length), k * 0.017, s);
    EXPECT_EQ(track.kind, c.kind) << c.major << " " << c.elongation << " " << c.length;
  }
}

TEST(PointableTrackTest, ElongationThreeCanBeAToolButNotAFinger) {
  PointableTrack track(Finger(), 0.0, PointableFilterSettings());
  // The windows are filled directly, which lets Classify() be tested apart from Update(). Finger
  // scores of 1.0 pass the threshold of 0.9, so it is the elongation that holds the finger
  // decision back.
  for (int k = 0; k < 5; ++k) track.lengthWindow.Add(70.0, 0.0);
  for (int k = 0; k < 5; ++k) track.majorRadiusWindow.Add(8.0, 0.0);
  for (int k = 0; k < 5; ++k) track.elongationWindow.Add(3.0, 0.0);
  for (int k = 0; k < 3; ++k) {
    track.toolScoreWindow.Add(0.0, 0.0);
    track.fingerScoreWindow.Add(1.0, 0.0);
  }
  track.Classify(0.9);
  EXPECT_EQ(track.kind, TRACK_UNDECIDED);
  // The zeros have to go first, since they would pull the mean of the new scores below 0.9.
  track.toolScoreWindow.Clear();
  for (int k = 0; k < 3; ++k) track.toolScoreWindow.Add(0.9, 0.0);  // a mean exactly at the threshold decides
  track.Classify(0.9);
  EXPECT_EQ(track.kind, TRACK_TOOL);
}

TEST(PointableTrackTest, MatchCostAndVelocityNeedTimeToPass) {
  PointableFilterSettings s;
  PointableTrack track(Finger(), 1.0, s);
  ChainMeasures far = Finger();
  far.tip = track.rawTip + Vec3(126, 0, 0);
  // At this velocity the tip moves 126 in a step of 0.01, so the prediction lands on the far tip.
  // The cost is still kFill, which shows that a good prediction alone does not make a match.
  track.velocity = Vec3(126 / 0.01, 0, 0);
  track.Predict(1.01);  // the prediction reaches the far tip, the raw tip does not
  EXPECT_EQ(PointableTrack::MatchCost(far, track), AssignmentProblem::kFill);
  ChainMeasures near = Finger();
  near.tip = track.rawTip + Vec3(3, 4, 0);
  // With no velocity the prediction falls back on the tip. The offset (3, 4, 0) then costs 5, the
  // plain distance and not its square.
  track.velocity.setZero();
  track.Predict(1.01);
  EXPECT_NEAR(PointableTrack::MatchCost(near, track), 5.0, 1e-12);

  // Filtering off: the reported tip is the chain's; the velocity changes only when time advanced.
  s.filteringEnabled = false;
  track.Update(near, 1.02, s);
  EXPECT_EQ(track.tip, near.tip);
  const Vec3 v = track.velocity;
  EXPECT_TRUE(IsFinite(v));
  EXPECT_GT(v.norm(), 0.0);
  // A step of zero or less can't serve as a divisor for a velocity: it would give an infinite or
  // reversed one. The last good velocity is kept instead, even though the tip moved by 10.
  for (double t : {1.02, 1.0}) {  // same time, then earlier
    ChainMeasures moved = near;
    moved.tip += Vec3(10, 0, 0);
    track.Update(moved, t, s);
    EXPECT_EQ(track.velocity, v);
  }
}

HandCandidate Hand(Vec3 palm, double weight, double visibility) {
  HandCandidate c;
  c.id = 1;
  c.valid = true;
  c.palmPosition = palm;
  c.palmNormal = Vec3(0, -1, 0);
  c.direction = Vec3(0, 0, 1);
  c.sphere = SpherePoint(palm, 50.0);
  c.weightSum = weight;
  c.visibility = visibility;
  return c;
}

TEST(HandTrackTest, ShownOnTheTenthSampleAndHiddenAgainBelowTheLowMark) {
  HandTrack h(Hand(Vec3(0, 250, 0), 1000, 90000), 0.0);
  HandFilterGains g;
  int shownAt = 0;
  for (int k = 1; k <= 12; ++k) {
    h.Update(Hand(Vec3(0, 250, 0), 1000, 90000), k * 0.017, g);
    if (!shownAt && h.hidden == 0) shownAt = k + 1;  // frames of its life, creation included
  }
  EXPECT_EQ(shownAt, 10);
  // Visibility drops from 90000 to 20000. The bound allows up to 27 more updates and ends the loop
  // even if the hand never hides.
  for (int k = 13; k < 40 && h.hidden == 0; ++k) h.Update(Hand(Vec3(0, 250, 0), 1000, 20000), k * 0.017, g);
  EXPECT_EQ(h.hidden, 1);
  // The cost weights the squared palm distance by the size ratio.
  EXPECT_NEAR(HandTrack::MatchCost(Hand(h.palmPosition + Vec3(0, 0, 3), 2 * h.size, 0), h), 2 * 9.0, 1e-6);
}

}  // namespace
