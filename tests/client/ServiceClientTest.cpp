// The client library and the example program against the real service host
// serving a generated recording on free ports. Built when the host program
// is part of the build.
#if defined(SERVICE_PROGRAM)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "ClientTestSupport.h"
#include "tests/fixtures/ExampleBuild.h"
#include "RecordingListener.h"
#include "Vorn/Vorn.h"
#include "client/Hooks.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/ServiceProcess.h"
#include "tools/scenegen/GroundTruth.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clienttest::RecordingListener;
using clienttest::ThreadCount;
using clienttest::ThreadCountOnceAtMost;
using Clock = std::chrono::steady_clock;
using fixtures::ServiceProcess;

struct ExampleFrame {
  int64_t id = 0;
  int64_t timestamp = 0;
  struct Item {
    int id = 0;
    int hand = 0;
    scenegen::Vec3 at = scenegen::Vec3::Zero();
  };
  std::vector<Item> hands, fingers, tools;
};

class ServiceClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir();
    recording_ = (dir_->path() / "scene.bin").string();
    std::string error;
    ASSERT_TRUE(fixtures::WriteServiceRecording(recording_, error)) << error;
    Value header;
    ASSERT_TRUE(scenegen::ReadTruthFile(scenegen::DefaultTruthPath(recording_), header, truth_, error))
        << error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(recording_.empty());
    work_ = std::make_unique<fixtures::TempDir>();
    StartService();
    // A client whose first request finds no answer within its time-out
    // tries again only after 600 frame events: the controllers are made
    // once the service answers requests (from its second frame on).
    ASSERT_TRUE(service_->WaitForOutput("Processing initialized", 60000ms)) << service_->Output();
  }
  // Starts the service on `ports` (free ones when empty); the library's
  // links connect to it from now on. It processes every frame of the
  // recording however busy the machine is, so that what it tracks is the
  // same on any machine.
  void StartService(const std::vector<int>& ports = {}) {
    service_ = std::make_unique<ServiceProcess>(SERVICE_PROGRAM, work_->path(), recording_,
                                                std::vector<std::string>{"--playback-rate", "100", "--every-frame"},
                                                std::vector<std::string>{}, ports);
    Vorn::SetServicePorts(service_->CommandPort(), service_->EventPort());
  }
  void TearDown() override {
    Vorn::SetServicePorts(0, 0);
    service_.reset();
  }
  // The example program's environment names the service's ports.
  std::string PortsVariable() const {
    return "VORN_SERVICE_PORTS=" + std::to_string(service_->CommandPort()) + "," +
           std::to_string(service_->EventPort()) + " ";
  }

  const scenegen::FrameTruth* TruthAt(int64_t timestamp) const {
    for (const scenegen::FrameTruth& t : truth_)
      if (t.timestamp == timestamp) return &t;
    return nullptr;
  }

  // True when the frame holds every visible hand (palm within 70 mm) and
  // every visible finger and tool tip (within 10 mm) of the truth.
  static bool Matches(const scenegen::FrameTruth& t, const ExampleFrame& f) {
    auto near = [](const std::vector<ExampleFrame::Item>& items, const scenegen::Vec3& p, double limit) {
      for (const ExampleFrame::Item& i : items)
        if ((i.at - p).norm() < limit) return true;
      return false;
    };
    size_t hands = 0;
    for (const auto& h : t.hands) {
      if (!h.visible) continue;
      ++hands;
      if (!near(f.hands, h.palmPosition, 70.0)) return false;
      for (const auto& finger : h.fingers)
        if (!near(f.fingers, finger.tip, 10.0)) return false;
    }
    for (const auto& tool : t.tools)
      if (tool.visible && !near(f.tools, tool.pointable.tip, 10.0)) return false;
    return f.hands.size() == hands;
  }

  static fixtures::TempDir* dir_;
  static std::string recording_;
  static std::vector<scenegen::FrameTruth> truth_;
  std::unique_ptr<fixtures::TempDir> work_;
  std::unique_ptr<ServiceProcess> service_;
};

fixtures::TempDir* ServiceClientTest::dir_ = nullptr;
std::string ServiceClientTest::recording_;
std::vector<scenegen::FrameTruth> ServiceClientTest::truth_;

