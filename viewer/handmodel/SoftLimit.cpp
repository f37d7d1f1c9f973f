#include "viewer/handmodel/SoftLimit.h"

#include <algorithm>
#include <cmath>

namespace {

// (1 + sqrt(3)) x 0.0001
constexpr double kNearLimit = 0.0002732050807568877;

// The closed forms: a small-step expansion, forms for values within 0.0001 of
// a limit, and otherwise the root x in (lower, upper) of t x^2 + b x + u = 0,
// the term being (x - value) / step.
double softLimitFormula(double U, double L, double v, double d) {
  if (d > -0.05 && d < 0.05) {
    if (v - L < 0.0001) {
      const double e = v - L;
      if (d < 0.0) {
        const double g = d - kNearLimit;
        return e * e / (g * g) - e / g;
      }
      const double f = U - L + d;
      return (2.0 * (U - L) / (f * f) - 1.0 / (d + 0.0002)) * e + (U - L) / f;
    }
    if (U - v < 0.0001) {
      const double e = v - U;
      if (d > 0.0) {
        const double h = d + kNearLimit;
        return e * e / (h * h) - e / h;
      }
      const double g = d - (U - L);
      return (-2.0 * (U - L) / (g * g) - 1.0 / (d - 0.0002)) * e + (U - L) / (U - L - d);
    }
    return 0.5 + d * (1.0 / (v - L) - 1.0 / (U - v)) / 8.0 - d * d / (8.0 * (v - L) * (U - v));
  }
  const double u = d * U * L - (U + L) * v * v + 2.0 * v * U * L;
  const double b = 2.0 * v * v - d * U - d * L - 2.0 * U * L;
  const double t = d - 2.0 * v + U + L;
  double x;
  if (t > -0.001 && t < 0.001) {
    x = -u / b - u * u * t / (b * b * b) - 2.0 * u * u * u * t * t / (b * b * b * b * b);
  } else {
    x = (-b + std::sqrt(b * b - 4.0 * t * u)) / (2.0 * t);
  }
  return (x - v) / d;
}

}  // namespace

double jointSoftLimitTerm(double upper, double lower, double value, double step) {
  if (!(upper > lower) || !(value >= lower) || !(value <= upper)) return 0.0;
  const double raw = softLimitFormula(upper, lower, value, step);
  // The closed forms leave [0, 1] or the interval where they do not hold
  // (narrow intervals, values near a limit) and can lose everything to
  // cancellation; the term is kept a fraction that stays inside the limits.
  if (!std::isfinite(raw)) return 0.0;
  double term = std::clamp(raw, 0.0, 1.0);
  // A fraction computed to reach a limit can overshoot it by rounding; a few
  // steps down to the next smaller double settle it.
  const double bound = step > 0.0 ? upper : lower;
  if (step != 0.0) {
    term = std::min(term, (bound - value) / step);
    auto outside = [&] { return step > 0.0 ? value + term * step > upper : value + term * step < lower; };
    for (int k = 0; k < 64 && term > 0.0 && outside(); ++k) term = std::nextafter(term, 0.0);
    if (outside()) term = 0.0;
  }
  return term;
}
