// The named scenes: what each must show the pipeline, frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/tools/SceneTestSupport.h"
#include "tools/scenegen/StereoGeometry.h"
#include "tracking/stereo/InitMotionSensor.h"

namespace {

using namespace scenetest;
using scenegen::SceneRenderer;

struct CatalogCase {
  const char* name;
  int trailerA;     // 0: start-up mode throughout; 163: normal mode after the motion test
  int motion;       // the motion test's verdict (0: not run)
  bool upsideDown;  // hands point toward larger rows
};

const CatalogCase kCases[] = {
    {"hand", 0, 0, false},
    {"hand-normal-mode", 163, +1, false},
    {"device-upside-down", 163, -1, true},
    {"hand-upside-down", 0, 0, true},
    {"tool", 0, 0, false},
    {"hand-and-tool", 0, 0, false},
    {"cylinders", 0, 0, false},
    {"sample", 0, 0, false},
};

TEST(SceneCatalogTest, EveryNamedSceneIsCovered) {
  ASSERT_EQ(scenegen::SceneCatalog().size(), std::size(kCases));
  for (const CatalogCase& k : kCases) {
    scenegen::Scene scene;
    EXPECT_TRUE(scenegen::MakeScene(k.name, {}, scene)) << k.name;
    EXPECT_FALSE(scene.description.empty());
  }
  scenegen::Scene scene;
  EXPECT_FALSE(scenegen::MakeScene("no-such-scene", {}, scene));
}

bool SamePose(const scenegen::ObjectPose& a, const scenegen::ObjectPose& b) {
  return a.position == b.position && a.yaw == b.yaw && a.pitch == b.pitch && a.roll == b.roll &&
         a.thumbOffset == b.thumbOffset && a.visible == b.visible;
}

// Every other frame (every fourth in VGA): objects drawn within 4 pixels of
// no border of either image, heights from 150 to 350 mm, timestamps 17391 us
// apart, hands the right way round. Every frame: still and moving stretches.
TEST(SceneCatalogTest, ObjectsStayInsideTheImagesAndHoldTheirOrientation) {
  for (CameraMode mode : {CameraMode::HVGA, CameraMode::VGA}) {
    for (const CatalogCase& k : kCases) {
      scenegen::SceneOptions options;
      options.mode = mode;
      options.seed = 3;
      SceneRenderer renderer(Named(k.name, options));
      ASSERT_TRUE(renderer.Ok()) << k.name;
      const scenegen::RowPlanes planes = scenegen::RowPlanes::Of(renderer.Rig().Model(0));
      const int step = mode == CameraMode::VGA ? 4 : 2;
      for (int f = 0; f < renderer.FrameCount(); f += step) {
        scenegen::FrameTruth t;
        ASSERT_TRUE(renderer.Truth(f, t));
        EXPECT_EQ(t.timestamp, 1000000 + 17391 * int64_t(f));
        for (const auto& h : t.hands) {
          if (!h.visible) continue;
          EXPECT_TRUE(h.inside) << k.name << " frame " << f;
          EXPECT_GE(h.palmPosition.y(), 150.0);
          EXPECT_LE(h.palmPosition.y(), 350.0);
          ASSERT_EQ(h.fingers.size(), 5u);
          for (const auto& p : h.fingers) {
            // From the base toward the tip, away from the palm; the tip's row
            // before (upright: the arm comes from larger rows) or beyond
            // (upside down) the palm's.
            EXPECT_GT((p.tip - h.palmPosition).dot(p.direction), 0.0);
            if (p.thumb) continue;
            EXPECT_EQ(p.direction.z() > 0.0, k.upsideDown) << k.name << " frame " << f;
            EXPECT_EQ(planes.RowOf(p.tip) > planes.RowOf(h.palmPosition), k.upsideDown)
                << k.name << " frame " << f;
          }
        }
        for (const auto& tool : t.tools) {
          if (!tool.visible) continue;
          EXPECT_TRUE(tool.inside) << k.name << " frame " << f;
          EXPECT_GE(tool.pointable.tip.y(), 150.0);
          EXPECT_LE(tool.pointable.tip.y(), 350.0);
          // The tip is the end in the earlier row, and the direction points at it.
          const scenegen::PointableTruth& p = tool.pointable;
          EXPECT_GT(planes.RowOf(p.tip - 20.0 * p.direction), planes.RowOf(p.tip))
              << k.name << " frame " << f;
        }
        for (const auto& c : t.cylinders) EXPECT_TRUE(c.inside) << k.name << " frame " << f;
      }
      if (mode != CameraMode::HVGA) continue;
      // Still stretches: every object where it was the frame before.
      const scenegen::Scene& scene = renderer.GetScene();
      int still = 0, longestStill = 0, moving = 0, handFrames = 0;
      for (int f = 1; f < scene.frameCount; ++f) {
        bool same = true, hand = false;
        for (const scenegen::SceneObject& o : scene.objects) {
          same = same && SamePose(o.PoseAt(f), o.PoseAt(f - 1));
          hand = hand || (o.kind == scenegen::ObjectKind::kHand && o.PoseAt(f).visible);
        }
        still = same ? still + 1 : 0;
        longestStill = std::max(longestStill, still);
        moving += !same;
        handFrames += hand;
      }
      EXPECT_GE(longestStill, 10) << k.name;
      EXPECT_GE(moving, 20) << k.name;
      if (k.upsideDown) {
        EXPECT_GT(handFrames, 20) << k.name << ": too short for the upside-down vote";
      }
    }
  }
}

// Every 10th frame (every frame until the first motion verdict): value ranges,
// dark borders, the trailer, and what the start-up motion test decides.
TEST(SceneCatalogTest, ImagesHoldTheValuesThePipelineExpects) {
  for (const CatalogCase& k : kCases) {
    SceneRenderer renderer(Named(k.name));
    ASSERT_TRUE(renderer.Ok());
    InitMotionSensor motion;  // the processing thread's start-up motion test
    std::optional<int> verdict;
    int verdictFrame = -1;
    Pair pair;
    for (int f = 0; f < renderer.FrameCount(); ++f) {
      if ((k.motion == 0 || verdict) && f % 10 != 0) continue;
      scenegen::FrameTruth t;
      ASSERT_TRUE(renderer.Render(f, pair.left, pair.right, &t));
      EXPECT_EQ(TrailerA(pair.left), k.trailerA);
      if (k.trailerA != 0 && !verdict) {
        if (const int v = motion.Test(pair.left, pair.right)) {
          verdict = v;
          verdictFrame = f;
        }
      }
      bool anyVisible = false;
      for (const auto& h : t.hands) anyVisible = anyVisible || h.visible;
      for (const auto& tool : t.tools) anyVisible = anyVisible || tool.visible;
      anyVisible = anyVisible || !t.cylinders.empty();
      for (int camera = 0; camera < 2; ++camera) {
        const FastImage& image = pair[camera];
        const int w = int(image.width), h = int(image.height);
        const std::size_t trailerStart = std::size_t(w) * h - (camera == 0 ? 5 : 0);
        int bright = 0;
        std::string fault;  // the first pixel that breaks a rule
        for (int r = 0; r < h && fault.empty(); ++r) {
          for (int c = 0; c < w && fault.empty(); ++c) {
            const std::size_t i = std::size_t(r) * w + c;
            if (i >= trailerStart) continue;
            const int v = image.data[i];
            bright += v >= 150;
            if (v > 230) {
              fault = "brighter than 230";
            } else if (r < 4 || r >= h - 4 || c < 4 || c >= w - 4) {
              if (v > 8) fault = "not dark within 4 pixels of the border";
            } else if (v > 8 && v < 150) {
              // Only silhouettes are grey: bright and darker pixels are near.
              bool dark = false, lit = false;
              for (int dr = -2; dr <= 2; ++dr)
                for (int dc = -2; dc <= 2; ++dc) {
                  const int n = image.data[std::size_t(r + dr) * w + c + dc];
                  dark = dark || n <= 8 || n < v - 20;
                  lit = lit || n >= 150;
                }
              if (!dark || !lit) fault = "grey away from a silhouette";
            }
            if (!fault.empty()) fault += " at " + std::to_string(c) + ", " + std::to_string(r);
          }
        }
        EXPECT_EQ(fault, "") << k.name << " frame " << f << " camera " << camera;
        EXPECT_EQ(bright > 0, anyVisible) << k.name << " frame " << f << " camera " << camera;
      }
    }
    if (k.motion == 0) continue;
    ASSERT_TRUE(verdict.has_value()) << k.name;
    EXPECT_EQ(*verdict, k.motion) << k.name;
    EXPECT_EQ(verdictFrame, 12) << k.name << ": the first frame that shows the hand";
  }
}

TEST(SceneCatalogTest, TheSampleLoopsSmoothly) {
  SceneRenderer renderer(Named("sample"));
  ASSERT_TRUE(renderer.Ok());
  scenegen::FrameTruth first, last;
  ASSERT_TRUE(renderer.Truth(0, first));
  ASSERT_TRUE(renderer.Truth(renderer.FrameCount() - 1, last));
  ASSERT_EQ(first.hands.size(), last.hands.size());
  for (std::size_t i = 0; i < first.hands.size(); ++i)
    EXPECT_LT((first.hands[i].palmPosition - last.hands[i].palmPosition).norm(), 1.0);
  EXPECT_EQ(first.tools[0].visible, last.tools[0].visible);
  EXPECT_GE(renderer.FrameCount() * 17391, 2000000) << "about 3 seconds";
}

}  // namespace
