#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

using Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

ModelSegment Segment(const Vector3d& centre, const Vector3d& a1, const Vector3d& a2, int id) {
  ModelSegment s;
  s.centre = centre;
  s.a1 = a1;
  s.a2 = a2;
  s.id = id;
  return s;
}

TEST(HandFrameFitsTest, EllipsoidAxesOfOneSegment) {
  // The four points +-a1, +-a2 of weight 1/4 each: scatter diag(a^2/2, b^2/2, 0),
  // so axes of length 2 sqrt(a^2 / 2) = sqrt(2) a and sqrt(2) b, and a flat
  // third axis of length 0 (its eigenvalue rounds near 0 and is clamped there).
  const std::vector<ModelSegment> one = {Segment(Vector3d(1, 2, 3), Vector3d(6, 0, 0), Vector3d(0, 2, 0), 4)};
  EllipsoidFit fit;
  ASSERT_TRUE(fitSegmentEllipsoid(one, Vector3d(1, 2, 3), 1.0, fit));
  EXPECT_TRUE(fit.centre.isApprox(Vector3d(1, 2, 3)));
  EXPECT_NEAR(fit.weight, kPi * 12.0, 1e-9);
  std::vector<double> lengths;
  for (const Vector3d& axis : fit.axes) {
    ASSERT_TRUE(axis.allFinite());
    lengths.push_back(axis.norm());
  }
  std::sort(lengths.begin(), lengths.end());
  EXPECT_NEAR(lengths[0], 0.0, 1e-6);
  EXPECT_NEAR(lengths[1], std::sqrt(2.0) * 2.0, 1e-9);
  EXPECT_NEAR(lengths[2], std::sqrt(2.0) * 6.0, 1e-9);
  // Outside the radius nothing takes part.
  EXPECT_FALSE(fitSegmentEllipsoid(one, Vector3d(10, 2, 3), 4.0, fit));
  EXPECT_EQ(fit.weight, 0.0);
}

TEST(HandFrameFitsTest, EllipsoidAndPlaneOfAGeneratedHand) {
  // The generated hand lies palm down with its fingers along -z: the plane's
  // normal is near the y axis, and the longest ellipsoid axis lies in the
  // x-z plane, near the fingers' line.
  const Vector3d centre(0, 150, 0);
  const auto hand = fixtures::GenerateHand({}, fixtures::HeavySegments(), centre);
  EllipsoidFit ellipsoid;
  ASSERT_TRUE(fitSegmentEllipsoid(hand.segments, centre, 600.0 * 600.0, ellipsoid));
  Vector3d longest = ellipsoid.axes[0];
  for (const Vector3d& axis : ellipsoid.axes)
    if (axis.squaredNorm() > longest.squaredNorm()) longest = axis;
  EXPECT_GT(std::abs(longest.normalized().z()), 0.85) << longest.transpose();

  PlaneFit plane;
  ASSERT_TRUE(fitFingerPlane(hand.segments, centre, 600.0 * 600.0, plane));
  EXPECT_GT(std::abs(plane.normal.y()), 0.9) << plane.normal.transpose();
  EXPECT_NEAR(plane.normal.norm(), 1.0, 1e-12);
  EXPECT_NEAR(plane.weight, fixtures::PlaneWeight(hand.segments, centre, 600.0), 1e-6 * plane.weight);
  EXPECT_GT(plane.weight, 400000.0);
  EXPECT_LT(fixtures::PlaneWeight(fixtures::GenerateHand({}, fixtures::LightSegments(), centre).segments,
                                  centre, 600.0),
            280000.0);
  // The in-plane scatter has no variance along the normal.
  EXPECT_NEAR(plane.normal.dot(plane.inPlaneScatter * plane.normal), 0.0, 1e-9 * plane.inPlaneScatter.norm());
}

