// The service host's start as a user meets it: what it serves (recordings
// and bitmap folders of either camera mode, with their objects where the
// ground truth puts them, and the simulated device), how it ends while it
// waits for a device, what it refuses (unusable recordings, a malformed
// command line, ports another program holds, a WebSocket port setting that
// names no port), and what it says when a recording is damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "service/Controller.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/FreePorts.h"
#include "tests/fixtures/ServiceProcess.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/TruthCheck.h"
#include "tools/scenegen/GroundTruth.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using namespace servicetest;
using fixtures::ServiceProcess;
namespace fs = std::filesystem;

// A scene written as a recording (or a bitmap folder) of `frames` frames in
// the normal processing mode (with `ownTrailer`, in the scene's own), with
// its ground truth in `truth` when that is not empty.
bool WriteScene(const std::string& name, CameraMode mode, int frames, const std::string& path, bool bitmaps,
                std::string& error, const std::string& truth = "", bool ownTrailer = false) {
  scenegen::SceneOptions options;
  options.frames = frames;
  options.mode = mode;
  scenegen::Scene scene;
  if (!scenegen::MakeScene(name, options, scene)) {
    error = "no scene " + name;
    return false;
  }
  if (!ownTrailer) scene.trailer = {0x0A, 0x03, 0x00, 0x00, 0x00};  // normal processing mode
  scenegen::SceneRenderer renderer(scene);
  return bitmaps ? scenegen::WriteBitmapFolder(renderer, path, truth, error)
                 : scenegen::WriteDump(renderer, path, truth, error);
}

class ServiceHostStartTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterConfigDefaults();
    LinkInit();
  }

  // True once a frame event of the service holds a hand.
  static bool ServesAHand(ServiceProcess& service, std::string& why) {
    RegisterServiceLinks(service.CommandPort(), service.EventPort(), service.ControllerPort());
    RequestClient client;
    EventClient events;
    Message reply;
    if (!client.Exchange(Authenticate(2234), reply, 60000ms)) {
      why = "the service does not answer\n" + service.Output();
      return false;
    }
    const uint32_t session = reply.response().authenticate_response().session_id();
    Message subscribe = MakeRequest(Request::REQUEST_EVENTS, session);
    subscribe.mutable_request()->mutable_event_request()->add_events("PalmPoints");
    if (!client.Exchange(subscribe, reply) || reply.response().status() != 0) {
      why = "no subscription";
      return false;
    }
    Message event;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (events.NextEvent(400, event, 1000ms) && event.event().frame().hands_size() > 0) return true;
    }
    why = "no frame with a hand\n" + service.Output();
    return false;
  }

  fixtures::TempDir dir_;
};

struct PlaybackCase {
  const char* scene;
  CameraMode mode;
  bool bitmaps;  // a bitmap folder, else a recording
};

// Where frame `n` (from 0) of a recording's bytes begins, npos when it has
// fewer frames. Chunks: tag, uncompressed length, stored length, stored
// bytes.
size_t FrameChunk(const std::string& bytes, int n) {
  int frame = -1;
  for (size_t at = 0; at + 12 <= bytes.size() && bytes.compare(at, 4, "ENDD") != 0;) {
    if (bytes.compare(at, 4, "FRME") == 0 && ++frame == n) return at;
    uint32_t stored = 0;
    std::memcpy(&stored, bytes.data() + at + 8, 4);
    at += 12 + stored;
  }
  return std::string::npos;
}

void PrintTo(const PlaybackCase& c, std::ostream* out) {
  *out << c.scene << (c.mode == CameraMode::VGA ? ", VGA, " : ", HVGA, ") << (c.bitmaps ? "bitmap folder" : "recording");
}

class PlaybackTrackingTest : public ServiceHostStartTest, public testing::WithParamInterface<PlaybackCase> {};

