// CPU the tracking service spends per frame, against the work a frame needs.
//
// The service runs on a generated hand recording held decoded in memory by a
// benchmark camera, which a pacing thread feeds at 30 and then at 100 frames
// per second, with one link client (subscribed to hands and pointables) and
// one WebSocket client reading every frame. For each rate it prints the
// process's CPU time per frame (the clients' own threads taken out, the link
// client's messaging I/O thread among them; the pacing thread, which stands
// for the camera's transfer thread, left in), the frames without a frame
// event at the link client (dropped), and the frames the WebSocket client
// read. The per-frame work of the same frames is then measured on this thread
// alone: edge extraction and reconstruction (as bench_stereo_processing runs
// them) plus tracking (as bench_tracker does), CPU time per frame. It is
// measured once with the frames back to back, which the target is taken from,
// and once per rate with this thread sleeping between frames as the service's
// threads do; that separates what the service adds from what the frames'
// spacing costs the same work. Last, the CPU of the service while no frame
// comes (a service waiting for its device) and while processing is paused, in
// percent of one core. The service runs with its default settings (frame
// profiling included).
//
//   bench_service_cpu [--frames N] [--idle-seconds S] [--rate FPS]... [--threads]
//
// --rate runs only the rates given (each may be repeated); --threads prints
// each thread's CPU and context switches by name and id (threads the service
// names: "processing", "pipeline", "websocket", "log"; the messaging
// library's own start with "ZMQbg").
//
// The last line gives what a thread's wake and a system call cost on this
// machine, which the overhead above is made of.
//
// Targets: CPU per frame at most 1.3 x the work plus 0.1 ms; waiting and
// paused at most 0.5 % of a core; no frame dropped.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchService.h"
#include "bench/support/SceneProcessing.h"
#include "capture/CameraFactory.h"
#include "capture/recording/DumpReader.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/LinkCipher.h"
#include "runtime/LinkStreams.h"
#include "runtime/Logging.h"
#include "runtime/SystemUtilities.h"
#include "service/Controller.h"
#include "tests/fixtures/WebSocketClient.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"
#include "tracking/hands/HandTracker.h"

namespace {

using Clock = std::chrono::steady_clock;
using fixtures::WebSocketClient;
using Vorn::Message::Message;

constexpr const char* kScene = "hand";
constexpr int kSceneFrames = 60;

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process by thread id, from the
// scheduler's own accounting (user and system time, nanoseconds).
std::map<int, double> ThreadTimes() {
  std::map<int, double> times;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0.0;
    if (in >> ns) times[std::atoi(entry.path().filename().c_str())] = ns * 1e-9;
  }
  return times;
}

// Context switches (voluntary and forced) of every thread of the process by
// thread id: each voluntary one is a sleep that a wake ended.
std::map<int, long> ThreadSwitches() {
  std::map<int, long> switches;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "status");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
    switches[std::atoi(entry.path().filename().c_str())] = total;
  }
  return switches;
}

// What waiting costs on this machine, to judge the figures by: the CPU of
// one wake of a sleeping thread (a frame-paced sleep, a hand-off to a
// waiting thread and its answer: three wakes a round), and of one trivial
// system call. On a virtual machine both can be many times their cost on
// bare hardware.
void MeasureWaitCosts(int rate, double& wakeUs, double& syscallUs) {
  std::mutex m;
  std::condition_variable cv;
  int asked = 0, answered = 0;
  constexpr int kRounds = 300;
  std::atomic<double> workerCpu{0.0};
  std::thread worker([&] {
    const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 1; i <= kRounds; ++i) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return asked >= i; });
      answered = i;
      lock.unlock();
      cv.notify_all();
    }
    workerCpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  });
  const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 1; i <= kRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 / rate));
    {
      std::lock_guard<std::mutex> lock(m);
      asked = i;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return answered >= i; });
  }
  const double own = Seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  worker.join();
  wakeUs = (own + workerCpu.load()) * 1e6 / (3.0 * kRounds);
  constexpr int kCalls = 100000;
  const double before = Seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kCalls; ++i) syscall(SYS_getpid);
  syscallUs = (Seconds(CLOCK_THREAD_CPUTIME_ID) - before) * 1e6 / kCalls;
}

