// The idle step without a window: the application object connected to the
// scripted fake service in this process, stepped with the camera's own
// matrices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "runtime/ThreadBase.h"
#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/GeneratedHandFrame.h"
#include "viewer/ViewerApp.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Frame = Vorn::Message::Frame;

void AddTip(Frame& f, int id, float x, float y, float z) {
  Vorn::Message::Pointable* p = f.add_pointables();
  p->set_id(id);
  p->set_type(Vorn::Message::Pointable::POINTABLE_FINGER);
  Vorn::Message::Movement* m = p->mutable_tip();
  for (auto* v : {m->mutable_position(), m->mutable_direction()}) {
    v->set_x(0);
    v->set_y(0);
    v->set_z(-1);
  }
  m->mutable_position()->set_x(x);
  m->mutable_position()->set_y(y);
  m->mutable_position()->set_z(z);
}

class IdleStepTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ready());
    service_.setFrameScript([](int64_t id, Frame& f) {
      AddTip(f, 1, 10, 150, 0);
      AddTip(f, 2, 30, 250, 20);
      AddTip(f, 3, std::numeric_limits<float>::quiet_NaN(), 0, 0);
      Vorn::Message::ProfilingStatistics* s = f.mutable_profiling_statistics();
      s->set_mean(float(id % 50));
      s->set_standard_deviation(float(id % 50) / 10);
      s->set_rate(float(id % 50) + 1);
    });
    app_ = std::make_unique<ViewerApp>("localhost");
    app_->prepare(elapsedSeconds());
    app_->bindKeys();
  }
  void TearDown() override {
    if (app_) app_->teardown();
  }
  // Steps until a frame was taken (or 5 s passed).
  bool StepUntilFrame() {
    for (int i = 0; i < 100; ++i) {
      app_->idleStep(elapsedSeconds(), app_->camera.viewGeometry());
      if (app_->haveNewFrame) return true;
    }
    return false;
  }

  fixtures::FakeService service_;
  std::unique_ptr<ViewerApp> app_;
};

TEST_F(IdleStepTest, FramesFeedTrailsStatisticsAndTheCentroid) {
  EXPECT_EQ(app_->viewCentre, Eigen::Vector3d(0, 200, 0));
  service_.publishEvery(10);
  ASSERT_TRUE(StepUntilFrame());
  ASSERT_TRUE(StepUntilFrame());
  EXPECT_EQ(app_->trails.raw().size(), 2u);  // the NaN tip is left out
  EXPECT_TRUE(app_->centroidValid);
  EXPECT_TRUE(app_->pointablesCentroid.isApprox(Eigen::Vector3d(20, 200, 10)));
  EXPECT_GT(app_->statistics.ring().size(), 0);
  // "Center view" moves the scene's centre onto the centroid.
  app_->keys.normalKeyDispatch('c');
  EXPECT_TRUE(app_->viewCentre.isApprox(Eigen::Vector3d(20, 200, 10)));
  EXPECT_EQ(app_->camera.lookAt, Eigen::Vector3d::Zero());
}

TEST_F(IdleStepTest, PausingLeavesTheCurrentFrameAndTrailsStill) {
  service_.publishEvery(10);
  ASSERT_TRUE(StepUntilFrame());
  app_->keys.normalKeyDispatch('p');
  const int64_t frozen = app_->currentFrame.id();
  const int samples = app_->trails.raw().at(1).sampleCount();
  ASSERT_TRUE(StepUntilFrame());
  ASSERT_TRUE(StepUntilFrame());
  EXPECT_EQ(app_->currentFrame.id(), frozen);
  EXPECT_GT(app_->pausedFrame.id(), frozen);
  EXPECT_EQ(app_->trails.raw().at(1).sampleCount(), samples);
}

// Set while a test presses Esc: the process ending then fails the test.
std::atomic<bool> pressingEsc{false};
void FailIfEscExits() {
  if (!pressingEsc) return;
  std::fputs("Esc ended the process with the capture and link threads still running\n", stderr);
  std::_Exit(1);
}

