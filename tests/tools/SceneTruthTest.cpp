// Cross-sections, the tracker's tip, the hand's proportions and the ground
// truth against the rendered images and its file form.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "runtime/Json.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/HandModel.h"
#include "tools/scenegen/SceneLimb.h"
#include "tools/scenegen/StereoGeometry.h"

namespace {

using namespace scenetest;
using scenegen::Limb;
using scenegen::LimbSlice;

// Checks the scene generator's geometry and ground truth in three ways: against closed formulas,
// against a slow point count, and against the rendered pictures. The section test builds small
// limbs and compares SliceLimb with GridSection, which asks Inside about a fine raster of points.
// The tip and hand tests use the same limb type to check where TruthTip lands and how BuildHand
// sizes and orders its limbs. The last two tests take truth from a renderer, project its points
// into both images, and pass it through a file and back.
constexpr double kDegree = M_PI / 180.0;

// BuildTool is given the midpoint, so the base is moved half the length along the axis: a 100 mm
// limb is built around the point 50 mm from its base. The axis is normalised for that shift
// because callers pass directions of other lengths, such as (0.1, -0.25, 1.0).
Limb Capsule(const Vec3& base, const Vec3& axis, double length, double radius) {
  return scenegen::BuildTool(base + 0.5 * length * axis.normalized(), axis, radius, length).limbs[0];
}

// Splits the point into a distance s along the axis and cross-axis coordinates u and v scaled so
// that the wall lies at 1. A rounded end shortens the straight part by r1 and adds a ball of
// radius r1 there: with length 100 and radius 4 the straight part runs from 4 to 96. The balls use
// r1 alone, which fits limbs with a round section.
bool Inside(const Limb& limb, const Vec3& p) {
  const Vec3 w = p - limb.base;
  const double s = limb.axis.dot(w), u = limb.e1.dot(w) / limb.r1, v = limb.e2.dot(w) / limb.r2;
  const double lo = limb.roundBase ? limb.r1 : 0.0, hi = limb.roundTip ? limb.length - limb.r1 : limb.length;
  if (s >= lo && s <= hi && u * u + v * v <= 1.0) return true;
  if (limb.roundBase && (p - (limb.base + lo * limb.axis)).norm() <= limb.r1) return true;
  return limb.roundTip && (p - (limb.base + hi * limb.axis)).norm() <= limb.r1;
}

// Area / pi and centroid of the limb's section by the plane through the
// origin with unit normal n, counted on a 0.02 mm grid around `near`.
void GridSection(const Limb& limb, const Vec3& n, const Vec3& near, double& weight, Vec3& centroid) {
  // The X axis serves as one direction within the plane, so n must have no X component. If n were
  // parallel to X, the cross product would vanish and leave no second direction.
  const Vec3 t1 = Vec3::UnitX(), t2 = n.cross(t1).normalized();
  double area = 0.0;
  Vec3 sum = Vec3::Zero();
  const double a0 = t1.dot(near), b0 = t2.dot(near);
  // A tilted cut stretches the section to r1 / |n.axis| along the slope, so the window grows with
  // it: radius 4 and a cosine of 0.8 give 4 / 0.8 + 4 + 1 = 10 mm either way. The axis must not
  // lie in the plane, or the division has no finite result.
  const double across = limb.r1 + 1.0, along = limb.r1 / std::fabs(n.dot(limb.axis)) + limb.r1 + 1.0;
  const double step = 0.02;
  for (double a = a0 - across; a <= a0 + across; a += step) {
    for (double b = b0 - along; b <= b0 + along; b += step) {
      const Vec3 p = a * t1 + b * t2;
      if (!Inside(limb, p)) continue;
      // A grid point inside the limb stands for a cell of 0.0004 square mm. A straight cut at
      // radius 4 has an area of about 50.3 and so collects roughly 125,700 points.
      area += step * step;
      sum += step * step * p;
    }
  }
  // Leaving out pi gives the scale of LimbSlice's weight: a straight cut through radius 4 weighs
  // 16. An empty section yields weight 0 and a zero centroid instead of a division by zero.
  weight = area / M_PI;
  centroid = area > 0 ? Vec3(sum / area) : Vec3::Zero();
}

TEST(SceneTruthTest, CrossSectionsOfFlatAndRoundedEnds) {
  const Vec3 axis = Vec3(0.0, -0.2, 1.0).normalized();  // across the row planes, a little tilted
  const Limb pen = Capsule(Vec3(5.0, 250.0, -50.0), axis, 100.0, 4.0);
  Limb flat = pen;
  // The flat limb is a copy of the pen, so the two differ in nothing but their ends. A cut at 99.5
  // mm meets the pen's rounded tip but still counts as a whole ellipse on the flat limb.
  flat.roundBase = flat.roundTip = false;
  const scenegen::RowPlanes planes;
  struct Case {
    const char* name;
    const Limb* limb;
    // Found with RowOf from a point on the axis, so a case is set by its distance along the limb.
    // The pen's rounded tip begins at 96 mm: 95.9 must still give an ellipse, 98.5 must not, and
    // 104 must miss.
    double row;  // calibration row of the cutting plane
    bool hit;
    bool ellipse;  // a whole ellipse, not a section that meets a rounded end
  } cases[] = {
      {"middle of the pen", &pen, planes.RowOf(pen.base + 50.0 * pen.axis), true, true},
      {"through the rounded tip", &pen, planes.RowOf(pen.base + 98.5 * pen.axis), true, false},
      {"just before the rounded tip", &pen, planes.RowOf(pen.base + 95.9 * pen.axis), true, true},
      {"through the rounded base", &pen, planes.RowOf(pen.base + 2.0 * pen.axis), true, false},
      {"beyond the rounded tip", &pen, planes.RowOf(pen.base + 104.0 * pen.axis), false, false},
      {"middle of the flat limb", &flat, planes.RowOf(flat.base + 50.0 * flat.axis), true, true},
      {"flat limb just inside its end", &flat, planes.RowOf(flat.base + 99.5 * flat.axis), true, true},
      {"flat limb just beyond its end", &flat, planes.RowOf(flat.base + 101.0 * flat.axis), false, false},
  };
  for (const Case& k : cases) {
    const Vec3 n = planes.Normal(k.row);
    LimbSlice slice;
    ASSERT_EQ(scenegen::SliceLimb(*k.limb, n, slice), k.hit) << k.name;
    // After a miss there is no section to compare, so the slice is not read.
    if (!k.hit) continue;
    EXPECT_NEAR(n.dot(slice.centre), 0.0, 1e-9) << k.name << ": the centre lies in the plane";
    EXPECT_EQ(slice.ellipse, k.ellipse) << k.name;
    if (slice.ellipse) {
      // An ellipse cut from a round cylinder: area pi r^2 / |cos| of the tilt.
      EXPECT_NEAR(slice.weight, k.limb->r1 * k.limb->r1 / std::fabs(n.dot(k.limb->axis)), 1e-9) << k.name;
      // Taking away the part along the axis leaves the sideways offset. A plane cuts a cylinder in
      // an ellipse centred on the axis, so that offset must vanish.
      const Vec3 w = slice.centre - k.limb->base;
      EXPECT_NEAR((w - w.dot(k.limb->axis) * k.limb->axis).norm(), 0.0, 1e-9) << k.name << ": on the axis";
      continue;
    }
    double weight;
    Vec3 centroid;
    GridSection(*k.limb, n, slice.centre, weight, centroid);
    // Rounded ends are compared with the count, whose error depends on the grid, hence the wide
    // margin: 1 percent plus 0.01, or 0.17 for a weight of 16. The fixed part keeps very small
    // sections from failing on a few cells.
    EXPECT_NEAR(slice.weight, weight, 0.01 * weight + 0.01) << k.name;
    EXPECT_LT((slice.centre - centroid).norm(), 0.05) << k.name;
  }
}

TEST(SceneTruthTest, TipIsTheWeightedMeanOfTheSectionsNearTheFreeEnd) {
  // Fingers from a hand at the origin of rows toward smaller rows (upright)
  // or larger rows, and tools either way round; in all cases the tip lies
  // near the axis, a few millimetres back from the free end.
  std::vector<double> rows;
  // Calibration rows 0, 2, ... 478: 240 image rows that are two calibration rows apart.
  for (int r = 0; r < 240; ++r) rows.push_back(2.0 * r);
  const scenegen::RowPlanes planes;
  struct Case {
    const char* name;
    Limb limb;
    Vec3 freeEnd;
  };
  const Limb up = Capsule(Vec3(0, 260, -20), Vec3(0.1, -0.25, 1.0), 80.0, 8.5);
  const Limb down = Capsule(Vec3(10, 240, 40), Vec3(-0.1, -0.2, -1.0), 70.0, 8.0);
  const Limb pen = Capsule(Vec3(-30, 200, -60), Vec3(0.4, 0.3, 1.0), 150.0, 2.75);
  // The last two cases are the same solid described from opposite ends, with the same free end.
  // Swapping base and tip must therefore not move the result to the other end of the pen.
  Case cases[] = {{"finger toward larger rows", up, up.Tip()},
                  {"finger toward smaller rows", down, down.Tip()},
                  {"pen from its base", pen, pen.base},
                  {"pen from its tip", Capsule(pen.Tip(), -pen.axis, 150.0, 2.75), pen.base}};
  for (const Case& k : cases) {
    // TipIsLastRow answers for the limb's own Tip(), so the answer is turned round when the free
    // end is the base. The comparison is approximate because the reversed pen's tip is computed
    // again and may differ from pen.base by rounding.
    const bool last = k.freeEnd.isApprox(k.limb.Tip()) ? scenegen::TipIsLastRow(k.limb, planes)
                                                      : !scenegen::TipIsLastRow(k.limb, planes);
    const Vec3 tip = scenegen::TruthTip(k.limb, planes, rows, last);
    const Vec3 w = tip - k.limb.base;
    EXPECT_LT((w - w.dot(k.limb.axis) * k.limb.axis).norm(), 0.3) << k.name << ": near the axis";
    // Distance along the axis only, since the sideways part was checked above. The lower limit
    // shows that the result is a mean over sections and not the end point itself.
    const double back = std::fabs((k.freeEnd - tip).dot(k.limb.axis));
    EXPECT_GT(back, 5.0) << k.name;
    EXPECT_LT(back, 13.0) << k.name;
  }
  // With no section to average, TruthTip falls back to the limb's geometric tip, returned
  // unchanged, so an exact comparison holds.
  EXPECT_EQ(scenegen::TruthTip(up, planes, std::vector<double>{0.0}, true), up.Tip()) << "no row meets it";
}

TEST(SceneTruthTest, StandardHandKeepsTheProportionsTheTrackerNeeds) {
  for (double thumbOffset : {30.0, 35.0, 40.0}) {
    const scenegen::HandShape shape = scenegen::HandShape::Standard(thumbOffset);
    const scenegen::HandFrame frame = scenegen::MakeHandFrame(Vec3(0, 250, 0), 0.0);
    const scenegen::Body hand = scenegen::BuildHand(frame, shape);
    // The checks below rely on this order: 0 is the palm, 1 to 4 the fingers, 5 the thumb and 6
    // the wrist. A wrong count stops the test before an index can run past the end.
    ASSERT_EQ(hand.limbs.size(), 7u);
    const Limb& palm = hand.limbs[0];
    // r1 and r2 are half-widths, so they are doubled to give the palm's breadth and thickness.
    EXPECT_NEAR(2 * palm.r1, 85.0, 1.0);
    EXPECT_NEAR(palm.length, 90.0, 1.0);
    EXPECT_NEAR(2 * palm.r2, 25.0, 1.0);
    // The wrist ends rounded behind the palm, narrower than it.
    const Limb& wrist = hand.limbs[6];
    EXPECT_TRUE(wrist.roundBase);
    EXPECT_LT(2 * wrist.r1, 2 * palm.r1 - 20.0);
    EXPECT_NEAR((wrist.base - frame.centre).dot(frame.forward), -85.0, 1.0);
    for (int k = 1; k <= 4; ++k) {
      const Limb& f = hand.limbs[k];
      const scenegen::DigitShape& d = shape.fingers[k - 1];
      EXPECT_GE(f.r1, 8.0);
      EXPECT_LE(f.r1, 9.0);
      EXPECT_GE(d.length, 60.0);
      EXPECT_LE(d.length, 80.0);
      // The axis has unit length, so its downward part is the sine of the tilt: 0.26 below the
      // horizontal gives about 15 degrees.
      const double tilt = std::asin(-f.axis.dot(frame.up)) / kDegree;
      EXPECT_GE(tilt, 10.0);
      EXPECT_LE(tilt, 20.0);
      // The last finger has no next finger to compare with; the limb after it is the thumb.
      if (k == 4) continue;
      const Limb& g = hand.limbs[k + 1];
      // The vertical part is removed first, so the fan is measured in the palm's plane and the
      // fingers' downward tilt does not enter the angle.
      const Vec3 fp = f.axis - f.axis.dot(frame.up) * frame.up, gp = g.axis - g.axis.dot(frame.up) * frame.up;
      const double fan = std::acos(fp.normalized().dot(gp.normalized())) / kDegree;
      EXPECT_GE(fan, 8.0);
      EXPECT_LE(fan, 12.0);
      EXPECT_NEAR(shape.fingers[k].across - d.across, 20.0, 2.0) << "roots about 20 mm apart";
      EXPECT_GE((f.Tip() - g.Tip()).norm(), 30.0) << "fingertips " << k << " and " << k + 1;
    }
    const Limb& thumb = hand.limbs[5];
    EXPECT_EQ(thumb.r1, 10.0);
    EXPECT_EQ(shape.thumb.length, 55.0);
    const double angle = std::acos(thumb.axis.dot(frame.forward)) / kDegree;
    EXPECT_GE(angle, 40.0);
    EXPECT_LE(angle, 50.0);
    EXPECT_NEAR(shape.fingers[0].along - shape.thumb.along, thumbOffset, 1e-9);
    // The thumb leaves the palm partway along it: its root lies within the
    // palm's outline, its tip outside.
    auto across = [&](const Vec3& p) { return std::fabs((p - frame.centre).dot(frame.side)); };
    // The limb starts inset mm before the place where the thumb leaves the palm, so the root is
    // found by going that far along the axis.
    const Vec3 root = thumb.base + shape.thumb.inset * thumb.axis;
    EXPECT_LT(across(root), palm.r1);
    // The thumb's radius is taken off as well, so its whole rounded end must lie beyond the palm's
    // edge, not just its centre line.
    EXPECT_GT(across(thumb.Tip()) - thumb.r1, palm.r1);
  }
}

// Every 15th frame of the scenes: the truth's points lie on the objects in
// both images.
TEST(SceneTruthTest, TruthPointsLieOnTheRenderedObjects) {
  for (const char* name : {"hand", "hand-and-tool", "hand-upside-down", "tool", "cylinders"}) {
    for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
      scenegen::SceneOptions options;
      options.mode = mode;
      scenegen::SceneRenderer renderer(Named(name, options));
      ASSERT_TRUE(renderer.Ok());
      Pair pair;
      for (int f = 0; f < renderer.FrameCount(); f += 15) {
        scenegen::FrameTruth t;
        // Truth and images come from one call, so they describe the same frame.
        ASSERT_TRUE(renderer.Render(f, pair.left, pair.right, &t));
        std::vector<Vec3> points;
        for (const auto& h : t.hands) {
          if (!h.visible) continue;
          points.push_back(h.palmPosition);
          for (const auto& p : h.fingers) points.push_back(p.tip);
        }
        for (const auto& tool : t.tools)
          if (tool.visible) points.push_back(tool.pointable.tip);
        for (const auto& c : t.cylinders) points.push_back(c.centre);
        // Without this check a frame with no visible objects would pass with nothing compared.
        ASSERT_FALSE(points.empty());
        for (int camera = 0; camera < 2; ++camera) {
          for (const Vec3& p : points) {
            double column, row;
            ASSERT_TRUE(scenegen::ProjectPoint(renderer.Rig().Model(camera), p, column, row));
            // Positions are rounded to the nearest pixel, not cut off, which would shift them by
            // up to one pixel toward zero.
            EXPECT_GE(pair.At(camera, int(std::lround(column)), int(std::lround(row))), 150)
                << name << " frame " << f << " camera " << camera << " point " << p.transpose();
          }
        }
      }
    }
  }
}

