#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "recalibrate/NelderMeadSearch.h"

namespace {

template <std::size_t N>
struct Recorder {
  std::vector<std::array<double, N>> points;
  std::function<double(const std::array<double, N>&)> f;
  static double Call(const std::array<double, N>& x, void* user) {
    auto* r = static_cast<Recorder*>(user);
    r->points.push_back(x);
    return r->f(x);
  }
};

template <std::size_t N>
NelderMeadSettings<N> Settings(int iterations) {
  NelderMeadSettings<N> s;
  s.maxIterations = iterations;
  s.objective = Recorder<N>::Call;
  return s;
}

// A bowl with its minimum at (1, 2, 3, ...) and axes of different scales.
template <std::size_t N>
double Bowl(const std::array<double, N>& x) {
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) sum += (1.0 + i % 3) * (x[i] - (i + 1.0)) * (x[i] - (i + 1.0));
  return sum;
}

TEST(NelderMeadSearchTest, InitialSimplexIsRegularAroundTheStart) {
  const auto v = NelderMead<2>::InitialSimplex({10.0, 20.0}, 1.0);
  const double h = std::sqrt(3.0) / 2.0;
  const double expected[3][2] = {{10 + h, 19.5}, {10 - h, 19.5}, {10.0, 21.0}};
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(v[i][c], expected[i][c], 1e-12) << i << " " << c;
  // In 24 dimensions too: every vertex at the step's distance, all edges equal.
  std::array<double, 24> origin{};
  const auto w = NelderMead<24>::InitialSimplex(origin, 0.5);
  double edge = -1.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    double r = 0.0;
    for (double c : w[i]) r += c * c;
    EXPECT_NEAR(std::sqrt(r), 0.5, 1e-12);
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      double d = 0.0;
      for (std::size_t c = 0; c < 24; ++c) d += (w[i][c] - w[j][c]) * (w[i][c] - w[j][c]);
      if (edge < 0) edge = std::sqrt(d);
      EXPECT_NEAR(std::sqrt(d), edge, 1e-9);
    }
  }
}

TEST(NelderMeadSearchTest, ConstantObjectiveStopsAfterTheFirstSort) {
  Recorder<6> r;
  r.f = [](const std::array<double, 6>&) { return 4.0; };
  NelderMead<6> search;
  const double value = search.Search(&r, std::array<double, 6>{}, 1.0, Settings<6>(1000));
  EXPECT_EQ(value, 4.0);
  EXPECT_EQ(search.Iterations(), 0);
  EXPECT_EQ(r.points.size(), 7u);  // the initial vertices only
}

TEST(NelderMeadSearchTest, FindsTheMinimumOfQuadraticBowls) {
  {
    Recorder<6> r;
    r.f = Bowl<6>;
    std::array<double, 6> best{};
    const double value = NelderMeadSearch<6>(&r, std::array<double, 6>{}, 1.0, Settings<6>(5000), &best);
    EXPECT_LT(value, 1e-8);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(best[i], i + 1.0, 1e-3);
  }
  {
    Recorder<24> r;
    r.f = Bowl<24>;
    NelderMeadSettings<24> s = Settings<24>(60000);
    s.beta = 13.0 / 12.0;
    s.gamma = 83.0 / 48.0;
    s.delta = 23.0 / 24.0;
    std::array<double, 24> best{};
    const double value = NelderMeadSearch<24>(&r, std::array<double, 24>{}, 1.0, s, &best);
    EXPECT_LT(value, 1e-4);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_NEAR(best[i], i + 1.0, 0.02) << i;
  }
}

TEST(NelderMeadSearchTest, IterationLimitReturnsTheBestOfTheLastSort) {
  // One iteration on a slope: the reflected point is better than every
  // vertex, and so is the expanded one, which replaces the worst vertex;
  // it is not sorted in, so the result is the best initial vertex.
  Recorder<2> r;
  r.f = [](const std::array<double, 2>& x) { return x[1]; };
  NelderMead<2> search;
  const double value = search.Search(&r, std::array<double, 2>{}, 1.0, Settings<2>(1));
  EXPECT_EQ(search.Iterations(), 1);
  EXPECT_DOUBLE_EQ(value, -0.5);
  EXPECT_NEAR(search.Best()[1], -0.5, 1e-12);
  ASSERT_EQ(r.points.size(), 5u);   // 3 vertices, reflection, expansion
  EXPECT_LT(r.points[4][1], -0.5);  // the expansion was better
  // With no limit the slope is followed far down.
  Recorder<2> far;
  far.f = r.f;
  EXPECT_LT(NelderMeadSearch<2>(&far, std::array<double, 2>{}, 1.0, Settings<2>(50)), -10.0);
}

