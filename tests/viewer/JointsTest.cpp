/*
 * Exercises the joint tree of the hand model: how a pull on one joint is split between its own
 * coordinates and its ancestors, and how commits, limits, scaling and deletion change the poses. A
 * pull or a request only collects pending steps; commitSteps averages them and feeds the joint's
 * filter, and coords and frames read the result back. A child's filter works on coordinates
 * relative to its parent, a root's on an absolute pose. The tests build their joints in a Tree,
 * which owns them, and compare poses, coordinates or pending steps with values worked out
 * separately.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "viewer/filters/Geometry.h"
#include "viewer/handmodel/Joints.h"
#include "viewer/handmodel/SoftLimit.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

// Joints in creation order; destroyed children first, as a hand model does.
class Tree {
 public:
  // The tree keeps ownership; the returned pointer is good until Delete or the end of the tree. A
  // parent has to exist before its child, so creation order puts parents first.
  JointModifier* Add(JointModifier* parent) {
    joints_.push_back(std::make_unique<JointModifier>(parent));
    return joints_.back().get();
  }
  JointModifier* operator[](size_t k) const { return joints_[k].get(); }
  // Empties the slot but keeps it, so the indices of the other joints stay as they were. CommitAll
  // therefore has to skip null slots.
  void Delete(JointModifier* joint) {
    for (auto& j : joints_)
      if (j.get() == joint) j.reset();
  }
  // Commits in creation order, so a parent has taken its steps before its children take theirs.
  void CommitAll() {
    for (auto& j : joints_)
      if (j) j->commitSteps();
  }
  // Pops from the back so that children go before their parents; the order in which a vector
  // destroys its own elements is not specified, and deleting a parent first would turn its
  // children into roots on the way.
  ~Tree() {
    while (!joints_.empty()) joints_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<JointModifier>> joints_;
};

// Fills in the values only. Place reads nothing else from its target and sends steps of variance
// 0.
JointCoords Values(double bend, double twist, double flex, double dist) {
  JointCoords c;
  c[Bend].value = bend;
  c[Twist].value = twist;
  c[Flex].value = flex;
  c[Dist].value = dist;
  return c;
}

// Steps a joint onto the given coordinate values and commits it.
void Place(JointModifier* joint, const JointCoords& target) {
  // setCoords takes steps, not target values, so the present reading is subtracted first: a joint
  // at Flex 0.3 that should stand at 0.5 gets a step of 0.2.
  const JointCoords now = joint->coords(0);
  JointCoords steps;
  for (int k = 0; k < 4; ++k) steps[k] = {target[k].value - now[k].value, 0.0};
  joint->setCoords(steps);
  joint->commitSteps();
}

// Limits under which the soft-limit term takes nothing (limits in the wrong order).
JointLimits Inert() {
  // With these limits a joint keeps no share of a pull for its own coordinates, so the tests below
  // can expect the whole of it at the root.
  JointLimits limits;
  for (CoordLimit& l : limits) l = {1.0, -1.0, LIMIT_CLAMPED};
  return limits;
}

TEST(JointModifierTest, BuildsATreeWithTheRightFilters) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  JointModifier* a = tree.Add(root);
  JointModifier* b = tree.Add(root);
  EXPECT_FALSE(root->hasParent());
  EXPECT_EQ(a->parentJoint(), root);
  EXPECT_EQ(a->parent(), root);
  EXPECT_EQ(root->childCount(), 2);
  const auto children = root->children();
  // Compared as sets, so the order in which children are listed is left open.
  EXPECT_EQ(std::set<JointModifier*>(children.begin(), children.end()), (std::set<JointModifier*>{a, b}));
  // The filter type follows from having a parent; deleting a parent later has to swap it.
  EXPECT_NE(dynamic_cast<JointCoordAbsFilter*>(root->coordFilter()), nullptr);
  EXPECT_NE(dynamic_cast<JointCoordRelFilter*>(a->coordFilter()), nullptr);
  EXPECT_EQ(a->shares(), (JointShares{1.0, 1.0, 1.0}));
  EXPECT_EQ(a->limits()[Bend].mode, LIMIT_PERIODIC);
  EXPECT_EQ(a->limits()[Dist].mode, LIMIT_FREE);
  a->notifyUp();
  a->notifyUpAgain();
  const JointPose start = startBasisPose();
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(root->frames(0)[k].vector.isApprox(start[k].vector, 1e-15) || start[k].vector.isZero());
  for (const Coord& c : a->coords(0)) EXPECT_EQ(c.value, 0.0);
  // Without any Dist the child sits on its parent.
  EXPECT_LT((a->frames(0)[POSE_POSITION].vector - root->frames(0)[POSE_POSITION].vector).norm(), 1e-15);
}

TEST(JointModifierTest, ChainPosesMeasureBackToTheirCoordinates) {
  std::mt19937 rng(21);
  // The angles stop 0.01 short of a quarter turn and Dist stays positive, which keeps the measured
  // coordinates unambiguous.
  std::uniform_real_distribution<double> angle(-kPi / 2 + 0.01, kPi / 2 - 0.01), dist(1.0, 40.0);
  for (int run = 0; run < 20; ++run) {
    Tree tree;
    JointModifier* joint = tree.Add(nullptr);
    std::normal_distribution<double> n;
    // Four normal deviates, normalized, make a random rotation with no preferred direction, so the
    // chain is tried in general positions.
    joint->rotateRoot(Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized().toRotationMatrix());
    joint->translateRoot(Vector3d(n(rng), n(rng), n(rng)) * 30);
    std::vector<JointCoords> placed;
    for (int k = 0; k < 3; ++k) {
      joint = tree.Add(joint);
      placed.push_back(Values(angle(rng), angle(rng), angle(rng), dist(rng)));
      Place(joint, placed.back());
    }
    // Slot 0 is the root, so joint k was placed with placed[k - 1]. The coordinates are checked
    // twice: as the filter holds them, and as measured from the two poses, which ties coords to
    // frames.
    for (int k = 1; k <= 3; ++k) {
      JointModifier* child = tree[k];
      const JointCoords c = child->coords(0);
      const JointCoords measured = measureJointCoords(child->frames(0), child->parentJoint()->frames(0));
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(c[i].value, placed[k - 1][i].value, 1e-12) << run << " " << k << " " << i;
        EXPECT_NEAR(measured[i].value, c[i].value, 1e-9) << run << " " << k << " " << i;
      }
    }
  }
}

// A joint with Dist 0 sits on its parent and has no bone to turn, so a pull on it has to act
// exactly like the same pull on the parent. Two equal chains are built, one pulled at c and one at
// q.
TEST(JointModifierTest, JointWithoutLengthPassesThePullToItsParentUnchanged) {
  auto build = [](Tree& tree) {
    JointModifier* root = tree.Add(nullptr);
    JointModifier* p = tree.Add(root);
    Place(p, Values(0.2, 0.1, 0.3, 10.0));
    JointModifier* q = tree.Add(p);
    Place(q, Values(0.4, -0.2, 0.5, 8.0));
    JointModifier* c = tree.Add(q);
    Place(c, Values(0.1, 0.1, 0.1, 0.0));
    return std::vector<JointModifier*>{root, p, q, c};
  };
  Tree viaChild, direct;
  const auto a = build(viaChild), b = build(direct);
  const Vector3d d(0.7, -0.4, 1.1);
  a[3]->applyDisplacement(d, 0.05);
  b[2]->applyDisplacement(d, 0.05);
  // The request is counted even though all its steps are zero.
  EXPECT_EQ(a[3]->requestCount(), 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a[3]->pendingSteps()[k].value, 0.0);
  // Only the root, p and q are compared; c was pulled in one chain and not in the other.
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(a[j]->requestCount(), b[j]->requestCount()) << j;
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(a[j]->pendingSteps()[k].value, b[j]->pendingSteps()[k].value) << j << k;
  }
  EXPECT_EQ(a[0]->pendingRootRotation(), b[0]->pendingRootRotation());
  EXPECT_EQ(a[0]->pendingRootTranslation(), b[0]->pendingRootTranslation());
  // Guards the comparisons above, which two chains that never reacted would pass as well.
  EXPECT_GT(b[2]->pendingSteps()[Flex].value != 0.0 || b[1]->pendingSteps()[Bend].value != 0.0, 0);
  // A root takes no pull of its own.
  a[0]->applyDisplacement(d, 0.1);
  EXPECT_EQ(a[0]->requestCount(), b[0]->requestCount());
}

TEST(JointModifierTest, RootSplitsAPullIntoTranslationAlongTheBoneAndTurnAcrossIt) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  root->rotateRoot(Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()).toRotationMatrix());
  JointModifier* child = tree.Add(root);
  Place(child, Values(0.2, -0.3, 0.5, 10.0));
  // Both joints give up their own share, so the root's pending motion can be compared with the
  // full pull.
  root->coordFilter()->setLimits(Inert());
  child->coordFilter()->setLimits(Inert());
  tree.CommitAll();
  // Read after the commit, because the pull is split along the axes as they stand when it is
  // applied.
  const JointPose before = child->frames(0);
  const Vector3d a1 = before[POSE_FIRST_AXIS].vector;
  const Vector3d r2 = root->frames(0)[POSE_SECOND_AXIS].vector;
  const Vector3d d(0.3, -0.2, 0.25);
  child->applyDisplacement(d, 0.0);
  // q1 is the part of the pull along the bone, and q2 + e is everything across it. The root
  // translates by q1 and turns by the cross product over the bone length, so a pull of 0.5 across
  // this bone of length 10 asks for 0.05 radians.
  const Vector3d q1 = d.dot(a1) * a1, q2 = d.dot(r2) * r2, e = d - q1 - q2;
  EXPECT_EQ(root->requestCount(), 1);
  EXPECT_LT((root->pendingRootTranslation() - q1).norm(), 1e-14);
  EXPECT_LT((root->pendingRootRotation() - a1.cross(q2 + e) / 10.0).norm(), 1e-14);
  // Committed, the pull moves the child by d to first order.
  tree.CommitAll();
  const Vector3d moved = child->frames(0)[POSE_POSITION].vector - before[POSE_POSITION].vector;
  // The root's filters smooth the move (the working pose goes in with the
  // uncertainty it was read with), so it goes part of the way toward d.
  const double along = moved.dot(d) / d.squaredNorm();
  EXPECT_GT(along, 0.4);
  EXPECT_LT(along, 1.1);
  // The bone keeps its length, as the pull went to the root and none of it into the child's Dist.
  EXPECT_NEAR(child->coords(0)[Dist].value, 10.0, 1e-12);
  // A twist turns the root about the child's bone.
  child->applyDisplacement(Vector3d::Zero(), 0.2);
  EXPECT_LT((root->pendingRootRotation() - 0.2 * child->frames(0)[POSE_FIRST_AXIS].vector).norm(), 1e-14);
}

TEST(JointModifierTest, LimitedDistTakesItsShareAndPassesTheRest) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  JointModifier* child = tree.Add(root);
  Place(child, Values(0.0, 0.0, 0.3, 10.0));
  JointLimits limits = Inert();
  // Only Dist gets working limits, so it is the one coordinate that can hold back part of the
  // pull.
  limits[Dist] = {5.0, 15.0, LIMIT_CLAMPED};
  child->coordFilter()->setLimits(limits);
  root->coordFilter()->setLimits(Inert());
  tree.CommitAll();
  const Vector3d a1 = child->frames(0)[POSE_FIRST_AXIS].vector;
  child->applyDisplacement(2.0 * a1, 0.0);
  // The arguments are the upper limit, the lower limit, the present value and the wanted step. The
  // result is a fraction: Dist takes 2 * share, and the root translates along the bone by the
  // remaining 2 * (1 - share).
  const double share = jointSoftLimitTerm(15.0, 5.0, 10.0, 2.0);
  EXPECT_GT(share, 0.0);
  EXPECT_LT(share, 1.0);
  EXPECT_DOUBLE_EQ(child->pendingSteps()[Dist].value, 2.0 * share);
  EXPECT_LT((root->pendingRootTranslation() - (1.0 - share) * 2.0 * a1).norm(), 1e-12);
}

TEST(JointModifierTest, CommitAveragesTheRequests) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  JointModifier* joint = tree.Add(root);
  JointCoords r1{}, r2{}, r3{};
  r1[Bend] = {0.3, 0.04};
  r1[Dist] = {6.0, 0.9};
  r2[Bend] = {0.1, 0.02};
  r2[Dist] = {3.0, 0.09};
  r3[Bend] = {-0.1, 0.03};
  joint->addRequest(r1);
  joint->addRequest(r2);
  joint->addRequest(r3);
  EXPECT_EQ(joint->requestCount(), 3);
  joint->commitSteps();
  EXPECT_EQ(joint->requestCount(), 0);
  EXPECT_EQ(joint->pendingSteps()[Bend].value, 0.0);
  // The first commit starts each coordinate filter at the averaged value; read
  // one step ahead its variance is the averaged one plus the model's 10.
  const JointCoords c = joint->coords(0);
  EXPECT_NEAR(c[Bend].value, 0.1, 1e-15);
  EXPECT_NEAR(c[Bend].variance, 0.09 / 9 + 10.0, 1e-12);
  EXPECT_NEAR(c[Dist].value, 3.0, 1e-15);
  EXPECT_NEAR(c[Dist].variance, 0.99 / 9 + 10.0, 1e-12);
}

// A pull across a bone turns the root about its own position: the same pull
// on the same chain gives the same joint moves wherever the model stands.
TEST(JointModifierTest, ARootTurnedByAPullStaysWhereItIs) {
  // Holds the root's move and then the tip's for each place: entries 0 and 1 belong to the origin,
  // 2 and 3 to the distant place.
  std::vector<Vector3d> moves;
  // At the origin, a turn about the world's origin and one about the root look the same; the
  // second place tells them apart, since there the wrong centre would swing the root away.
  for (const Vector3d& place : {Vector3d(0, 0, 0), Vector3d(300, -150, 200)}) {
    Tree tree;
    JointModifier* root = tree.Add(nullptr);
    root->translateRoot(place);
    JointModifier* knuckle = tree.Add(root);
    Place(knuckle, Values(0.0, 1.2, 0.1, 60.0));
    JointModifier* tip = tree.Add(knuckle);
    Place(tip, Values(0.0, 0.0, 0.3, 30.0));
    const Vector3d rootBefore = root->frames(0)[POSE_POSITION].vector;
    const Vector3d tipBefore = tip->frames(0)[POSE_POSITION].vector;
    tip->applyDisplacement(Vector3d(4, -3, 5), 0.0);
    tree.CommitAll();
    moves.push_back(root->frames(0)[POSE_POSITION].vector - rootBefore);
    moves.push_back(tip->frames(0)[POSE_POSITION].vector - tipBefore);
  }
  EXPECT_GT(moves[1].norm(), 0.5);  // the pull moved the chain
  EXPECT_LT((moves[2] - moves[0]).norm(), 1e-9) << moves[0].transpose() << " / " << moves[2].transpose();
  EXPECT_LT((moves[3] - moves[1]).norm(), 1e-9) << moves[1].transpose() << " / " << moves[3].transpose();
}

TEST(JointModifierTest, DeletingAMiddleJointLeavesItsChildARootInTheSamePose) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  root->translateRoot(Vector3d(5, -3, 2));
  JointModifier* a = tree.Add(root);
  Place(a, Values(0.4, 0.2, -0.3, 12.0));
  JointModifier* b = tree.Add(a);
  Place(b, Values(-0.5, 0.3, 0.6, 9.0));
  JointModifier* c = tree.Add(b);
  Place(c, Values(0.0, -0.2, 0.4, 7.0));  // no Bend: its axes are orthonormal
  JointModifier* d = tree.Add(c);
  Place(d, Values(0.3, 0.1, 0.2, 5.0));
  // Copied before the deletion, as the poses afterwards have to match them.
  const JointPose cBefore = c->frames(0), dBefore = d->frames(0);
  // Deletes the joint between a and c. c loses the parent its coordinates were relative to, so it
  // has to carry on with a root's filter that holds its pose directly, while d stays below it.
  tree.Delete(b);
  EXPECT_FALSE(c->hasParent());
  EXPECT_EQ(a->childCount(), 0);
  EXPECT_NE(dynamic_cast<JointCoordAbsFilter*>(c->coordFilter()), nullptr);
  // The new filter has to point back at c, not at the joint that went away.
  EXPECT_EQ(c->coordFilter()->joint(), c);
  EXPECT_EQ(d->parentJoint(), c);
  const JointPose cAfter = c->frames(0), dAfter = d->frames(0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_LT((cAfter[k].vector - cBefore[k].vector).norm(), 1e-12) << k;
    // The tolerance is wider for d, whose pose is worked out from c's.
    EXPECT_LT((dAfter[k].vector - dBefore[k].vector).norm(), 1e-11) << k;
  }
}

TEST(JointModifierTest, ScalingTheRootScalesEveryDistAndTheWholeModel) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  root->translateRoot(Vector3d(1, 2, 3));
  JointModifier* a = tree.Add(root);
  Place(a, Values(0.3, 0.1, 0.2, 10.0));
  JointLimits limits = defaultJointLimits();
  // The scaled Dist of 20 lies outside these limits, so they have to be scaled along with it, to
  // 10 and 30, or it would be held at 15.
  limits[Dist] = {5.0, 15.0, LIMIT_CLAMPED};
  a->coordFilter()->setLimits(limits);
  JointModifier* b = tree.Add(a);
  Place(b, Values(-0.2, 0.4, 0.1, 20.0));
  const Vector3d bBefore = b->frames(0)[POSE_POSITION].vector;
  const double rootDist = root->coords(0)[Dist].value;
  // Called on the last joint of the chain on purpose: the scaling reaches the root and every joint
  // below it from wherever it is asked for.
  b->scaleRoot(2.0);
  EXPECT_NEAR(a->coords(0)[Dist].value, 20.0, 1e-12);
  EXPECT_NEAR(b->coords(0)[Dist].value, 40.0, 1e-12);
  EXPECT_NEAR(root->coords(0)[Dist].value, 2.0 * rootDist, 1e-12);
  EXPECT_EQ(a->limits()[Dist].min, 10.0);
  EXPECT_EQ(a->limits()[Dist].max, 30.0);
  // The position doubles as a whole, the root's own offset included, so the model is scaled about
  // the world's origin.
  EXPECT_LT((b->frames(0)[POSE_POSITION].vector - 2.0 * bBefore).norm(), 1e-11);
}

TEST(JointModifierTest, SetLimitsBringsTheCoordinatesIntoTheNewLimits) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  // Before any commit: the working coordinate itself is moved.
  JointModifier* fresh = tree.Add(root);
  JointCoords steps{};
  steps[Dist] = {5.0, 0.4};
  // Left uncommitted, so the new limits meet a coordinate that no filter step has seen yet.
  fresh->setCoords(steps);
  JointLimits limits = defaultJointLimits();
  limits[Dist] = {2.0, 3.0, LIMIT_CLAMPED};
  fresh->coordFilter()->setLimits(limits);
  EXPECT_DOUBLE_EQ(fresh->coords(0)[Dist].value, 3.0);
  // Limiting halved the variance; reading a value on a bound halves it again.
  EXPECT_DOUBLE_EQ(fresh->coords(0)[Dist].variance, 0.1);
  // Opening the limits again removes their effect on the reading, which leaves the stored
  // coordinate to look at.
  fresh->coordFilter()->setLimits(defaultJointLimits());
  // The working coordinate itself moved, not only its reading through the limit.
  EXPECT_DOUBLE_EQ(fresh->coords(0)[Dist].value, 3.0);
  EXPECT_DOUBLE_EQ(fresh->coords(0)[Dist].variance, 0.2);
  // After commits: the next commit feeds the limited value.
  JointModifier* joint = tree.Add(root);
  // Bend is committed at 0.8 and then limited to 0.5. The working value has to move at once, or
  // the next commit would feed 0.8 to the filter again.
  Place(joint, Values(0.8, 0.0, 0.0, 4.0));
  limits = defaultJointLimits();
  limits[Bend] = {-0.5, 0.5, LIMIT_CLAMPED};
  joint->coordFilter()->setLimits(limits);
  auto* filter = dynamic_cast<JointCoordRelFilter*>(joint->coordFilter());
  ASSERT_NE(filter, nullptr);
  EXPECT_DOUBLE_EQ(filter->workingCoords()[Bend].value, 0.5);
  joint->commitSteps();
  EXPECT_LE(joint->coords(0)[Bend].value, 0.5);
  EXPECT_GE(joint->coords(0)[Bend].value, -0.5);
  EXPECT_EQ(joint->limits()[Bend].max, 0.5);
}

// A committed change is where the fitting put the joint, not a motion: the
// joint stays where its steps took it over later passes without steps, read
// now or ahead, for a child's coordinates and for a root's basis.
TEST(JointCommitTest, ACommittedStepIsHeldWithoutRate) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  JointModifier* joint = tree.Add(root);
  // Three different placements in a row, so that a filter with a rate would have picked one up:
  // Bend last went from 0.2 to 0.35, and carrying that on would read about 0.5 one step ahead
  // instead of 0.35.
  const JointCoords placed[] = {Values(0.1, 0.2, 0.3, 4.0), Values(0.2, 0.1, 0.5, 5.0),
                                Values(0.35, 0.05, 0.6, 6.5)};
  for (const JointCoords& c : placed) Place(joint, c);
  JointCoords turn{};
  turn[Flex].value = 0.2;
  root->setCoords(turn);
  root->commitSteps();
  const Eigen::Vector3d firstAxis = root->frames(0)[POSE_FIRST_AXIS].vector;
  // These commits have no requests to average; they have to leave the pose alone.
  for (int pass = 0; pass < 5; ++pass) {
    root->commitSteps();
    joint->commitSteps();
    for (int ahead : {0, 1, 3}) {
      const JointCoords c = joint->coords(ahead);
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(c[k].value, placed[2][k].value, 1e-9) << pass << " " << k;
      EXPECT_LT((root->frames(ahead)[POSE_FIRST_AXIS].vector - firstAxis).norm(), 1e-9) << pass;
    }
  }
  // The root turned by the Flex step: its first axis toward its second.
  const JointPose start = startBasisPose();
  // The two products together fix the angle and its sign; the cosine alone would also accept a
  // turn of -0.2.
  EXPECT_NEAR(firstAxis.dot(start[POSE_FIRST_AXIS].vector), std::cos(0.2), 1e-9);
  EXPECT_NEAR(firstAxis.dot(start[POSE_SECOND_AXIS].vector), std::sin(0.2), 1e-9);
}

TEST(JointCoordAbsFilterTest, RootCoordinateStepsTurnItsBasis) {
  const double t = 0.3;
  // from and toward index the axes of the pose: the coordinate turns the first toward the second.
  struct Case {
    int coordinate, from, toward;
  };
  for (const Case& c : {Case{Flex, 0, 1}, Case{Twist, 1, 2}, Case{Bend, 2, 0}}) {
    Tree tree;
    JointModifier* root = tree.Add(nullptr);
    const JointPose start = root->frames(0);
    JointCoords steps{};
    steps[c.coordinate].value = t;
    const JointCoords left = root->setCoords(steps);
    // The root takes the whole step, so nothing of it is handed back.
    EXPECT_EQ(left[c.coordinate].value, 0.0);
    root->commitSteps();
    const JointPose pose = root->frames(0);
    const Vector3d a = start[c.from].vector, b = start[c.toward].vector;
    // A turn by t in the plane of a and b: a moves to cos(t) a + sin(t) b, and b to cos(t) b -
    // sin(t) a. Swapping from and toward would flip the sign of the sine.
    EXPECT_LT((pose[c.from].vector - (std::cos(t) * a + std::sin(t) * b)).norm(), 1e-12) << c.coordinate;
    EXPECT_LT((pose[c.toward].vector - (std::cos(t) * b - std::sin(t) * a)).norm(), 1e-12) << c.coordinate;
  }
}

TEST(JointCoordAbsFilterTest, TransformRootMovesTheWorkingPoseUntilTheCommit) {
  Tree tree;
  JointModifier* root = tree.Add(nullptr);
  const Matrix3d r = Eigen::AngleAxisd(0.5, Vector3d::UnitY()).toRotationMatrix();
  root->transformRoot(r, Vector3d(1, 0, 0));
  // Read between transformRoot and the commit, the first axis is still the one of the start pose;
  // the rotation and the translation show up after commitSteps.
  EXPECT_LT((root->frames(0)[POSE_FIRST_AXIS].vector - Vector3d(0, 0, -1)).norm(), 1e-15);
  root->commitSteps();
  const JointPose pose = root->frames(0);
  EXPECT_LT((pose[POSE_FIRST_AXIS].vector - r * Vector3d(0, 0, -1)).norm(), 1e-12);
  EXPECT_LT((pose[POSE_POSITION].vector - Vector3d(1, 0, 0)).norm(), 1e-12);
}

}  // namespace