// A scene recorded in either camera mode, as a recording and as a bitmap
// folder, served while the settings name the other camera mode: the frames
// show the scene's objects where its ground truth puts them. A recording's
// frames carry the scene's timestamps, so each is judged against its own
// truth frame; a bitmap folder's are stamped by the clock as they are played
// (every sixth to eighth, at random), so each is judged against every truth
// frame and counts when one of them is shown.
TEST_P(PlaybackTrackingTest, TheServedFramesShowTheScenesObjects) {
  const PlaybackCase& c = GetParam();
  constexpr int kFrames = 60, kSettle = 20, kJudged = 60;
  const std::string path = (dir_ / (c.bitmaps ? "frames" : "scene.bin")).string();
  const std::string truthPath = (dir_ / "scene.truth.jsonl").string();
  std::string error;
  ASSERT_TRUE(WriteScene(c.scene, c.mode, kFrames, path, c.bitmaps, error, truthPath, true)) << error;
  Value header;
  std::vector<scenegen::FrameTruth> truth;
  ASSERT_TRUE(scenegen::ReadTruthFile(truthPath, header, truth, error)) << error;
  std::map<int64_t, const scenegen::FrameTruth*> byTime;
  for (const auto& t : truth) byTime[t.timestamp] = &t;

  fixtures::TempDir work;
  const char* other = c.mode == CameraMode::VGA ? "HVGA" : "VGA";
  fixtures::WriteFile(work.path() / "config.json",
                      std::string("{\"configuration\":{\"camera_mode\":\"") + other + "\"}}");
  ServiceProcess service(SERVICE_PROGRAM, work.path(), path, {"--playback-rate", "100", "--every-frame"});
  RegisterServiceLinks(service.CommandPort(), service.EventPort(), service.ControllerPort());
  RequestClient client;
  EventClient events;
  Message reply;
  ASSERT_TRUE(client.Exchange(Authenticate(2234), reply, 60000ms)) << "the service does not answer\n"
                                                                  << service.Output();
  const uint32_t session = reply.response().authenticate_response().session_id();
  ASSERT_TRUE(client.Exchange(Subscribe(session, {"PalmPoints", "FingerPoints"}), reply));
  ASSERT_EQ(reply.response().status(), 0);

  int judged = 0, shown = 0;
  Message event;
  for (int n = 0; judged < kJudged; ++n) {
    ASSERT_TRUE(events.NextEvent(400, event, 30000ms)) << n << " frames served\n" << service.Output();
    const Vorn::Message::Frame& f = event.event().frame();
    if (c.bitmaps) {
      if (n < kSettle) continue;  // tracks settle
      ++judged;
      shown += std::any_of(truth.begin(), truth.end(),
                           [&](const scenegen::FrameTruth& t) { return HoldsAnObject(t) && ShowsTruth(f, t); });
    } else {
      const auto own = byTime.find(f.timestamp());
      ASSERT_NE(own, byTime.end()) << "a frame not of the recording: " << f.timestamp();
      if (n < kSettle || own->second->frame < 10 || !HoldsAnObject(*own->second)) continue;
      ++judged;
      shown += ShowsTruth(f, *own->second);
    }
  }
  std::cout << "[ figures  ] " << testing::PrintToString(c) << ": " << shown << " of " << judged
            << " frames show the scene\n";
  // A bitmap folder's frames jump 6 to 8 frames of the scene, and the wrap
  // from its last frame to its first further: the smoothing trails a moving
  // hand's fingertips over such steps (46 to 55 of 60 frames in our runs).
  const int least = c.bitmaps ? judged * 2 / 3 : judged * 9 / 10;
  EXPECT_GE(shown, least) << shown << " of " << judged << "\n" << service.Output();
  EXPECT_EQ(service.Output().find("does not hold"), std::string::npos) << service.Output();
}

INSTANTIATE_TEST_SUITE_P(
    ScenesModesAndSources, PlaybackTrackingTest,
    testing::ValuesIn(std::vector<PlaybackCase>{
        {"hand", CameraMode::HVGA, false}, {"hand", CameraMode::HVGA, true},
        {"hand", CameraMode::VGA, false}, {"hand", CameraMode::VGA, true},
        {"tool", CameraMode::HVGA, false}, {"tool", CameraMode::HVGA, true},
        {"tool", CameraMode::VGA, false}, {"tool", CameraMode::VGA, true}}),
    [](const testing::TestParamInfo<PlaybackCase>& info) {
      return std::string(info.param.scene) + (info.param.mode == CameraMode::VGA ? "_VGA_" : "_HVGA_") +
             (info.param.bitmaps ? "bitmaps" : "recording");
    });