TEST(NelderMeadSearchTest, ContractionReachesFartherThanTheReflection) {
  // gamma = 1 + (0.75 - 1 / (2 n)) > 1: both contraction points lie
  // farther from the centroid than the reflected point or the worst vertex.
  Recorder<2> r;
  // Bad everywhere beyond the simplex on the far side, so the reflection
  // fails and is contracted.
  r.f = [](const std::array<double, 2>& x) { return x[1] > 0.9 ? 1.0 : (x[1] < -1.2 ? 5.0 : -x[1]); };
  NelderMead<2> search;
  search.Search(&r, std::array<double, 2>{}, 1.0, Settings<2>(1));
  ASSERT_GE(r.points.size(), 5u);
  // Vertices (+-0.866, -0.5) value 0.5 and (0, 1) value 1: the worst is
  // (0, 1), the centroid (0, -0.5), the reflection (0, -2) with value 5,
  // worse than the worst: contraction inside, m - gamma (xr - m).
  const auto& xr = r.points[3];
  const auto& xc = r.points[4];
  EXPECT_NEAR(xr[1], -2.0, 1e-12);
  const double gamma = 1.0 + (0.75 - 1.0 / 4.0);  // 1.5 for n = 2
  EXPECT_NEAR(xc[1], -0.5 + gamma * 1.5, 1e-12);
  EXPECT_GT(std::fabs(xc[1] + 0.5), std::fabs(1.0 + 0.5));  // beyond the worst vertex
}

// Reflection and contraction both fail, so the simplex shrinks: every
// vertex but the best moves to best + delta (vertex - best) and is evaluated
// again; the best stays where it is.
TEST(NelderMeadSearchTest, AFailedContractionShrinksTowardTheBestVertex) {
  const double h = std::sqrt(3.0) / 2.0;
  // The initial vertices (see InitialSimplexIsRegularAroundTheStart):
  // best (h, -1/2), then (-h, -1/2), worst (0, 1). Centroid (0, -1/2); the
  // reflection (0, -2) is worse than the worst; the inside contraction
  // m - gamma (xr - m) = (0, -1/2 + 1.5 x 1.5) = (0, 1.75) no better than it.
  const auto at = [](const std::array<double, 2>& x, double px, double py) {
    return std::fabs(x[0] - px) < 1e-9 && std::fabs(x[1] - py) < 1e-9;
  };
  Recorder<2> r;
  r.f = [&](const std::array<double, 2>& x) {
    if (at(x, h, -0.5)) return 0.0;
    if (at(x, -h, -0.5)) return 1.0;
    if (at(x, 0.0, 1.0)) return 2.0;
    if (at(x, 0.0, -2.0)) return 10.0;
    if (at(x, 0.0, 1.75)) return 5.0;
    return 3.0;
  };
  NelderMeadSettings<2> settings = Settings<2>(1);
  settings.delta = 0.75;
  NelderMead<2> search;
  EXPECT_EQ(search.Search(&r, std::array<double, 2>{}, 1.0, settings), 0.0);
  ASSERT_EQ(r.points.size(), 7u);  // 3 vertices, reflection, contraction, 2 shrunk vertices
  EXPECT_TRUE(at(r.points[3], 0.0, -2.0));
  EXPECT_TRUE(at(r.points[4], 0.0, 1.75));
  // (h, -1/2) + 0.75 ((-h, -1/2) - (h, -1/2)) and (h, -1/2) + 0.75 ((0, 1) - (h, -1/2)).
  EXPECT_TRUE(at(r.points[5], h - 1.5 * h, -0.5)) << r.points[5][0] << " " << r.points[5][1];
  EXPECT_TRUE(at(r.points[6], 0.25 * h, -0.5 + 0.75 * 1.5)) << r.points[6][0] << " " << r.points[6][1];
  EXPECT_TRUE(at(search.Best(), h, -0.5));
}

TEST(NelderMeadSearchTest, ValuesThatAreNotFiniteNeverWin) {
  Recorder<2> r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r.f = [nan](const std::array<double, 2>& x) {
    if (x[0] > 0.5) return nan;
    if (x[0] < -3.0) return -std::numeric_limits<double>::infinity();
    return (x[0] + 1.0) * (x[0] + 1.0) + x[1] * x[1];
  };
  std::array<double, 2> best{};
  const double value = NelderMeadSearch<2>(&r, std::array<double, 2>{}, 1.0, Settings<2>(500), &best);
  EXPECT_TRUE(std::isfinite(value));
  EXPECT_LT(value, 1e-6);
  EXPECT_NEAR(best[0], -1.0, 1e-3);
}

}  // namespace