TEST(HandFrameFitsTest, PlaneWeightsAndRefusals) {
  // Three segments of id 2 on the plane z = 3, spread in x and y, and one of
  // id 5: the first of each id weighs 0; the others their area times the
  // distance to the previous one of their id.
  const Vector3d x(4, 0, 0), y(0, 1, 0);
  std::vector<ModelSegment> segments = {Segment(Vector3d(0, 0, 3), x, y, 2),
                                        Segment(Vector3d(10, 0, 3), x, y, 2),
                                        Segment(Vector3d(10, 0, 3), y * 3, x.normalized() * 2, 5),
                                        Segment(Vector3d(10, 20, 3), y * 3, x.normalized() * 2, 2)};
  PlaneFit fit;
  // All of them in the plane z = 3: the plane itself.
  ASSERT_TRUE(fitFingerPlane(segments, Vector3d::Zero(), 1e6, fit));
  EXPECT_NEAR(fit.weight, kPi * 4.0 * 10.0 + kPi * 6.0 * 20.0, 1e-9);
  EXPECT_NEAR(std::abs(fit.normal.z()), 1.0, 1e-12);
  EXPECT_NEAR(fit.centre.z(), 3.0, 1e-12);
  // A segment slightly off the plane gives it spread: the normal stays near z.
  segments.push_back(Segment(Vector3d(0, 20, 3.5), x, y, 2));
  ASSERT_TRUE(fitFingerPlane(segments, Vector3d::Zero(), 1e6, fit));
  EXPECT_GT(std::abs(fit.normal.z()), 0.95);
  EXPECT_NEAR(fit.centre.z(), 3.0, 0.5);
  // No two segments of one id within the radius: every weight is 0.
  EXPECT_FALSE(fitFingerPlane(segments, Vector3d(10, 0, 3), 1.0, fit));
  EXPECT_EQ(fit.weight, 0.0);
  // One segment alone, negative ids, and segments without length are refused.
  EXPECT_FALSE(fitFingerPlane({segments[0]}, Vector3d::Zero(), 1e6, fit));
  std::vector<ModelSegment> tools = segments, flat = segments;
  for (ModelSegment& s : tools) s.id = -1;
  for (ModelSegment& s : flat) s.a1 = s.a2 = Vector3d::Zero();
  EXPECT_FALSE(fitFingerPlane(tools, Vector3d::Zero(), 1e6, fit));
  EXPECT_FALSE(fitFingerPlane(flat, Vector3d::Zero(), 1e6, fit));
  EXPECT_EQ(fit.weight, 0.0);
  Vector3d e1, e2;
  EXPECT_FALSE(segmentEnds(flat[0], e1, e2));
  // Ends: centre +- e aL with e = (L - S) / L = (4 - 1) / 4.
  ASSERT_TRUE(segmentEnds(segments[0], e1, e2));
  EXPECT_TRUE(e1.isApprox(Vector3d(3, 0, 3)));
  EXPECT_TRUE(e2.isApprox(Vector3d(-3, 0, 3)));
}

// A flat palm, every end point in one plane, has no spread at all along the
// plane's normal: the plane's best case, at any tilt. Only end points
// without spread in two directions (on one line) span no plane.
TEST(HandFrameFitsTest, AFlatPalmIsFittedAtEveryTilt) {
  const Vector3d place(30, 150, -40);
  for (const Vector3d& axis : {Vector3d(1, 0, 0), Vector3d(1, 0, 1), Vector3d(-2, 1, 0.5)}) {
    for (const double tilt : {0.0, 0.1, 0.3, 0.7, 1.2, 2.0}) {
      const Eigen::Matrix3d turn = fixtures::AxisRotation(axis, tilt * 180.0 / kPi);
      // A slab of 11 x 11 segments, a row of each id, in its own plane z = 0.
      std::vector<ModelSegment> slab;
      for (int i = 0; i <= 10; ++i)
        for (int j = 0; j <= 10; ++j)
          slab.push_back(Segment(place + turn * Vector3d(10.0 * i - 50.0, 8.0 * j - 40.0, 0.0),
                                 turn * Vector3d(6, 0, 0), turn * Vector3d(0, 2, 0), j));
      PlaneFit fit;
      ASSERT_TRUE(fitFingerPlane(slab, place, 1e6, fit)) << axis.transpose() << " tilt " << tilt;
      const Vector3d normal = turn.col(2);
      EXPECT_NEAR(std::abs(fit.normal.dot(normal)), 1.0, 1e-9) << axis.transpose() << " tilt " << tilt;
      EXPECT_NEAR((fit.centre - place).dot(normal), 0.0, 1e-9);
      EXPECT_NEAR(normal.dot(fit.inPlaneScatter * normal), 0.0, 1e-9 * fit.inPlaneScatter.norm());
    }
  }
  // The generated hand's palm: its bones from the wrist to the five
  // knuckles, in the plane of the root's first two axes.
  for (const double degrees : {0.0, 20.0, 65.0}) {
    fixtures::HandPose pose;
    pose.rotation = fixtures::AxisRotation(Vector3d(1, 1, 0), degrees);
    for (const fixtures::SegmentShape& shape : {fixtures::HeavySegments(), fixtures::LightSegments()}) {
      const auto hand = fixtures::GenerateHand(pose, shape, place);
      std::vector<ModelSegment> palm;
      for (const ModelSegment& s : hand.segments)
        if (s.id == 0) palm.push_back(s);
      PlaneFit fit;
      ASSERT_TRUE(fitFingerPlane(palm, hand.joints[9] + place, 22500.0, fit)) << degrees;
      EXPECT_NEAR(std::abs(fit.normal.dot(hand.rootAxes.col(2))), 1.0, 1e-9) << degrees;
    }
  }
}

