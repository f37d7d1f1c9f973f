// An adaptive Nelder-Mead simplex search: minimises an objective over N real
// parameters with coefficients chosen per dimension (reflection alpha,
// expansion beta, contraction gamma, shrink delta). The dimension is fixed at
// build time; the calibration solver uses 6 and 24.
//
// Values that are not finite never enter the comparisons: the search treats
// them as 9999999. The objective may throw (an interruption of the calling
// thread); the search then ends with the exception.
//
// Threading: none inside; one search per thread.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

template <std::size_t N>
struct NelderMeadSettings {
  using Point = std::array<double, N>;
  using Objective = double (*)(const Point& x, void* user);

  double alpha = 1.0;
  double beta = 1.0 + 2.0 / N;
  double gamma = 1.0 + (0.75 - 1.0 / (2.0 * N));
  double delta = 1.0 - 1.0 / N;
  double tolerance = 1e-12;
  int maxIterations = 1000;
  Objective objective = nullptr;
};

// The value that stands for an objective that is not finite.
inline constexpr double kUnusableValue = 9999999.0;

template <std::size_t N>
class NelderMead {
 public:
  using Point = std::array<double, N>;

  // The regular simplex of vertices at distance `step` from `start`.
  static std::array<Point, N + 1> InitialSimplex(const Point& start, double step) {
    std::array<Point, N + 1> v{};
    for (auto& p : v) p.fill(0.0);
    v[0][0] = step;
    if constexpr (N >= 1) v[1][0] = -step;
    for (std::size_t i = 2; i <= N; ++i) {
      const double scale = std::sqrt(1.0 - 1.0 / double(i * i));
      for (std::size_t k = 0; k < i; ++k) {
        for (std::size_t c = 0; c + 1 < i; ++c) v[k][c] *= scale;
        v[k][i - 1] = -step / double(i);
      }
      v[i][i - 1] = step;
    }
    for (auto& p : v)
      for (std::size_t c = 0; c < N; ++c) p[c] += start[c];
    return v;
  }

  // Runs the search from `start`; returns the best value. The best vertex is
  // Best() afterwards (the first vertex as it stood after the last sort).
  double Search(void* user, const Point& start, double step, const NelderMeadSettings<N>& settings) {
    settings_ = settings;
    user_ = user;
    iterations_ = 0;
    vertices_ = InitialSimplex(start, step);
    for (std::size_t i = 0; i <= N; ++i) values_[i] = Evaluate(vertices_[i]);
    for (int it = 0; it < settings.maxIterations; ++it) {
      Sort();
      if (settings.tolerance >= values_[N] - values_[0]) break;
      ++iterations_;
      Step();
    }
    // A vertex replaced in the last iteration is not sorted in.
    best_ = vertices_[sortedBest_];
    return sortedBestValue_;
  }

  const Point& Best() const { return best_; }
  // Iterations carried out (steps after a sort).
  int Iterations() const { return iterations_; }

 private:
  double Evaluate(const Point& x) {
    const double value = settings_.objective(x, user_);
    return std::isfinite(value) ? value : kUnusableValue;
  }

  // Ascending by value; a vertex moves in front of another only when its
  // value is strictly smaller (insertion sort keeps equal values in order).
  void Sort() {
    for (std::size_t i = 1; i <= N; ++i) {
      const double v = values_[i];
      const Point p = vertices_[i];
      std::size_t j = i;
      while (j > 0 && v < values_[j - 1]) {
        values_[j] = values_[j - 1];
        vertices_[j] = vertices_[j - 1];
        --j;
      }
      values_[j] = v;
      vertices_[j] = p;
    }
    sortedBest_ = 0;
    sortedBestValue_ = values_[0];
    best_ = vertices_[0];
  }

  void Step() {
    const double a = settings_.alpha, b = settings_.beta, g = settings_.gamma, d = settings_.delta;
    Point m{};
    m.fill(0.0);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t c = 0; c < N; ++c) m[c] += vertices_[i][c] / double(N);
    Point& worst = vertices_[N];
    Point xr;
    for (std::size_t c = 0; c < N; ++c) xr[c] = m[c] + a * (m[c] - worst[c]);
    const double fr = Evaluate(xr);
    if (fr < values_[0]) {
      Point xe;
      for (std::size_t c = 0; c < N; ++c) xe[c] = m[c] + b * (xr[c] - m[c]);
      const double fe = Evaluate(xe);
      if (fe < fr) {
        Replace(xe, fe);
      } else {
        Replace(xr, fr);
      }
      return;
    }
    if (fr < values_[N - 1]) {
      Replace(xr, fr);
      return;
    }
    Point xc;
    double bar;
    if (fr < values_[N]) {
      for (std::size_t c = 0; c < N; ++c) xc[c] = m[c] + g * (xr[c] - m[c]);
      bar = fr;
    } else {
      for (std::size_t c = 0; c < N; ++c) xc[c] = m[c] - g * (xr[c] - m[c]);
      bar = values_[N];
    }
    const double fc = Evaluate(xc);
    if (fc < bar) {
      Replace(xc, fc);
      return;
    }
    for (std::size_t i = 1; i <= N; ++i) {
      for (std::size_t c = 0; c < N; ++c)
        vertices_[i][c] = vertices_[0][c] + d * (vertices_[i][c] - vertices_[0][c]);
      values_[i] = Evaluate(vertices_[i]);
    }
  }

  void Replace(const Point& x, double value) {
    vertices_[N] = x;
    values_[N] = value;
  }

  NelderMeadSettings<N> settings_;
  void* user_ = nullptr;
  std::array<Point, N + 1> vertices_{};
  std::array<double, N + 1> values_{};
  Point best_{};
  std::size_t sortedBest_ = 0;
  double sortedBestValue_ = 0.0;
  int iterations_ = 0;
};

// One search: the best value; `best` (when given) receives the best vertex.
template <std::size_t N>
double NelderMeadSearch(void* user, const std::array<double, N>& start, double step,
                        const NelderMeadSettings<N>& settings, std::array<double, N>* best = nullptr) {
  NelderMead<N> search;
  const double value = search.Search(user, start, step, settings);
  if (best) *best = search.Best();
  return value;
}
