// Every filter keeps finite outputs for finite input, whatever the time steps:
// zero, negative and large, with repeated points and reversals.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>
#include <vector>

#include "viewer/filters/EulerFilter.h"
#include "viewer/filters/JointFilterSets.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Read cyclically. Ordinary steps stand between the odd ones, so a filter must also carry on after
// a zero, negative or very long step.
const int kSteps[] = {1, 1, 1, 2, 0, -1, -7, 1, 3, 60, 1, 1000, 1, 1};

// A failed ASSERT leaves only this helper, not the calling loop, so the message carries the round.
// Look-ahead 0 comes again after 9 to check the present state once a far prediction has been made.
template <int N>
void ExpectFinite(FilterBase<N>& f, int round) {
  for (int k : {-1, 0, 1, 2, 9, 0}) {
    ASSERT_TRUE(f.Estimate(k).allFinite()) << "round " << round << " look-ahead " << k;
    ASSERT_TRUE(f.Covariance(k).allFinite()) << "round " << round << " look-ahead " << k;
  }
}

// Points that walk, stand still, and turn back on themselves.
std::vector<Vector3d> Walk(std::mt19937& rng, int count) {
  std::normal_distribution<double> step(0.0, 5.0);
  std::uniform_int_distribution<int> kind(0, 5);
  std::vector<Vector3d> points{Vector3d(10, 20, 30)};
  while (static_cast<int>(points.size()) < count) {
    // A copy, because push_back may reallocate and would leave a reference dangling.
    const Vector3d last = points.back();
    switch (kind(rng)) {
      case 0:
        points.push_back(last);  // repeated
        break;
      case 1:
        // With a single point, size() - 2 would wrap around, so the point is repeated instead.
        // Otherwise A, B is followed by A, an exact reversal.
        points.push_back(points.size() > 1 ? points[points.size() - 2] : last);  // reversal
        break;
      default:
        points.push_back(last + Vector3d(step(rng), step(rng), step(rng)));
    }
  }
  return points;
}

// N is given by the caller and selects the leading coordinates of each point; the factory supplies
// a fresh filter for each run.
template <int N, class Make>
void RunPoints(Make make, unsigned seed) {
  // Seeded once outside the loop, so the six runs continue one random sequence and walk different
  // paths.
  std::mt19937 rng(seed);
  for (int run = 0; run < 6; ++run) {
    auto f = make();
    const std::vector<Vector3d> points = Walk(rng, 80);
    for (size_t k = 0; k < points.size(); ++k) {
      // The run number shifts the schedule, so the same point index meets another step: point 0
      // gets 1 in run 0 but 2 in run 3.
      const int t = kSteps[(k + run) % std::size(kSteps)];
      Eigen::Matrix<double, N, 1> z = points[k].head<N>();
      f->Update(t, z, 0.5 * Eigen::Matrix<double, N, N>::Identity());
      ExpectFinite<N>(*f, static_cast<int>(k));
      // Resets after points 36 and 73, leaving 37 and then 6 points to refill the filter.
      if (k % 37 == 36) f->Reset();
    }
  }
}

TEST(FiniteOutputTest, PointFilters) {
  // The filters receive pointers to these models, which therefore have to outlive every filter the
  // factories make.
  D0_Unc2Cov<3> p(0.1);
  D0_Unc2Cov<6> v(0.1);
  D0_Unc2Cov<12> frame(0.25);
  D0_Unc2Cov<2> scalar(10.0);
  RunPoints<3>([&] { return std::make_unique<KalmanPosition<3>>(&p); }, 1);
  RunPoints<3>([&] { return std::make_unique<KalmanVelocity<3>>(&v); }, 2);
  RunPoints<1>([&] { return std::make_unique<KalmanVelocity<1>>(&scalar); }, 3);
  RunPoints<3>([&] { return std::make_unique<KalmanFrenetFrame>(&frame); }, 4);
  RunPoints<3>([&] { return std::make_unique<KalmanFrenetFrame>(nullptr); }, 5);
}

TEST(FiniteOutputTest, TrailFilter) {
  D0_Unc2Cov<12> path(0.25);
  D0_Unc2Cov<6> turn(0.0625);
  D0_Unc2Cov<3> velocity(0.125);
  RunPoints<3>([&] { return std::make_unique<EulerFilter>(&path, &turn, &velocity); }, 6);
  // The same kind of walk without process models, so null pointers must be accepted too.
  RunPoints<3>([&] { return std::make_unique<EulerFilter>(nullptr, nullptr, nullptr); }, 7);
}

TEST(FiniteOutputTest, BasisFilter) {
  std::mt19937 rng(8);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> kind(0, 6);
  BasisPositionFilters set;
  // A reference, so that resetting the set below also resets the filter under test.
  KalmanBasis3D& f = set.basisFilter;
  Matrix3d last = Matrix3d::Identity();
  for (int k = 0; k < 300; ++k) {
    Matrix3d m;
    switch (kind(rng)) {
      case 0:
        m = last;  // repeated
        break;
      case 1:
        // Negating three columns flips the sign of the determinant, so the handedness changes
        // between updates.
        m = -last;  // reflection through the origin
        break;
      case 2:
        m = Matrix3d::Zero();
        break;
      case 3:
        // At half a turn an axis and its opposite describe the same rotation, so the direction of
        // the rotation vector is ambiguous.
        m = Eigen::AngleAxisd(3.14159265358979, Vector3d(normal(rng), normal(rng), normal(rng)).normalized())
                .toRotationMatrix() *
            last;  // half turns
        break;
      default:
        m = Eigen::AngleAxisd(0.5 * normal(rng), Vector3d(normal(rng), normal(rng), normal(rng)).normalized())
                .toRotationMatrix() *
            last;
    }
    last = m;
    const int t = kSteps[k % std::size(kSteps)];
    f.Update(t, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data()),
             0.01 * Eigen::Matrix<double, 9, 9>::Identity());
    ExpectFinite<9>(f, k);
    if (k % 53 == 52) set.Reset();
  }
}

}  // namespace