TEST_F(ServiceHostStartTest, TheSimulatedDeviceServesItsHandScene) {
  fixtures::TempDir work;
  ServiceProcess service(SERVICE_PROGRAM, work.path(), "", {}, {"VORN_SIMULATED_DEVICE=1"});
  std::string why;
  EXPECT_TRUE(ServesAHand(service, why)) << why;
  EXPECT_TRUE(service.Running());
}

// Without a device (a vendor id no device has) the host waits for one with
// no port open; Ctrl-C and SIGTERM end that wait as they end a running
// service: exit code 0, the user's settings file as it was (no client can
// have changed a setting, since no port is open, and nothing is lost).
TEST_F(ServiceHostStartTest, WaitingForItsDeviceItEndsInOrderOnASignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    fixtures::TempDir work;
    fixtures::WriteFile(work.path() / "config.json", "{\"configuration\":{\"uvcicamera_vid\":0}}");
    const fs::path userFile = work.path() / "data" / "Vornex" / "config.json";
    fs::create_directories(userFile.parent_path());
    const std::string settings = "{\"configuration\":{\"interaction_center_x\":12}}";
    fixtures::WriteFile(userFile, settings);
    ServiceProcess service(SERVICE_PROGRAM, work.path(), "");
    ASSERT_TRUE(service.WaitForOutput("Please make sure your Vorn device is plugged in.", 60000ms))
        << service.Output();
    EXPECT_EQ(fixtures::TakenPorts({service.WebSocketPort(), service.CommandPort(), service.EventPort(),
                                    service.ControllerPort()}),
              "");
    ASSERT_TRUE(service.Signal(signal));
    EXPECT_EQ(service.WaitExit(30000ms), 0) << service.Output();
    EXPECT_EQ(fixtures::ReadFile(userFile), settings);
    EXPECT_EQ(std::distance(fs::directory_iterator(userFile.parent_path()), fs::directory_iterator()), 1)
        << "a file was left beside the settings";
  }
}

TEST_F(ServiceHostStartTest, UnusableRecordingsAreRefusedByNameAndReason) {
  const fs::path d = dir_.path();
  std::string error;
  const std::string good = (d / "good.bin").string();
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 3, good, false, error)) << error;
  // A header whose compressed bytes are damaged.
  std::string bytes = fixtures::ReadFile(good);
  ASSERT_EQ(bytes.substr(0, 4), "HEAD");
  for (size_t i = 12; i < 24; ++i) bytes[i] = char(~bytes[i]);
  fixtures::WriteFile(d / "damaged.bin", bytes);
  fixtures::WriteFile(d / "empty.bin", "");
  fixtures::WriteFile(d / "text.bin", "not a recording at all\n");
  fs::create_directory(d / "folder");
  scenegen::Scene scene;
  ASSERT_TRUE(scenegen::MakeScene("tool", scenegen::SceneOptions(), scene));
  scenegen::SceneRenderer renderer(scene);
  ASSERT_TRUE(scenegen::WriteCalibrationFile(renderer.Rig(), (d / "calib.bin").string(), error)) << error;

  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {(d / "missing.bin").string(), "no such file"},
      {(d / "folder").string(), "calibration file"},
      {(d / "empty.bin").string(), "empty"},
      {(d / "text.bin").string(), "not a recording"},
      {(d / "damaged.bin").string(), "header is damaged"},
      {(d / "calib.bin").string(), "a calibration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fixtures::TempDir work;
    ServiceProcess service(SERVICE_PROGRAM, work.path(), c.path);
    EXPECT_EQ(service.WaitExit(20000ms), 2);
    const std::string out = service.Output();
    EXPECT_NE(out.find("\"" + c.path + "\""), std::string::npos) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
  }
}

TEST_F(ServiceHostStartTest, TheCommandLineIsCheckedAndHelpIsAnswered) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "usage: vornservice"},
      {{"--playback-rate", "5x"}, 2, "--playback-rate"},
      {{"--playback-rate", "0"}, 2, "--playback-rate"},
      {{"--playback-rate", "101"}, 2, "--playback-rate"},
      {{"--bogus"}, 2, "usage: vornservice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    fixtures::TempDir work;
    ServiceProcess service(SERVICE_PROGRAM, work.path(), "", c.arguments);
    EXPECT_EQ(service.WaitExit(20000ms), c.status);
    EXPECT_NE(service.Output().find(c.says), std::string::npos) << service.Output();
  }
}