// A thread's name as the system keeps it.
std::string ThreadName(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Each thread's CPU since `before`, in milliseconds per `per` (frames or
// seconds), and its context switches per `per` since `switchesBefore`, by
// name and thread id in order of creation: this thread first, the two
// clients last.
void PrintThreadTimes(const std::string& what, const std::map<int, double>& before,
                      const std::map<int, long>& switchesBefore, double per) {
  std::printf("  %s (context switches), by thread:", what.c_str());
  const std::map<int, long> switches = ThreadSwitches();
  for (const auto& [tid, seconds] : ThreadTimes()) {
    const auto was = before.find(tid);
    const auto n = switches.find(tid);
    const auto m = switchesBefore.find(tid);
    const long count = (n == switches.end() ? 0 : n->second) - (m == switchesBefore.end() ? 0 : m->second);
    std::printf(" %s/%d %.3f (%.2f)", ThreadName(tid).c_str(), tid,
                (seconds - (was == before.end() ? 0.0 : was->second)) * 1000.0 / per, double(count) / per);
  }
  std::printf("\n");
}

// The link client's event socket on a messaging context of its own, as a
// client in another process has it: the context's I/O threads then do the
// client's receiving, and are left out of the service's CPU with the
// client's reading thread (on the service's context, one I/O thread would do
// both ends of the connection).
class EventReader {
 public:
  explicit EventReader(const std::string& address) {
    std::set<int> before;
    for (const auto& entry : ThreadTimes()) before.insert(entry.first);
    context_ = zmq_ctx_new();
    zmq_ctx_set(context_, ZMQ_IO_THREADS, 1);
    socket_ = zmq_socket(context_, ZMQ_SUB);
    const int timeoutMs = 100, linger = 0;
    zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    ok_ = zmq_connect(socket_, address.c_str()) == 0;
    // The context starts its threads with its first socket.
    for (const auto& entry : ThreadTimes())
      if (before.count(entry.first) == 0) threads_.push_back(entry.first);
    cipher_.SetKey(LinkTable::Instance().KeyMaterial());
  }
  ~EventReader() {
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  bool Ok() const { return ok_; }
  // The context's threads, by thread id.
  const std::vector<int>& Threads() const { return threads_; }

  // Reads one link message (every part deciphered on its own) and parses
  // it; false after the time-out or for a message that does not parse.
  bool Read(Message& message) {
    bytes_.clear();
    for (int more = 1; more != 0;) {
      zmq_msg_t part;
      zmq_msg_init(&part);
      if (zmq_msg_recv(&part, socket_, 0) < 0) {
        zmq_msg_close(&part);
        return false;
      }
      const size_t at = bytes_.size(), size = zmq_msg_size(&part);
      bytes_.resize(at + size);
      if (LinkTable::Instance().EncryptionOn()) {
        cipher_.Decipher(zmq_msg_data(&part), bytes_.data() + at, size);
      } else {
        std::memcpy(bytes_.data() + at, zmq_msg_data(&part), size);
      }
      more = zmq_msg_more(&part);
      zmq_msg_close(&part);
    }
    return message.ParseFromArray(bytes_.data(), int(bytes_.size()));
  }

 private:
  void* context_ = nullptr;
  void* socket_ = nullptr;
  bool ok_ = false;
  std::vector<int> threads_;
  std::vector<uint8_t> bytes_;
  LinkCipher cipher_;
};

double ThreadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0.0;
  return Seconds(clock);
}

// A TCP port nobody listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The work of `frames` frames of the scene in the order the service got
// them: CPU milliseconds per frame of processing plus tracking, mean and
// median. With a rate, this thread sleeps until the next frame is due, as the
// service's threads do between frames; a virtual machine's host may then run
// other work on the core, and the frame finds its data and code out of the
// caches. Without one the frames follow each other, as the per-frame work
// targets measure it.
void MeasureWork(const scenegen::SceneRenderer& renderer, const std::vector<std::unique_ptr<FastImage[]>>& images,
                 int frames, int rate, double& mean, double& median) {
  SceneProcessing processing(renderer.Rig());
  auto tracker = std::make_unique<HandTracker>();
  TrackerSettings settings;
  tracker->OverrideSettings(&settings);
  std::vector<double> ms;
  const int warmUp = int(images.size());
  const auto period = std::chrono::nanoseconds(rate > 0 ? 1000000000 / rate : 0);
  Clock::time_point due;
  for (int f = 0; f < warmUp + frames; ++f) {
    const FastImage* pair = images[size_t(f) % images.size()].get();
    if (rate > 0 && f >= warmUp) {
      if (f == warmUp) due = Clock::now();
      std::this_thread::sleep_until(due += period);
    }
    const double t0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    if (processing.Process(pair[0], pair[1]))
      tracker->ProcessFrame(*processing.cloud, 1000000 + int64_t(f) * 10000);
    const double t1 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    if (f >= warmUp) ms.push_back((t1 - t0) * 1000.0);
  }
  double sum = 0.0;
  for (double m : ms) sum += m;
  mean = ms.empty() ? 0.0 : sum / double(ms.size());
  median = Median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 600;
  double idleSeconds = 5.0;
  bool perThread = false;
  std::vector<int> rates;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0) perThread = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(10, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::max(0.5, std::atof(argv[++i]));
    if (std::strcmp(argv[i], "--rate") == 0) rates.push_back(std::clamp(std::atoi(argv[++i]), 1, 1000));
  }
  if (rates.empty()) rates = {30, 100};
  SilenceMessageLog();
  // This thread paces the frames, as a camera's transfer thread would; the
  // processing thread keeps the process's name.
  NameThisThread("pacing");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorn_bench_service_cpu";
  std::filesystem::create_directories(dir);
  const std::string recording = (dir / "hand.bin").string();
  if (!bench::WriteSceneRecording(kScene, kSceneFrames, recording)) return 1;

  const int webSocketPort = FreePort();
  auto* camera = bench::PrepareServiceOnRecording(
      recording, {{"websockets_enabled", Value(true)}, {"websockets_port", Value(webSocketPort)}});
  const ImageGeometry g = GetImageGeometry();

  struct RateResult {
    int rate = 0, delivered = 0, dropped = 0, webSocketTexts = 0;
    std::string droppedFrames;  // the first few dropped, by index
    double cpuMsPerFrame = 0.0, seconds = 0.0;
    double pacedWorkMs = 0.0;  // the work of a frame when frames come at this rate
  };
  std::vector<RateResult> results;
  double waitingPercent = 0.0, pausedPercent = 0.0;
  bool ok = true;
  {
    Controller controller;
    std::thread runner([&] {
      NameThisThread("controller");
      controller.Run();
    });
    // The links' ports are chosen when the service binds them.
    for (int i = 0; i < 2000; ++i) {
      LinkDefinition command, events;
      if (LinkTable::Instance().Definition("CommandLink", command) && command.port != 0 &&
          LinkTable::Instance().Definition("EventLink", events) && events.port != 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LinkHandle req = LinkOpen("CommandLink", kLinkReq);
    auto requests = std::make_unique<LinkStreams>();
    requests->input = std::make_unique<LinkEndpointCopyInputStream>(req, false);
    requests->output = std::make_unique<LinkEndpointCopyOutputStream>(req);
    // The event reader blocks for up to 100 ms per read.
    LinkDefinition eventLink;
    LinkTable::Instance().Definition("EventLink", eventLink);
    EventReader events(eventLink.connectAddress);

    std::mutex lock;
    std::set<int64_t> seen;  // timestamps of the frame events read
    int64_t timestamp = 1000;
    int n = 0;
    auto deliver = [&] {
      timestamp += 10000;
      camera->Deliver(n++, timestamp);
    };
    // Frames until requests are answered, then authenticate and subscribe.
    Message request, reply;
    request.set_type(Message::MESSAGE_REQUEST);
    request.mutable_request()->set_type(Vorn::Message::Request::REQUEST_AUTHENTICATE);
    request.mutable_request()->mutable_authenticate_request()->set_version(2234);
    std::atomic<bool> warming{true};
    std::thread warmer([&] {
      while (warming || controller.GetPipeline()->Initialised() != 1) {
        deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const bool authenticated = bench::Exchange(*requests, request, reply);
    if (authenticated) {
      const uint32_t session = reply.response().authenticate_response().session_id();
      request.mutable_request()->clear_authenticate_request();
      request.mutable_request()->set_type(Vorn::Message::Request::REQUEST_EVENTS);
      request.mutable_request()->set_session_id(session);
      request.mutable_request()->mutable_event_request()->add_events("PalmPoints");
      request.mutable_request()->mutable_event_request()->add_events("FingerPoints");
      request.mutable_request()->mutable_event_request()->set_subscribe(true);
      bench::Exchange(*requests, request, reply);
    }
    WebSocketClient webSocket;
    const bool connected = webSocket.Connect(webSocketPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    warming = false;
    warmer.join();
    if (!authenticated || !connected || !events.Ok()) {
      std::fprintf(stderr, "%s\n",
                   !authenticated ? "no answer to the authentication"
                   : !connected   ? "no WebSocket connection"
                                  : "the event socket did not connect");
      ok = false;
    }

    // The two clients, each reading on its own thread with blocking reads.
    std::atomic<bool> done{false};
    std::atomic<int> texts{0};
    // The link client keeps its session alive as a client does (a session
    // silent for kSessionTimeout frames ends, and its subscriptions with it).
    Message keepAlive;
    keepAlive.set_type(Message::MESSAGE_REQUEST);
    keepAlive.mutable_request()->set_type(Vorn::Message::Request::REQUEST_KEEP_ALIVE);
    keepAlive.mutable_request()->set_session_id(request.request().session_id());
    std::thread linkReader([&] {
      NameThisThread("link client");
      Message event, answer;
      for (int read = 1; !done;) {
        if (!events.Read(event)) continue;
        if (read++ % 300 == 0) bench::Exchange(*requests, keepAlive, answer);
        if (!event.has_event() || !event.event().has_frame()) continue;
        std::lock_guard<std::mutex> l(lock);
        seen.insert(event.event().frame().timestamp());
      }
    });
    std::thread webSocketReader([&] {
      NameThisThread("ws client");
      std::string text;
      while (!done) {
        const WebSocketClient::Result r = webSocket.Read(text, 100);
        if (r == WebSocketClient::Result::Text) {
          ++texts;
        } else if (r == WebSocketClient::Result::Closed) {
          break;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Service CPU seconds so far: the process less the clients' threads.
    auto serviceCpu = [&] {
      double clients = ThreadCpuSeconds(linkReader) + ThreadCpuSeconds(webSocketReader);
      const std::map<int, double> threads = ThreadTimes();
      for (const int tid : events.Threads()) {
        const auto it = threads.find(tid);
        if (it != threads.end()) clients += it->second;
      }
      return Seconds(CLOCK_PROCESS_CPUTIME_ID) - clients;
    };
    auto idlePercent = [&](const char* what) {
      const std::map<int, double> threads0 = ThreadTimes();
      const std::map<int, long> switches0 = ThreadSwitches();
      const double c0 = serviceCpu();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      if (perThread) PrintThreadTimes(std::string(what) + ", CPU ms per second", threads0, switches0, wall);
      return (serviceCpu() - c0) / wall * 100.0;
    };

    // No frame comes: the service waits as it does for its device.
    waitingPercent = idlePercent("no frames");

    for (const int rate : rates) {
      RateResult r;
      r.rate = rate;
      const int texts0 = texts.load();
      std::vector<int64_t> stamps;
      const std::map<int, double> threads0 = ThreadTimes();
      const std::map<int, long> switches0 = ThreadSwitches();
      const double c0 = serviceCpu();
      const auto start = Clock::now();
      const auto period = std::chrono::nanoseconds(1000000000 / rate);
      for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + i * period);
        deliver();
        stamps.push_back(timestamp);
      }
      // Until the last frame's event is in (or half a second).
      const auto end = Clock::now() + std::chrono::milliseconds(500);
      for (;;) {
        {
          std::lock_guard<std::mutex> l(lock);
          if (seen.count(stamps.back()) != 0) break;
        }
        if (Clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const double c1 = serviceCpu();
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last WebSocket texts
      {
        std::lock_guard<std::mutex> l(lock);
        for (size_t i = 0; i < stamps.size(); ++i) {
          if (seen.count(stamps[i]) != 0) continue;
          if (r.dropped++ < 8) r.droppedFrames += " " + std::to_string(i);
        }
      }
      r.delivered = frames;
      r.webSocketTexts = texts.load() - texts0;
      r.cpuMsPerFrame = (c1 - c0) * 1000.0 / frames;
      results.push_back(r);
      if (perThread)
        PrintThreadTimes(std::to_string(rate) + " fps, CPU ms per frame", threads0, switches0, frames);
    }

    // Processing paused (as for a camera-mode change).
    controller.GetProcessing()->Pause();
    pausedPercent = idlePercent("paused");
    controller.GetProcessing()->Resume();

    done = true;
    linkReader.join();
    webSocketReader.join();
    controller.RequestStop();
    runner.join();
    requests.reset();
    LinkClose(req);
  }
  StopLogging();
  std::filesystem::remove_all(dir);

  // The scene's frames, rendered once for every measure of the work.
  scenegen::SceneOptions options;
  options.frames = kSceneFrames;
  scenegen::Scene scene;
  scenegen::MakeScene(kScene, options, scene);
  scenegen::SceneRenderer renderer(scene);
  std::vector<std::unique_ptr<FastImage[]>> images;
  for (int f = 0; f < renderer.FrameCount(); ++f) {
    images.push_back(std::make_unique<FastImage[]>(2));
    renderer.Render(f, images.back()[0], images.back()[1]);
  }
  double workMean = 0.0, workMedian = 0.0;
  MeasureWork(renderer, images, frames, 0, workMean, workMedian);
  for (RateResult& r : results) {
    double median = 0.0;
    MeasureWork(renderer, images, std::min(frames, 20 * r.rate), r.rate, r.pacedWorkMs, median);
  }
  for (auto& pair : images)
    for (int c = 0; c < 2; ++c) pair[c].Release();
  std::printf(
      "service CPU per frame, %s scene %dx%d, %d frames per rate, one link and one WebSocket client:\n",
      kScene, g.imageWidth, g.imageHeight, frames);
  std::printf(
      "  work per frame (processing + tracking, this thread): mean %.3f ms, median %.3f ms; target "
      "CPU per frame <= %.3f ms\n",
      workMean, workMedian, 1.3 * workMean + 0.1);
  for (const RateResult& r : results) {
    std::printf(
        "  %3d fps: CPU per frame %.3f ms (%.2fx the work), %.1f %% of a core over %.1f s; "
        "dropped %d of %d%s%s; WebSocket texts read %d\n"
        "           the same work, frames as far apart, on this thread: %.3f ms a frame; the service "
        "adds %.3f ms\n",
        r.rate, r.cpuMsPerFrame, workMean > 0 ? r.cpuMsPerFrame / workMean : 0.0,
        r.cpuMsPerFrame * r.rate / 10.0, r.seconds, r.dropped, r.delivered, r.dropped > 0 ? " (frames" : "",
        (r.droppedFrames + (r.dropped > 0 ? ")" : "")).c_str(), r.webSocketTexts, r.pacedWorkMs,
        r.cpuMsPerFrame - r.pacedWorkMs);
  }
  std::printf("  no frames coming (waiting for the device): %.3f %% of a core\n", waitingPercent);
  std::printf("  processing paused: %.3f %% of a core\n", pausedPercent);
  double wakeUs = 0.0, syscallUs = 0.0;
  MeasureWaitCosts(rates.back(), wakeUs, syscallUs);
  std::printf("  this machine: a thread's wake costs %.1f us of CPU (%d fps spacing), a system call %.2f us\n",
              wakeUs, rates.back(), syscallUs);
  return ok ? 0 : 1;
}