// Esc stops the capture thread and the link's threads, then leaves the main
// loop: no thread of the viewer may run while the libraries' exit handlers
// (the GL driver's, freeglut's) tear them down.
TEST_F(IdleStepTest, EscStopsEveryThreadBeforeTheMainLoopIsLeft) {
  service_.publishEvery(10);
  ASSERT_TRUE(StepUntilFrame());
  app_->captureThread = std::make_unique<DesktopCaptureThread>(app_->desktopBuffers);
  app_->captureThread->start(
      [] {
        return std::make_unique<FakeDesktopCapture>(
            std::vector<FakeDesktopCapture::Monitor>{{{0, 0, 64, 64}, 255, 0, 0}});
      },
      [] { return true; }, 5);
  for (int i = 0; i < 200 && app_->captureThread->passes() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(app_->captureThread->passes(), 3);

  int left = 0, passesWhenLeft = -1;
  bool controllerGone = false;
  app_->leaveMainLoop = [&] {
    ++left;
    passesWhenLeft = app_->captureThread->passes();
    controllerGone = app_->controller == nullptr;
  };
  std::atexit(FailIfEscExits);
  pressingEsc = true;
  EXPECT_TRUE(app_->keys.normalKeyDispatch(27));
  pressingEsc = false;
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(controllerGone);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app_->captureThread->passes(), passesWhenLeft) << "the capture thread still runs";
}

TEST_F(IdleStepTest, WithoutFramesEachStepWaitsAndTheRateFallsToZero) {
  const auto start = std::chrono::steady_clock::now();
  app_->idleStep(elapsedSeconds(), app_->camera.viewGeometry());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_FALSE(app_->haveNewFrame);
  EXPECT_FALSE(app_->centroidValid);
}

TEST_F(IdleStepTest, ViewModeKeyCyclesProjectionsAndAutoZoomNeedsAFrustum) {
  service_.answerFrustum(false);
  service_.publishEvery(10);
  ASSERT_TRUE(StepUntilFrame());
  const int modes[4] = {kFrontView, kTopView, kSideView, kPerspective};
  for (int mode : modes) {
    app_->keys.normalKeyDispatch('v');
    EXPECT_EQ(app_->camera.mode, mode);
  }
  app_->keys.normalKeyDispatch('v');  // front view: auto zoom would run
  const double width = app_->camera.halfWidth;
  for (int i = 0; i < 5; ++i) app_->idleStep(elapsedSeconds(), app_->camera.viewGeometry());
  EXPECT_EQ(app_->camera.halfWidth, width) << "an unanswered frustum is no frustum";
  EXPECT_TRUE(app_->camera.lookAt.allFinite());
}

// The hand model in the idle step: off by default; once switched on, the
// step loads the model at the first five-finger hand and keeps it on the
// generated hand, and the drawable hand shows the model's joints.
class IdleStepHandModelTest : public IdleStepTest {
 protected:
  void SetUp() override {
    IdleStepTest::SetUp();
    pose_.rotation = fixtures::AxisRotation(Eigen::Vector3d(1, 1, 0), 20.0);
    pose_.translation = Eigen::Vector3d(40.0, 0.0, 0.0);
    pose_.curl = 0.2;
    truth_ = fixtures::GenerateHand(pose_, fixtures::HeavySegments(), app_->viewCentre);
    ASSERT_EQ(truth_.hands.size(), 1u);
    service_.setFrameScript([hand = truth_](int64_t, Frame& f) { fixtures::AddGeneratedHand(hand, f); });
  }
  void Steps(int frames) {
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(StepUntilFrame());
  }

  fixtures::HandPose pose_;
  fixtures::GeneratedHand truth_;
};

TEST_F(IdleStepHandModelTest, OffByDefault) {
  service_.publishEvery(5);
  Steps(5);
  EXPECT_EQ(app_->skeletonMode, 0);
  EXPECT_EQ(app_->handModel.model().size(), 0);
  EXPECT_TRUE(app_->kinematicHand.joints().empty());
  EXPECT_FALSE(app_->kinematicHand.drawModel);
}

