// Handview against the scripted fake service: outside input it must survive
// (non-finite values, frame ids that jump, no view-volume answer, a thousand
// pointables) and a service that goes away and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <source_location>

#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/XvfbDisplay.h"
#include "tests/viewer/HandviewTestSupport.h"

namespace {

using namespace viewertest;
using Frame = Vorn::Message::Frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

void Set(Vorn::Message::Vector* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

void AddFinger(Frame& f, int id, float x, float y, float z, float dx = 0, float dy = 0, float dz = -1) {
  Vorn::Message::Pointable* p = f.add_pointables();
  p->set_id(id);
  p->set_hand_id(1);
  p->set_type(Vorn::Message::Pointable::POINTABLE_FINGER);
  p->set_width(12);
  p->set_length(50);
  Set(p->mutable_tip()->mutable_position(), x, y, z);
  Set(p->mutable_tip()->mutable_direction(), dx, dy, dz);
  Set(p->mutable_tip()->mutable_velocity(), 10, 0, 0);
}

// Five fingers moving sideways over the interaction centre.
void Fingers(int64_t id, Frame& f, float offset = 0) {
  const float x = 60 * std::sin(id * 0.05f) + offset;
  for (int k = 0; k < 5; ++k) AddFinger(f, k + 1, x + 25 * k - 50, 200 + 5 * k, 0);
}

// The grid's major lines.
const Pixel kGrid{29, 67, 172};

bool SceneObject(const Pixel& p) {
  return !Shot::Near(p, {0, 0, 0}) && !Shot::Near(p, {230, 102, 77}) && !Shot::Near(p, {255, 255, 255});
}

class HandviewFakeServiceFixedPortTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << "no X server";
    fixtures::WaitForDisplay();
    service_ = std::make_unique<fixtures::FakeService>();
    ASSERT_TRUE(service_->ready());
    ports_ = service_->ports();
  }

  std::unique_ptr<Program> StartViewer() {
    fs::create_directories(dir_.path() / "viewer");
    auto p =
        std::make_unique<Program>(HANDVIEW_PROGRAM, dir_.path() / "viewer",
                                  std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                                                           "VORN_SERVICE_PORTS=" + ports_},
                                  dir_.path() / "viewer.txt");
    EXPECT_TRUE(p->started());
    id_ = FindWindow(*p, 10);
    EXPECT_FALSE(id_.empty()) << p->Output();
    EXPECT_TRUE(DrawnScreenshot().ok());
    return p;
  }

  // The window still draws: the grid goes and comes back with "g". Each
  // change shows at the next picture, which under a thousand pointables in
  // software GL on a busy machine can take many seconds: the two changes get
  // 150 s together, far above that, and end sooner when the test's time for
  // its waits runs out (a minute each, times a sanitizer build's slowness,
  // was not well inside the test's time-out).
  void ExpectDrawing(std::source_location where = std::source_location::current()) {
    const auto deadline = fixtures::WaitEnd(150s);
    const auto left = [&deadline] {
      return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };
    Key(id_, "g", where);
    fixtures::ShotShowing([](const Shot& s) { return s.Count(kGrid) == 0; }, left(), kWindow,
                          "the grid gone after \"g\"", where);
    Key(id_, "g", where);
    fixtures::ShotShowing([](const Shot& s) { return s.Count(kGrid) > 2000; }, left(), kWindow,
                          "the grid back after \"g\"", where);
  }

  void ExpectEscWithin(Program& viewer, double seconds) {
    Key(id_, "Escape");
    EXPECT_EQ(viewer.Wait(seconds * kSlow), 0) << viewer.Output();
  }

  fixtures::XvfbDisplay display_;
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::FakeService> service_;
  std::string ports_, id_;
};

TEST_F(HandviewFakeServiceFixedPortTest, NonFiniteValuesJumpingIdsAndNoFrustum) {
  service_->answerFrustum(false);
  service_->setFrameScript([](int64_t id, Frame& f) {
    Fingers(id, f);
    AddFinger(f, 20, kNaN, 0, 0);
    AddFinger(f, 21, 0, kInf, 0);
    AddFinger(f, 22, 10, 200, 0, kNaN, 0, 0);
    AddFinger(f, -3, -kInf, kInf, kNaN, kInf, 0, 0);
    Vorn::Message::Hand* h = f.add_hands();
    h->set_id(1);
    Set(h->mutable_palm()->mutable_position(), kNaN, 0, 0);
    Set(h->mutable_palm()->mutable_direction(), 0, 0, -1);
    Set(h->mutable_palm_normal(), 0, kInf, 0);
    h->mutable_sphere()->set_radius(kInf);
    Set(h->mutable_sphere()->mutable_center(), 0, 200, 0);
    Vorn::Message::ProfilingStatistics* s = f.mutable_profiling_statistics();
    s->set_mean(kNaN);
    s->set_standard_deviation(kInf);
    s->set_rate(static_cast<float>(id % 7));
  });
  service_->publishEvery(10);
  auto viewer = StartViewer();
  // Every overlay and style that reads the values; front view for the auto zoom.
  Key(id_, "l n t b d c v");
  std::this_thread::sleep_for(500ms);
  service_->setFrameId(int64_t(1) << 31);  // ids far ahead
  Key(id_, "n y i t y v c");
  std::this_thread::sleep_for(500ms);
  service_->setFrameId(5);  // and back
  Key(id_, "y h z a v");
  std::this_thread::sleep_for(500ms);
  ExpectDrawing();
  ExpectEscWithin(*viewer, 2);
}