TEST_F(ServiceHostStartTest, PortsHeldByAnotherProgramEndTheServiceWithTheirNames) {
  const std::string recording = (dir_ / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 5, recording, false, error)) << error;
  const std::vector<int> ports = fixtures::FreePorts(4);
  fixtures::HeldPort command(ports[1]), events(ports[2]);
  ASSERT_TRUE(command.ok() && events.ok());
  fixtures::TempDir work;
  ServiceProcess service(SERVICE_PROGRAM, work.path(), recording, {}, {}, ports);
  EXPECT_EQ(service.WaitExit(30000ms), 1);
  const std::string out = service.Output();
  EXPECT_NE(out.find("port " + std::to_string(ports[1]) + " (\"CommandLink\")"), std::string::npos) << out;
  EXPECT_NE(out.find("port " + std::to_string(ports[2]) + " (\"EventLink\")"), std::string::npos) << out;
}

TEST_F(ServiceHostStartTest, EachHeldPortEndsTheServiceWithALineNamingItAndItsUse) {
  const std::string recording = (dir_ / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 5, recording, false, error)) << error;
  // Ports in the order of --ports: WebSocket, requests, events, commands.
  const struct Case {
    int held;
    const char* use;
  } cases[] = {{0, "(WebSocket)"}, {1, "(\"CommandLink\")"}, {2, "(\"EventLink\")"}, {3, "(\"ControllerLink\")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    const std::vector<int> ports = fixtures::FreePorts(4);
    ASSERT_EQ(ports.size(), 4u);
    fixtures::HeldPort held(ports[c.held]);
    ASSERT_TRUE(held.ok());
    fixtures::TempDir work;
    ServiceProcess service(SERVICE_PROGRAM, work.path(), recording, {}, {}, ports);
    EXPECT_EQ(service.WaitExit(30000ms), 1);
    const std::string out = service.Output();
    const std::string line = "vornservice: Cannot serve clients: port " + std::to_string(ports[c.held]) + " " +
                             c.use + " cannot be opened.\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // The log says the WebSocket serves only once its port is open.
    if (c.held == 0) {
      EXPECT_EQ(out.find("WebSocket server on port"), std::string::npos) << out;
    }
  }
}

// Without --ports the WebSocket port is the setting "websockets_port" of
// config.json, and the links use 6438 to 6440. A value that names no port
// ends the service as a held port does, with a line naming the setting and
// the value as the file wrote it. This checks the line's words, not that it
// comes out whole while the log thread writes: the service writes it through
// the console writer, and that a log line cannot cut into a line written
// there is checked by
// LoggingFixture.ConsoleLogLinesAndTheProgramsOwnLinesNeverCutIntoEachOther,
// which writes 500 log lines while another thread writes lines of its own.
class ServiceHostStartFixedPortTest : public ServiceHostStartTest {};

TEST_F(ServiceHostStartFixedPortTest, AWebSocketPortSettingThatNamesNoPortEndsTheServiceNamingIt) {
  const std::string recording = (dir_ / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 5, recording, false, error)) << error;
  // 4294973733 is 2^32 + 6437: read as a 32-bit integer it would be 6437.
  for (const char* value : {"70000", "65536", "0", "-1", "6437.5", "4294973733", "\"web\"", "true", "null"}) {
    SCOPED_TRACE(value);
    fixtures::TempDir work;
    fixtures::WriteFile(work / "config.json",
                        std::string("{\"configuration\": {\"websockets_port\": ") + value + "}}\n");
    ServiceProcess service(SERVICE_PROGRAM, work.path(), recording, {}, {}, {}, /*standardPorts=*/true);
    // A service that serves on regardless ends the table at its first row.
    ASSERT_EQ(service.WaitExit(30000ms), 1) << service.Output();
    const std::string out = service.Output();
    const std::string line = std::string("vornservice: Cannot serve clients: the setting \"websockets_port\" is ") +
                             value + ", not a port number from 1 to 65535";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("WebSocket server on port"), std::string::npos) << out;
  }
}