TEST(HandFrameFitsTest, EndPointsOnALineSpanNoPlane) {
  // Segments of one id along the x axis; then every other one moved off
  // the line by h within the plane z = 0: a hairline (spread across below
  // 1e-6 of the spread along) is refused, a thin strip is fitted.
  const auto strip = [](double h) {
    std::vector<ModelSegment> segments;
    for (int k = 0; k <= 10; ++k)
      segments.push_back(
          Segment(Vector3d(10.0 * k, k % 2 == 0 ? h : -h, 0), Vector3d(6, 0, 0), Vector3d(0, 2, 0), 1));
    return segments;
  };
  PlaneFit fit;
  EXPECT_FALSE(fitFingerPlane(strip(0.0), Vector3d::Zero(), 1e6, fit));
  EXPECT_GT(fit.weight, 0.0);
  EXPECT_FALSE(fitFingerPlane(strip(0.01), Vector3d::Zero(), 1e6, fit));
  ASSERT_TRUE(fitFingerPlane(strip(0.2), Vector3d::Zero(), 1e6, fit));
  EXPECT_NEAR(std::abs(fit.normal.z()), 1.0, 1e-9);
}

TEST(HandFrameFitsTest, MeasurePlaneAngle) {
  const Vector3d x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
  const struct {
    const char* name;
    Vector3d a, b, v;
    double angle;
  } cases[] = {
      {"along b", x, z, z, 0.0},
      {"halfway toward a", x, z, Vector3d(1, 0, 1), kPi / 4},
      {"along a", x, z, x, kPi / 2},
      {"against a", x, z, -x, -kPi / 2},
      {"a not perpendicular to b", Vector3d(1, 0, 1), z, Vector3d(1, 5, 0), kPi / 2},
      {"out of the plane part ignored", x, z, Vector3d(1, 3, 1), kPi / 4},
      {"perpendicular to the plane", x, z, y, 0.0},
      {"zero b", x, Vector3d::Zero(), x, 0.0},
      {"a along b", z, z, x, 0.0},
  };
  for (const auto& c : cases) {
    const Coord got = measurePlaneAngle(c.a, c.b, JointFrame{c.v, RowMatrix3d::Zero(), false});
    EXPECT_NEAR(got.value, c.angle, 1e-12) << c.name;
    EXPECT_EQ(got.variance, 0.0) << c.name;
  }
  // Variance: t = x Ap^ - y B^ is the unit tangent of the angle; with an
  // identity covariance q = 1, and at |p| = 2 the variance is atan(4 pi^2 / 4).
  const Coord spread = measurePlaneAngle(x, z, JointFrame{Vector3d(0, 0, 2), RowMatrix3d::Identity(), false});
  EXPECT_NEAR(spread.variance, std::atan(kPi * kPi), 1e-12);
}