TEST_F(ServiceClientTest, ControllersShareALinkAndEndTheirThreadsPromptly) {
  RecordingListener first, second;
  int threadsWhileRunning = 0;
  double teardownMs = 0;
  {
    auto a = std::make_unique<Vorn::Controller>(first);
    auto b = std::make_unique<Vorn::Controller>(second);
    ASSERT_TRUE(first.waitFor("connect", 1, 30000)) << "the service does not answer\n" << service_->Output();
    ASSERT_TRUE(second.waitFor("connect", 1, 5000));
    ASSERT_TRUE(first.waitForFrames(20, 10000));
    ASSERT_TRUE(second.waitForFrames(20, 10000));
    EXPECT_NE(Vorn::SessionIdOf("localhost"), 0u);
    const std::vector<int64_t> ids = first.frameIds();
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
    threadsWhileRunning = ThreadCount();
    const auto start = Clock::now();
    a.reset();  // the link stays for b
    EXPECT_EQ(first.log().back(), "remove");
    EXPECT_EQ(second.count("remove"), 0);
    const size_t seen = second.frameIds().size();
    EXPECT_TRUE(second.waitForFrames(seen + 5, 5000));
    const double keptMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_LT(keptMs, 1000);
    const auto last = Clock::now();
    b.reset();
    teardownMs = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
  }
  EXPECT_LT(teardownMs, 1000);
  // Command worker, event, dispatch and heartbeat threads are gone.
  EXPECT_EQ(ThreadCountOnceAtMost(threadsWhileRunning - 4), threadsWhileRunning - 4);
}

// Reads the example's output: callback lines and the frames it printed.
std::vector<std::string> ParseExample(const std::string& output, std::vector<ExampleFrame>& frames) {
  std::vector<std::string> callbacks;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "onFrame") {
      ExampleFrame f;
      words >> f.id >> f.timestamp;
      frames.push_back(f);
      callbacks.push_back(word);
    } else if ((word == "hand" || word == "finger" || word == "tool") && !frames.empty()) {
      ExampleFrame::Item item;
      std::string label;
      if (word == "hand") {
        words >> item.id >> item.at.x() >> item.at.y() >> item.at.z();
        frames.back().hands.push_back(item);
      } else {
        words >> item.id >> label >> item.hand >> item.at.x() >> item.at.y() >> item.at.z();
        (word == "finger" ? frames.back().fingers : frames.back().tools).push_back(item);
      }
    } else if (!word.empty()) {
      callbacks.push_back(word);
    }
  }
  return callbacks;
}

TEST_F(ServiceClientTest, ExampleProgramSeesTheRecordingsHandsAndFingers) {
  const fixtures::ExampleBuild& example = fixtures::BuiltExample("client");
  ASSERT_TRUE(example.ok) << example.log;
  const fixtures::Outcome run =
      fixtures::RunCommand(PortsVariable() + fixtures::Quote(example.folder / "vorn_example") + " localhost 150 60");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<ExampleFrame> frames;
  const std::vector<std::string> callbacks = ParseExample(run.output, frames);
  ASSERT_GE(callbacks.size(), 4u);
  EXPECT_EQ(callbacks[0], "onInit");
  EXPECT_EQ(callbacks[1], "onConnect");
  EXPECT_EQ(callbacks[callbacks.size() - 2], "onRemove");
  EXPECT_EQ(callbacks.back(), "done");
  ASSERT_GE(frames.size(), 150u);
  int judged = 0, complete = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(frames[i].id, frames[i - 1].id);
    }
    const scenegen::FrameTruth* t = TruthAt(frames[i].timestamp);
    ASSERT_NE(t, nullptr) << frames[i].timestamp;
    if (i < 30 || t->frame < 10) continue;  // tracks settle
    ++judged;
    complete += Matches(*t, frames[i]);
  }
  EXPECT_GT(judged, 60);
  EXPECT_GE(complete, judged * 9 / 10) << complete << " of " << judged;
}