TEST_F(ServiceHostStartTest, ADamagedFrameEndsPlaybackWithALineNamingFileAndFrame) {
  const std::string recording = (dir_ / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 8, recording, false, error)) << error;
  // The stored bytes of frame 5 lose their compression header.
  std::string bytes = fixtures::ReadFile(recording);
  const size_t at = FrameChunk(bytes, 5);
  ASSERT_NE(at, std::string::npos);
  for (size_t i = at + 12; i < at + 16; ++i) bytes[i] = char(~bytes[i]);
  fixtures::WriteFile(recording, bytes);
  fixtures::TempDir work;
  ServiceProcess service(SERVICE_PROGRAM, work.path(), recording);
  const std::string line = "dump file " + recording + ": frame 5 cannot be read; playback ends.";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (service.Output().find(line) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(service.Output().find(line), std::string::npos) << service.Output();
  EXPECT_TRUE(service.Running());  // playback ends, the service goes on
}

// A recording cut off inside frame 5 plays its first five frames, looping;
// the line that says so comes once in the run: not once for each time the
// host opens the file (its check, its camera, its calibration), nor at each
// loop, nor when a camera-mode change opens it again.
TEST_F(ServiceHostStartTest, ACutOffRecordingIsNamedOnceInTheRun) {
  const std::string recording = (dir_ / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 8, recording, false, error)) << error;
  // The file ends two bytes into frame 5's lengths.
  const std::string bytes = fixtures::ReadFile(recording);
  const size_t at = FrameChunk(bytes, 5);
  ASSERT_NE(at, std::string::npos);
  fixtures::WriteFile(recording, bytes.substr(0, at + 6));
  fixtures::TempDir work;
  ServiceProcess service(SERVICE_PROGRAM, work.path(), recording);
  RegisterServiceLinks(service.CommandPort(), service.EventPort(), service.ControllerPort());
  EventClient events;
  // Three loops of the recording (its timestamps start over), a camera-mode
  // change (the new camera's frames are counted from the start again), and
  // three loops more.
  Message event;
  int64_t lastId = -1;
  auto loops = [&](int count) {
    int64_t last = -1;
    for (int seen = 0; seen < count;) {
      if (!events.NextEvent(400, event, 30000ms)) return false;
      const int64_t timestamp = event.event().frame().timestamp();
      seen += last >= 0 && timestamp < last;
      last = timestamp;
      lastId = event.event().frame().id();
    }
    return true;
  };
  ASSERT_TRUE(loops(3)) << service.Output();
  ASSERT_TRUE(SendControllerCommand(0, "vga"));
  bool restarted = false;
  while (!restarted) {
    ASSERT_TRUE(events.NextEvent(400, event, 30000ms)) << service.Output();
    restarted = event.event().frame().id() <= lastId;
    lastId = event.event().frame().id();
  }
  ASSERT_TRUE(loops(3)) << service.Output();
  const std::string out = service.Output();
  const std::string line = "dump file is cut off or damaged after frame 5; the frames before it play.";
  const size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_TRUE(service.Running());
}

TEST_F(ServiceHostStartTest, ThePlaybackRateHoldsAfterACameraModeChange) {
  const std::string recording = (dir_ / "scene.bin").string();
  std::string error;
  ASSERT_TRUE(WriteScene("tool", CameraMode::HVGA, 20, recording, false, error)) << error;
  fixtures::TempDir work;
  ServiceProcess service(SERVICE_PROGRAM, work.path(), recording, {"--playback-rate", "10"});
  RegisterServiceLinks(service.CommandPort(), service.EventPort(), service.ControllerPort());
  EventClient events;
  Message event;
  ASSERT_TRUE(events.NextEvent(400, event, 60000ms)) << service.Output();
  int64_t last = event.event().frame().id();
  // Command 0 "vga": a new camera is made for the new mode.
  ASSERT_TRUE(SendControllerCommand(0, "vga"));
  // Frames of the old camera can still be on their way; the new camera's
  // processing counts its frames from the start again.
  bool restarted = false;
  for (int i = 0; i < 100 && !restarted; ++i) {
    ASSERT_TRUE(events.NextEvent(400, event, 30000ms)) << service.Output();
    restarted = event.event().frame().id() <= last;
    last = event.event().frame().id();
  }
  ASSERT_TRUE(restarted) << service.Output();
  // Once the new camera's frames flow, they come about ten a second, not at
  // the playback camera's own 30.
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  while (std::chrono::steady_clock::now() - start < 3s) frames += events.NextEvent(400, event, 200ms);
  EXPECT_GE(frames, 10) << service.Output();
  EXPECT_LE(frames, 50) << "the playback rate was lost";
}

}  // namespace