TEST_F(IdleStepHandModelTest, SwitchedOnTheModelFollowsTheHand) {
  app_->handModel.setModelFile(fixtures::HandModelFile());
  app_->switchHandModelOn();
  EXPECT_TRUE(app_->kinematicHand.drawModel);
  service_.publishEvery(5);
  Steps(40);
  EXPECT_EQ(app_->skeletonMode, 1);
  ASSERT_EQ(app_->kinematicHand.joints().size(), 21u);
  EXPECT_TRUE(app_->handModel.knucklesFound);
  // The drawn balls stand on the model's joints, near the generated hand's.
  const LinkageShapes shapes = app_->kinematicHand.shapes(0);
  ASSERT_EQ(shapes.balls.size(), 21u);
  EXPECT_EQ(shapes.rods.size(), 20u);
  double meanTip = 0;
  for (int tip : HandModelFitter::fingertipJoints)
    meanTip += (shapes.balls[tip].centre - truth_.joints[tip]).norm() / 5;
  EXPECT_LT(meanTip, 15.0);
  EXPECT_LT((shapes.balls[9].centre - truth_.joints[9]).norm(), 40.0);
}

// The drawing's extras follow the model and the frame: the wrist's and the
// middle knuckle's frames on their balls, the tracked palm's frame and axis,
// and a line from each model fingertip to the tip of the finger it is on.
TEST_F(IdleStepHandModelTest, SwitchedOnTheExtrasFollowTheModelAndTheHand) {
  app_->handModel.setModelFile(fixtures::HandModelFile());
  app_->switchHandModelOn();
  const KinematicHandGLInternal& hand = app_->kinematicHand;
  EXPECT_TRUE(hand.drawBases && hand.drawFingerLines);
  service_.publishEvery(5);
  Steps(20);
  const LinkageShapes shapes = hand.shapes(0);
  ASSERT_EQ(shapes.balls.size(), 21u);
  ASSERT_TRUE(hand.bases[0] && hand.bases[1] && hand.bases[2] && hand.palmLine);
  EXPECT_TRUE(hand.bases[0]->origin.isApprox(shapes.balls[0].centre));
  EXPECT_TRUE(hand.bases[1]->origin.isApprox(shapes.balls[9].centre));
  // The generated palm: the centre of its palm segments, pointing from the
  // wrist toward the middle knuckle (in the frame's floats).
  Eigen::Vector3d palm;
  ASSERT_TRUE(fixtures::GeneratedPalmCentre(truth_, palm));
  palm -= app_->viewCentre;
  const Eigen::Vector3d direction = (truth_.joints[9] - truth_.joints[0]).normalized();
  EXPECT_LT((hand.bases[2]->origin - palm).norm(), 1e-3);
  EXPECT_LT((hand.bases[2]->axes.col(0) - direction).norm(), 1e-5);
  EXPECT_LT((hand.palmLine->from - palm).norm(), 1e-3);
  const double length = (shapes.balls[9].centre - shapes.balls[0].centre).norm();
  EXPECT_LT((hand.palmLine->to - (palm + length * direction)).norm(), 1e-3);
  // Each model finger on its own generated finger (thumb to pinky).
  for (size_t f = 0; f < 5; ++f) {
    ASSERT_TRUE(hand.fingerLines[f]) << f;
    EXPECT_TRUE(hand.fingerLines[f]->from.isApprox(shapes.balls[HandModelFitter::fingertipJoints[f]].centre));
    EXPECT_LT((hand.fingerLines[f]->to - truth_.joints[HandModelFitter::fingertipJoints[f]]).norm(), 1e-3) << f;
  }
}

TEST_F(IdleStepHandModelTest, AMissingModelFileTurnsTheModelOff) {
  app_->handModel.setModelFile((fs::temp_directory_path() / "no-such-folder" / "FanHandModel.csv").string());
  app_->switchHandModelOn();
  service_.publishEvery(5);
  Steps(3);
  EXPECT_EQ(app_->skeletonMode, 0);
  EXPECT_TRUE(app_->kinematicHand.joints().empty());
}

}  // namespace