TEST(SceneTruthTest, TruthFileReadsBackAndRefusesOtherText) {
  scenegen::SceneRenderer renderer(Named("hand-and-tool"));
  ASSERT_TRUE(renderer.Ok());
  fixtures::TempDir dir;
  const std::string path = (dir / "truth.jsonl").string();
  scenegen::TruthWriter writer;
  ASSERT_TRUE(writer.Open(path, renderer.GetScene(), renderer.Rig()));
  std::vector<scenegen::FrameTruth> written;
  // Frames 0, 7, 14, 21 and 28: the gaps show that the frame number is read from the file and not
  // counted from its lines.
  for (int f = 0; f < 30; f += 7) {
    written.emplace_back();
    ASSERT_TRUE(renderer.Truth(f, written.back()));
    ASSERT_TRUE(writer.Write(written.back()));
  }
  // The file must be closed before it is read, so that its last lines have reached it.
  ASSERT_TRUE(writer.Close());
  Value header;
  std::vector<scenegen::FrameTruth> read;
  std::string error;
  ASSERT_TRUE(scenegen::ReadTruthFile(path, header, read, error)) << error;
  EXPECT_EQ(header.get("scene").toString(), "hand-and-tool");
  EXPECT_EQ(header.get("image_height").toInt(), 240);
  EXPECT_EQ(header.get("cameras").as<Value::Array>()->size(), 2u);
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].frame, written[i].frame);
    EXPECT_EQ(read[i].timestamp, written[i].timestamp);
    ASSERT_EQ(read[i].hands.size(), 1u);
    ASSERT_EQ(read[i].tools.size(), 1u);
    const auto& a = read[i].hands[0];
    const auto& b = written[i].hands[0];
    // Numbers pass through text, so positions may differ by up to 0.001 and directions by 0.00001,
    // while frame numbers and timestamps must match exactly.
    EXPECT_LT((a.palmPosition - b.palmPosition).norm(), 1e-3);
    ASSERT_EQ(a.fingers.size(), 5u);
    for (int k = 0; k < 5; ++k) {
      EXPECT_LT((a.fingers[k].tip - b.fingers[k].tip).norm(), 1e-3);
      EXPECT_LT((a.fingers[k].direction - b.fingers[k].direction).norm(), 1e-5);
      EXPECT_EQ(a.fingers[k].thumb, k == 4);
    }
    EXPECT_LT((read[i].tools[0].pointable.tip - written[i].tools[0].pointable.tip).norm(), 1e-3);
  }

  // A valid frame line, used below where the header should stand. The valid header that follows it
  // lets the later cases get past the first line, so that their own defect is what gets refused.
  const std::string frame = WriteJsonString(scenegen::FrameTruthToJson(written[0]), false, false);
  const std::string head = WriteJsonString(scenegen::TruthHeaderToJson(renderer.GetScene(), renderer.Rig()), false, false);
  struct Bad {
    const char* name;
    std::string text;
  } bad[] = {
      {"empty file", ""},
      {"no header", frame + "\n"},
      {"a frame without hands", head + "\n" + R"({"frame":0,"timestamp":1,"trailer":[0,0,0,0,0],"tools":[],"cylinders":[]})" + "\n"},
      {"a trailer byte of 300", head + "\n" + R"({"frame":0,"timestamp":1,"trailer":[300,0,0,0,0],"hands":[],"tools":[],"cylinders":[]})" + "\n"},
      {"a tip of two numbers", head + "\n" + R"({"frame":0,"timestamp":1,"trailer":[0,0,0,0,0],"hands":[],"tools":[{"object":0,"visible":true,"inside":true,"tip":[1,2],"direction":[0,0,1],"radius":2,"length":150,"thumb":false}],"cylinders":[]})" + "\n"},
      {"not JSON", head + "\nnonsense\n"},
  };
  for (const Bad& b : bad) {
    fixtures::WriteFile(dir / "bad.jsonl", b.text);
    EXPECT_FALSE(scenegen::ReadTruthFile((dir / "bad.jsonl").string(), header, read, error)) << b.name;
    EXPECT_FALSE(error.empty()) << b.name;
  }
  EXPECT_FALSE(scenegen::ReadTruthFile((dir / "missing.jsonl").string(), header, read, error));
}

}  // namespace
