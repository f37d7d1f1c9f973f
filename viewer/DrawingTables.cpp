/*
 * Computes the colours, circle points, brightnesses and random numbers that drawing code looks up,
 * and a few small formulas beside them. initDrawingTables fills the one shared object that
 * drawingTables returns, in a single pass. The ramp goes from probability to quantile to density
 * to hue and, like the id colours, ends in hsvToRgb. The random generators keep their default
 * seed, so the tables come out the same in every run. The rotations and fadeProfile use no table.
 */
#include "viewer/DrawingTables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "runtime/ThreadBase.h"

// Splits the circle into sectors of 60 degrees: i is the sector and f the position inside it. A
// hue of 90 gives hh = 1.5, so i = 1 and f = 0.5; with full saturation and value the result is
// (0.5, 1, 0).
Rgb hsvToRgb(float hue, float saturation, float value) {
  if (hue >= 360.0f) hue = 0.0f;
  const float hh = hue * 0.016666668f;
  const int i = static_cast<int>(hh);
  const float f = hh - static_cast<float>(i);
  const float v = value, s = saturation;
  const float p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
  // The cast to int truncates towards zero, so a hue of -30 has i = 0 and would be taken for the
  // first sector without this test.
  if (hue < 0) return {v, p, q};  // a negative hue takes the last sector
  switch (i) {
    case 0:
      return {v, t, p};
    case 1:
      return {q, v, p};
    case 2:
      return {p, v, t};
    case 3:
      return {p, q, v};
    case 4:
      return {t, p, v};
    default:
      return {v, p, q};
  }
}

std::vector<Rgb> buildIdColourTable() {
  std::vector<Rgb> table;
  table.reserve(200);
  std::mt19937 generator;  // default seed 5489
  double base = 0;
  for (int i = 0; i < 200; ++i) {
    // The generator yields 32-bit numbers, so u lies in [0, 1). With base 0.8 and u = 0.5, h is
    // 0.9 and the hue 324.
    const double u = static_cast<double>(generator()) / 4294967296.0;
    double h = base + 0.2 * u;
    if (h > 1) h -= 1;
    table.push_back(hsvToRgb(static_cast<float>(h * 360.0), 0.75f, 0.75f));
    base += 0.2;
    if (base > 1) base -= 1;
  }
  return table;
}

double normalDensity(double x) { return std::exp(-0.5 * x * x) * 0.3989422804014327; }

// Uses one ratio of polynomials for the middle and another for the tails, joined at 0.02425 and
// 0.97575.
double inverseNormalCdf(double p) {
  // Written as a negation so that NaN ends here too. Both limits are the largest finite double,
  // not infinity.
  if (!(p > 0)) return -std::numeric_limits<double>::max();
  if (p >= 1) return std::numeric_limits<double>::max();
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  };
  if (p < 0.02425) return tail(std::sqrt(-2 * std::log(p)));
  // The upper tail mirrors the lower one: 0.99 is worked out as 0.01 with the sign turned, about
  // 2.326 instead of -2.326.
  if (p > 0.97575) return -tail(std::sqrt(-2 * std::log(1 - p)));
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// Probabilities run evenly from 0.01 to 0.99. Near the middle the density is close to its peak and
// the hue close to 0 (entry 14 has about 0.8); at both ends it is close to 220.
std::array<RampEntry, 30> buildNormalColourRamp() {
  std::array<RampEntry, 30> ramp{};
  for (int i = 0; i < 30; ++i) {
    const double p = 0.01 + i * 0.03379310344827586;
    const double z = inverseNormalCdf(p);
    const double density = normalDensity(2 * z);
    const float hue = static_cast<float>(220.0 - 220.0 * density / normalDensity(0));
    ramp[i] = {z, density, hsvToRgb(hue, 0.8f, 0.8f)};
  }
  return ramp;
}

// Expects x of 0 or more: 0 gives 0 and 0.025 gives 0.5. Past 1 the max keeps the root's argument
// from going negative, so the result is 0, not NaN.
double fadeProfile(double x) {
  if (x < 0.05) return 1 - (0.05 - x) * 20;
  return std::sqrt(std::max(0.0, 1 - x * x));
}

DrawingTables& drawingTables() {
  static DrawingTables tables;
  return tables;
}

float DrawingTables::nextSigned() {
  // Also keeps the modulo below from dividing by zero.
  if (randomSigned.empty()) return 0;
  const float v = randomSigned[signedCursor];
  signedCursor = (signedCursor + 1) % static_cast<int>(randomSigned.size());
  return v;
}