TEST(HandFrameFitsTest, WeightUncertaintyAndFlexFactors) {
  const struct {
    double weight, normal, direction;
    bool settled;
  } cases[] = {
      {280000.0, 1e6, 1e8, true},    {280000.5, 1e12, 1e16, false}, {350000.0, 1e6, 1e8, false},
      {339999.0, 1e12, 1e16, false}, {400000.0, 1.0, 1.0, false},   {450000.0, 1.0, 1.0, false},
      {100.0, 1e6, 1e8, true},
  };
  for (const auto& c : cases) {
    const WeightUncertainty u = planeWeightUncertainty(c.weight);
    EXPECT_DOUBLE_EQ(u.normalFactor, c.normal) << c.weight;
    EXPECT_DOUBLE_EQ(u.directionFactor, c.direction) << c.weight;
    EXPECT_EQ(u.settled, c.settled) << c.weight;
  }
  EXPECT_DOUBLE_EQ(flexVarianceFactor(300.0), 1e6);
  EXPECT_DOUBLE_EQ(flexVarianceFactor(1000.0), 1e3);
  EXPECT_DOUBLE_EQ(flexVarianceFactor(1600.0), 1.0);
}

TEST(HandFrameFitsTest, MeanPalmOffset) {
  std::ostringstream log;
  HandModelFitter fitter(log);
  Vector3d offset(9, 9, 9);
  EXPECT_FALSE(fitter.meanPalmOffset({Vector3d(1, 1, 1)}, offset));
  EXPECT_EQ(offset, Vector3d::Zero());
  fitter.palmReferencePoints = {Vector3d(0, 0, 0), Vector3d(50, 0, 0), Vector3d(0, 50, 0)};
  const Vector3d shift(1, -2, 3);
  // Listed in another order, one point fewer: pairs by distance.
  ASSERT_TRUE(fitter.meanPalmOffset({Vector3d(0, 50, 0) + shift, Vector3d(0, 0, 0) + shift}, offset));
  EXPECT_TRUE(offset.isApprox(shift, 1e-12)) << offset.transpose();
  EXPECT_FALSE(fitter.meanPalmOffset({}, offset));
}

// The plane is a property of the segments alone: a hand moved elsewhere gives
// the same normal, and a slightly thick slab of segments far from the origin
// gives the slab's normal, not the direction toward the slab.
TEST(HandFrameFitsTest, PlaneNormalDoesNotDependOnWhereTheHandIs) {
  fixtures::HandPose pose;
  pose.rotation = fixtures::AxisRotation(Vector3d(1, 1, 0), 20.0);
  pose.curl = 0.2;
  const auto near = fixtures::GenerateHand(pose, fixtures::HeavySegments(), Vector3d(0, 150, 0));
  PlaneFit reference;
  ASSERT_TRUE(fitFingerPlane(near.segments, near.joints[9] + Vector3d(0, 150, 0), 22500.0, reference));
  for (const Vector3d& place : {Vector3d(300, 0, 0), Vector3d(0, 0, -300), Vector3d(-200, 200, 200)}) {
    const auto moved = fixtures::GenerateHand(pose, fixtures::HeavySegments(), place);
    PlaneFit fit;
    ASSERT_TRUE(fitFingerPlane(moved.segments, moved.joints[9] + place, 22500.0, fit));
    EXPECT_GT(std::abs(fit.normal.dot(reference.normal)), 1.0 - 1e-9) << place.transpose();
    EXPECT_TRUE(fit.centre.isApprox(reference.centre - Vector3d(0, 150, 0) + place, 1e-9));
  }

  // A 100 x 100 slab around (400, 0, 0) in the plane z = 0, its segments 1 mm
  // above or below it in turn.
  std::vector<ModelSegment> slab;
  for (int i = 0; i <= 10; ++i)
    for (int j = 0; j <= 10; ++j)
      slab.push_back(Segment(Vector3d(350.0 + 10.0 * i, -50.0 + 10.0 * j, (i + j) % 2 == 0 ? 1.0 : -1.0),
                             Vector3d(6, 0, 0), Vector3d(0, 2, 0), j + 1));
  PlaneFit fit;
  ASSERT_TRUE(fitFingerPlane(slab, Vector3d(400, 0, 0), 1e6, fit));
  EXPECT_GT(std::abs(fit.normal.z()), 0.999) << fit.normal.transpose();
}

