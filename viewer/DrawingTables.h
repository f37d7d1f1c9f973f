// The window-free part of the viewer's drawing module: colours, the tables
// built once at start-up, and the small geometry the GL primitives use.
// The tables are filled by initDrawingTables before the first frame and only
// read afterwards (main thread).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct Rgb {
  float r = 0, g = 0, b = 0;
};

// hue in degrees (360 and above count as 0), saturation and value in [0, 1].
Rgb hsvToRgb(float hue, float saturation, float value);

// A row of the normal colour ramp.
struct RampEntry {
  double z = 0;        // quantile
  double density = 0;  // normal density at 2z
  Rgb colour;
};

struct DrawingTables {
  std::array<float, 50> cos50{}, sin50{};
  std::array<float, 20> cos20{}, sin20{};
  std::array<float, 100> cos100{}, sin100{};
  std::vector<Rgb> idColours;  // 200 entries
  std::array<RampEntry, 30> ramp{};
  std::array<float, 20> brightness20{};
  std::array<float, 100> brightness100{};
  // Uniform random floats in [-1, 1) and [0, 1), read through cursors that
  // wrap at the table's end.
  std::vector<float> randomSigned, randomUnit;
  int signedCursor = 0, unitCursor = 0;
  float nextSigned();
  float nextUnit();
  void rewindRandom() { signedCursor = unitCursor = 0; }
  bool filled = false;
};

// The process-wide tables; filled by initDrawingTables.
DrawingTables& drawingTables();
void initDrawingTables();

// The 200 colours: hues a fifth of the circle apart with a random offset.
std::vector<Rgb> buildIdColourTable();
std::array<RampEntry, 30> buildNormalColourRamp();

// (1, 0, 0) for negative ids, grey 0.8 for 0 and 200 and above, else the table's entry.
Rgb idColour(int id);

double inverseNormalCdf(double p);
double normalDensity(double x);
// Fades in over [0, 0.05], then follows a quarter circle down to 0 at 1.
double fadeProfile(double x);

// Counts events against the time since its start (seconds, elapsedSeconds).
class RateCounter {
 public:
  RateCounter();
  explicit RateCounter(double now) : start_(now) {}
  void tick() { ++count_; }
  double rate(double now) const;
  void restart(double now) {
    start_ = now;
    count_ = 0;
  }
  double start() const { return start_; }
  int count() const { return count_; }

 private:
  double start_ = 0;
  int count_ = 0;
};

constexpr double kDegreesPerRadian = 180.0 / 3.1415926535898;

// A rotation in GL's form: angle in degrees about an axis.
struct AxisAngle {
  double degrees = 0;
  double axis[3] = {0, 0, 1};
};

// The rotation that turns the local z axis onto v. A vector along -z turns
// 180 degrees about x; one along +z (or zero) is no rotation.
AxisAngle orientZAxis(const double v[3]);

// The rotation that turns a ring's axis towards the viewer, from the current
// modelview matrix (column order); the acos argument is clamped to [-1, 1].
AxisAngle tipRingRotation(const double modelview[16]);