float DrawingTables::nextUnit() {
  if (randomUnit.empty()) return 0;
  const float v = randomUnit[unitCursor];
  unitCursor = (unitCursor + 1) % static_cast<int>(randomUnit.size());
  return v;
}

// The last point stops one step short of the full turn, so a closed outline has to return to index
// 0. With N = 20, index 5 is the quarter turn.
template <size_t N>
static void fillCircle(std::array<float, N>& cosines, std::array<float, N>& sines) {
  for (size_t i = 0; i < N; ++i) {
    const float angle = static_cast<float>(i) * (1.0f / N) * 6.2831855f;
    cosines[i] = std::cos(angle);
    sines[i] = std::sin(angle);
  }
}

void initDrawingTables() {
  DrawingTables& t = drawingTables();
  t.idColours = buildIdColourTable();
  t.ramp = buildNormalColourRamp();
  for (int i = 0; i < 50; ++i) {
    const float angle = static_cast<float>(i) * 0.02f * 6.2831855f;
    t.cos50[i] = std::cos(angle);
    t.sin50[i] = std::sin(angle);
  }
  fillCircle(t.cos20, t.sin20);
  fillCircle(t.cos100, t.sin100);
  // Swings between 0.333 and 0.999, so a colour scaled by it never gets brighter.
  for (int i = 0; i < 20; ++i) t.brightness20[i] = 0.666f + 0.333f * t.sin20[i];
  for (int i = 0; i < 100; ++i) t.brightness100[i] = 0.666f + 0.333f * t.sin100[i];
  std::mt19937 generator;
  std::uniform_real_distribution<float> signedDist(-1.0f, 1.0f), unitDist(0.0f, 1.0f);
  t.randomSigned.resize(50000);
  t.randomUnit.resize(50000);
  // Both tables draw from one generator, so swapping these two loops would change the numbers in
  // both.
  for (float& v : t.randomSigned) v = signedDist(generator);
  for (float& v : t.randomUnit) v = unitDist(generator);
  t.rewindRandom();
  t.filled = true;
}

Rgb idColour(int id) {
  if (id < 0) return {1, 0, 0};
  if (id == 0 || id >= 200) return {0.8f, 0.8f, 0.8f};
  const DrawingTables& t = drawingTables();
  // Before the tables are filled the whole list is built for one colour. The fixed seed makes it
  // the same colour the table gives later.
  if (t.idColours.size() != 200) return buildIdColourTable()[id];
  return t.idColours[id];
}

RateCounter::RateCounter() : start_(elapsedSeconds()) {}

// Takes the distance in time either way, and gives 0 when no time has passed. 50 ticks over 2
// seconds give 25.
double RateCounter::rate(double now) const {
  const double span = std::fabs(now - start_);
  return span > 0 ? count_ / span : 0.0;
}

// The axis is the cross product of v and z, which turns v onto z, so the angle is negated to go
// the other way. For v = (1, 0, 0) this gives -90 degrees about (0, -1, 0), which carries z onto
// x.
AxisAngle orientZAxis(const double v[3]) {
  AxisAngle r;
  const double a[3] = {v[1], -v[0], 0};
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double across = std::sqrt(a[0] * a[0] + a[1] * a[1]);
  if (!(length > 0)) return r;  // nothing to turn onto
  if (across == 0) {
    // Along the z axis: no rotation for +z, a half turn about x for -z.
    if (v[2] < 0) {
      r.degrees = 180;
      r.axis[0] = 1;
      r.axis[1] = r.axis[2] = 0;
    }
    return r;
  }
  // Rounding can push the ratio just above 1, where asin would return NaN.
  const double theta = std::asin(std::min(1.0, across / length));
  // asin cannot tell v from its mirror image below the xy plane, so the sign of v[2] decides. For
  // (1, 0, -1) theta is 45 degrees and the angle 225.
  const double angle = v[2] >= 0 ? -theta : theta + 3.1415926535898;
  r.degrees = angle * kDegreesPerRadian;
  r.axis[0] = a[0];
  r.axis[1] = a[1];
  r.axis[2] = a[2];
  return r;
}

// Elements 2, 6 and 10 are the matrix's third row, the viewing axis in the ring's own coordinates.
// The axis and sign are built as in orientZAxis. Element 10 is taken as a cosine, so the matrix
// should carry no scaling.
AxisAngle tipRingRotation(const double m[16]) {
  AxisAngle r;
  const double c = std::clamp(m[10], -1.0, 1.0);
  r.degrees = -std::acos(c) * kDegreesPerRadian;
  r.axis[0] = m[6];
  r.axis[1] = -m[2];
  r.axis[2] = 0;
  return r;
}