// The palm measured on its own against the model's palm: for a hand posed
// from the model as the file places it, the turn and the shift between the
// two palms are the pose itself, whatever the fingers' curl and the
// segments' shape.
TEST(HandFrameFitsTest, ThePalmMeasurementIsTheHandsPose) {
  const Vector3d viewCentre(0, 200, 0);
  fixtures::HandPose pose;
  pose.rotation =
      fixtures::AxisRotation(Vector3d(1, 1, 0), 20.0) * fixtures::AxisRotation(Vector3d(0, 1, 0), 10.0);
  pose.translation = Vector3d(40, -10, 15);
  for (const double curl : {0.0, 0.2, 0.4}) {
    for (const fixtures::SegmentShape& shape : {fixtures::HeavySegments(), fixtures::LightSegments()}) {
      pose.curl = curl;
      const auto hand = fixtures::GenerateHand(pose, shape, viewCentre);
      std::ostringstream log;
      HandModelFitter fitter(log);
      ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
      fitter.setViewCentre(viewCentre);
      const Vector3d wrist = fitter.model().Get_Joint(0)->frames(0)[POSE_POSITION].vector;
      const Vector3d knuckle = fitter.model().Get_Joint(9)->frames(0)[POSE_POSITION].vector;
      fitter.palmAxis = knuckle - wrist;
      PalmMeasurement palm;
      // A search wide enough for both whole palms.
      ASSERT_TRUE(fitter.measurePalm(hand.segments, knuckle + viewCentre, 600.0 * 600.0, palm)) << curl;
      EXPECT_TRUE(palm.turn.isApprox(pose.rotation, 1e-6)) << curl << "\n" << palm.turn;
      EXPECT_NEAR(std::abs(palm.plane.normal.dot(hand.rootAxes.col(2))), 1.0, 1e-9) << curl;
      // The measured palm centre taken back through the pose is the model's.
      const Vector3d measured = palm.plane.centre;
      const Vector3d model =
          pose.rotation.transpose() * (measured - viewCentre - pose.translation) + viewCentre;
      EXPECT_TRUE(palm.shift.isApprox(measured - model, 1e-6)) << curl << ": " << palm.shift.transpose();
    }
  }
  // Without palm segments there is no palm to measure; the frame fit then
  // takes the plane and long axis of all segments.
  auto hand = fixtures::GenerateHand(pose, fixtures::HeavySegments(), viewCentre);
  std::erase_if(hand.segments, [](const ModelSegment& s) { return s.id == 0; });
  std::ostringstream log;
  HandModelFitter fitter(log);
  ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
  fitter.setViewCentre(viewCentre);
  PalmMeasurement palm;
  EXPECT_FALSE(fitter.measurePalm(hand.segments, viewCentre, 600.0 * 600.0, palm));
  EXPECT_TRUE(fitter.fitHandFrame(hand.segments, hand.hands));
}

// The frame fit on a loaded model: W decides whether the frame is settled.
TEST(HandFrameFitsTest, FrameFitSettlesOnLightSegmentsOnly) {
  for (const bool heavy : {true, false}) {
    std::ostringstream log;
    HandModelFitter fitter(log);
    ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
    const auto hand = fixtures::GenerateHand(
        {}, heavy ? fixtures::HeavySegments() : fixtures::LightSegments(), Vector3d::Zero());
    fitter.handFrameSettled = false;
    ASSERT_TRUE(fitter.fitHandFrame(hand.segments, hand.hands));
    EXPECT_EQ(fitter.handFrameSettled, !heavy);
    // The first frame fit has no reference points; afterwards the palm's are kept.
    EXPECT_FALSE(fitter.palmReferencePoints.empty());
    // Without segments near joint 9 the fit fails.
    EXPECT_FALSE(fitter.fitHandFrame({}, hand.hands));
  }
}