void Thousand(int64_t id, Frame& f) {
  for (int k = 0; k < 1000; ++k)
    AddFinger(f, k + 1, -200 + 0.4f * k + std::sin(id * 0.1f) * 20, 100 + (k % 40) * 5, (k % 25) * 4 - 50);
}

TEST_F(HandviewFakeServiceFixedPortTest, AThousandPointablesForAFewFrames) {
  service_->setFrameScript(Thousand);
  auto viewer = StartViewer();
  Key(id_, "l");
  service_->publishFrames(15, 30000);
  std::this_thread::sleep_for(800ms);
  ExpectDrawing();
  ExpectEscWithin(*viewer, 2);
}

TEST_F(HandviewFakeServiceFixedPortTest, AThousandPointablesHeldForFiveSeconds) {
  service_->setFrameScript(Thousand);
  auto viewer = StartViewer();
  service_->publishEvery(20);
  std::this_thread::sleep_for(5s);
  Key(id_, "Escape");
  EXPECT_EQ(viewer->Wait(20 * kSlow), 0) << viewer->Output();
}

TEST_F(HandviewFakeServiceFixedPortTest, ServiceRestartKeepsTheLastFrameAndFadesTheTrails) {
  service_->setFrameScript([](int64_t id, Frame& f) { Fingers(id, f); });
  service_->publishEvery(15);
  auto viewer = StartViewer();
  Key(id_, "g");
  // The fingers and their trails are drawn.
  const auto objects = [](const Shot& s) { return s.Count(SceneObject, 0, 0, kWidth, kHeight - 60); };
  ASSERT_TRUE(fixtures::WaitForShot([&](const Shot& s) { return s.Count(kGrid) == 0 && objects(s) > 100; },
                                    10 * kSlow, kWindow)
                  .ok())
      << "no pointables drawn";
  // Paused, the picture stands still with the trails in it; "y" draws them
  // in another style, a change that shows while there are trails.
  Key(id_, "p");
  const Shot paused = StillPicture(1s, 10);
  ASSERT_TRUE(paused.ok()) << "the picture moved while paused";
  Key(id_, "y");
  fixtures::ShotShowing([&](const Shot& s) { return s.Differences(paused) > 100; }, 10 * kSlow, kWindow,
                        "the trails in another style after \"y\"");
  // The first style again, and frames again.
  Key(id_, "y y p");
  // The service goes away: the picture comes to stand still with the last
  // frame's pointables in it.
  const int commandPort = std::stoi(ports_.substr(0, ports_.find(','))),
            eventPort = std::stoi(ports_.substr(ports_.find(',') + 1));
  service_.reset();
  const Shot still = StillPicture(1s, 10);
  ASSERT_TRUE(still.ok()) << "the picture kept changing without a service";
  EXPECT_GT(objects(still), 100) << "the last frame's pointables went";
  // Without frames the viewer still draws: "g" brings the grid back, in a
  // picture drawn after "y" changed the trail style. Once "g" takes the grid
  // away again, the picture is the still one: no trail was left to change.
  Key(id_, "y g");
  fixtures::ShotShowing([](const Shot& s) { return s.Count(kGrid) > 2000; }, 10 * kSlow, kWindow,
                        "the grid after \"g\" once frames stopped");
  Key(id_, "g");
  const Shot otherStyle = fixtures::ShotShowing([](const Shot& s) { return s.Count(kGrid) == 0; }, 10 * kSlow,
                                                kWindow, "the grid gone again after \"g\"");
  EXPECT_EQ(otherStyle.Differences(still), 0) << "the trails did not fade";
  Key(id_, "y y");
  // Back on the same ports: its frames move the fingers again.
  service_ = std::make_unique<fixtures::FakeService>(Value::Object{}, commandPort, eventPort);
  ASSERT_TRUE(service_->ready());
  service_->setFrameScript([](int64_t id, Frame& f) { Fingers(id, f, 120); });
  service_->publishEvery(15);
  fixtures::ShotShowing([&](const Shot& s) { return s.Differences(still) >= 200; }, 15 * kSlow, kWindow,
                        "frames of the restarted service");
  ExpectEscWithin(*viewer, 5);
}

}  // namespace