TEST_F(ServiceClientTest, ASavedSettingReachesAnotherClient) {
  RecordingListener first, second;
  Vorn::ControllerInternal a("localhost", first);
  Vorn::ControllerInternal b("127.0.0.1", second);  // another link, another session
  ASSERT_TRUE(first.waitFor("connect", 1, 30000)) << "the service does not answer\n" << service_->Output();
  ASSERT_TRUE(second.waitFor("connect", 1, 5000));
  EXPECT_NE(Vorn::SessionIdOf("localhost"), Vorn::SessionIdOf("127.0.0.1"));
  Vorn::Config mine = a.config();
  const Vorn::Config theirs = b.config();
  ASSERT_EQ(theirs.get("interaction_center_y").toInt(), 200);
  ASSERT_TRUE(mine.set("interaction_center_y", Value(321)));
  ASSERT_TRUE(mine.save());
  const auto start = Clock::now();
  while (theirs.get("interaction_center_y").toInt() != 321 && Clock::now() - start < 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(theirs.get("interaction_center_y").toInt(), 321);
  EXPECT_EQ(mine.get("interaction_center_y").toInt(), 321);
}

// A listener whose onConnect takes `connectMs` (a program that sets itself
// up when the service comes); "connect" is recorded once that is done.
class SlowConnectListener : public RecordingListener {
 public:
  explicit SlowConnectListener(int connectMs) : connectMs_(connectMs) {}
  void onConnect(const Vorn::Controller& controller) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(connectMs_));
    RecordingListener::onConnect(controller);
  }

 private:
  int connectMs_;
};

// A listener that takes longer over onConnect than the session's 500 ms
// watchdog keeps one session for as long as the service sends: it hears
// onConnect once per session made, onDisconnect only when the service fell
// silent, and frames soon after each onConnect.
class SlowListenerTest : public ServiceClientTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(recording_.empty());
    work_ = std::make_unique<fixtures::TempDir>();
  }

  // Frames keep coming for `span` on the session held now, and the
  // listener hears of no other session. A failure shows when each callback
  // and each long gap between frames came, from the test's start.
  void ExpectSteadyFrames(RecordingListener& listener, std::chrono::milliseconds span) {
    const uint32_t session = Vorn::SessionIdOf("localhost");
    EXPECT_NE(session, 0u);
    const size_t frames = listener.frameIds().size();
    const std::vector<std::string> log = listener.log();
    const auto began = Clock::now();
    std::this_thread::sleep_for(span);
    const auto when = [&] {
      return "(this span began at " + std::to_string(std::chrono::duration<double>(began - start_).count()) +
             " s) " + listener.timeline(start_);
    };
    // The service sends 100 frames a second; a slow machine passes fewer on.
    EXPECT_GE(listener.frameIds().size(), frames + 10) << when();
    EXPECT_EQ(listener.log(), log) << when();
    EXPECT_EQ(Vorn::SessionIdOf("localhost"), session) << when();
  }

  const Clock::time_point start_ = Clock::now();
};

TEST_F(SlowListenerTest, ASlowOnConnectStartedBeforeTheServiceKeepsItsSession) {
  const std::vector<int> ports = fixtures::FreePorts(4);
  Vorn::SetServicePorts(ports[1], ports[2]);
  SlowConnectListener listener(600);
  Vorn::Controller controller(listener);
  // The first subscription finds nobody and gives up after the request
  // time-out (2 s); the session is then made on the first frame event.
  std::this_thread::sleep_for(2500ms);
  StartService(ports);
  ASSERT_TRUE(listener.waitFor("connect", 1, 60000)) << "the service does not answer\n" << service_->Output();
  EXPECT_TRUE(listener.waitForFrames(1, 3000)) << "no frame within 3 s of onConnect";
  ExpectSteadyFrames(listener, 3000ms);
  EXPECT_EQ(listener.log(), (std::vector<std::string>{"init", "connect"}));
}

TEST_F(SlowListenerTest, ASlowOnConnectAfterAPauseOfTheServiceMakesOneNewSession) {
  StartService();
  ASSERT_TRUE(service_->WaitForOutput("Processing initialized", 60000ms)) << service_->Output();
  SlowConnectListener listener(600);
  Vorn::Controller controller(listener);
  ASSERT_TRUE(listener.waitFor("connect", 1, 30000)) << "the service does not answer\n" << service_->Output();
  ASSERT_TRUE(listener.waitForFrames(5, 10000));
  const uint32_t first = Vorn::SessionIdOf("localhost");

  // A second without events: the watchdog drops the session.
  ASSERT_TRUE(service_->Signal(SIGSTOP));
  std::this_thread::sleep_for(1000ms);
  const size_t frames = listener.frameIds().size();
  ASSERT_TRUE(service_->Signal(SIGCONT));
  EXPECT_TRUE(listener.waitForFrames(frames + 1, 3000)) << "no frame within 3 s of the resume";
  ExpectSteadyFrames(listener, 3000ms);
  EXPECT_EQ(listener.log(), (std::vector<std::string>{"init", "connect", "disconnect", "connect"}));
  EXPECT_NE(Vorn::SessionIdOf("localhost"), first);
}

}  // namespace

#endif  // SERVICE_PROGRAM