// The initialising fit turns the root's frame onto the hand's, its first
// axis toward the fingers, from five fingers (directions from base to tip)
// and from a hand without fingers (the ellipsoid) alike.
TEST(HandFrameFitsTest, InitialFitTurnsTheRootTowardTheFingers) {
  const Vector3d viewCentre(0, 200, 0);
  fixtures::HandPose pose;
  // Turned 50 degrees: the hand's long axis alone (the ellipsoid) tells the
  // fingers' way by the model's own palm axis.
  pose.rotation = fixtures::AxisRotation(Vector3d(0, 1, 0), 50.0);
  const auto truth = fixtures::GenerateHand(pose, fixtures::HeavySegments(), viewCentre);
  const Vector3d fingersWay = truth.rootAxes.col(0);
  for (const bool withFingers : {true, false}) {
    std::ostringstream log;
    HandModelFitter fitter(log);
    ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
    fitter.setViewCentre(viewCentre);
    bool caughtUp = true;
    const std::vector<ModelHand> hands = withFingers ? truth.hands : std::vector<ModelHand>{ModelHand{}};
    fitter.fitHandModel(hands, caughtUp, true, truth.segments);
    EXPECT_FALSE(caughtUp);
    const JointPose root = fitter.model().Get_Joint(0)->frames(0);
    const Vector3d a1 = root[POSE_FIRST_AXIS].vector, a2 = root[POSE_SECOND_AXIS].vector,
                   a3 = root[POSE_THIRD_AXIS].vector;
    const char* name = withFingers ? "finger-fit" : "ellipsoid";
    // The whole frame: each axis within 8 degrees of the hand's (the plane
    // of all segments leans about 6 degrees with the fingers' own curl), and
    // right-handed as the model's frames are.
    const double within = std::cos(8.0 * kPi / 180.0);
    EXPECT_GT(a1.normalized().dot(fingersWay), within) << name << ": " << a1.transpose();
    EXPECT_GT(a2.normalized().dot(truth.rootAxes.col(1)), within) << name << ": " << a2.transpose();
    EXPECT_GT(a3.normalized().dot(truth.rootAxes.col(2)), within) << name << ": " << a3.transpose();
    EXPECT_NEAR(a1.cross(a2).dot(a3), 1.0, 1e-6) << name;
    EXPECT_NE(log.str().find(withFingers ? "Used finger-fit" : "Used ellipsoid fit"), std::string::npos);
    EXPECT_NE(log.str().find("Hand_Rotation:"), std::string::npos);
  }
}

TEST(HandFrameFitsTest, InitialFitWithoutAHandDirectionLeavesTheModel) {
  // Five fingers whose directions cancel: no hand direction, no turn.
  const Vector3d viewCentre(0, 200, 0);
  auto truth = fixtures::GenerateHand({}, fixtures::HeavySegments(), viewCentre);
  ModelHand& hand = truth.hands[0];
  hand.fingers[0].direction = Vector3d(0, 0, 1);
  hand.fingers[1].direction = Vector3d(0, 0, -1);
  hand.fingers[2].direction = Vector3d(1, 0, 0);
  hand.fingers[3].direction = Vector3d(-1, 0, 0);
  hand.fingers[4].direction = Vector3d::Zero();
  std::ostringstream log;
  HandModelFitter fitter(log);
  ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
  fitter.setViewCentre(viewCentre);
  const JointPose before = fitter.model().Get_Joint(0)->frames(0);
  bool caughtUp = false;
  fitter.fitHandModel(truth.hands, caughtUp, true, truth.segments);
  const JointPose after = fitter.model().Get_Joint(0)->frames(0);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(after[k].vector.isApprox(before[k].vector)) << k;
  EXPECT_EQ(log.str().find("Hand_Rotation:"), std::string::npos);
}

TEST(HandFrameFitsTest, CatchingUpSetsTheFlag) {
  const Vector3d viewCentre(0, 200, 0);
  const auto truth = fixtures::GenerateHand({}, fixtures::HeavySegments(), viewCentre);
  std::ostringstream log;
  HandModelFitter fitter(log);
  ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
  fitter.setViewCentre(viewCentre);
  bool caughtUp = false;
  fitter.fitHandModel(truth.hands, caughtUp, false, truth.segments);
  EXPECT_TRUE(caughtUp);
  EXPECT_NE(log.str().find("\nInitialize or catch-up handModel with meanForceMag = "), std::string::npos);
}

}  // namespace
