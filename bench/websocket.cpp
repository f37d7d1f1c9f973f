// WebSocket server: the cost of a frame's JSON text, and frames of two
// hands and ten pointables delivered to 1, 10 and 100 clients over loopback,
// paced at the device's fastest rate (214 frames per second) and unpaced.
// Latency runs from the frame handed to the JSON builder to its text read by
// a client (every client, every frame).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "service/FrameJson.h"
#include "service/WebSocketServer.h"
#include "tests/fixtures/WebSocketClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// One frame's worth of input for the JSON builder. It is built once and reused for every id, so
// only the two numbers passed beside it change from text to text.
struct SampleFrame {
  std::vector<TrackedHand> hands;
  std::vector<HandTransform> handMotions;
  std::vector<TrackedPointable> pointables;
  HandTransform frameMotion;
};

// Two hands of five fingers each, with values of full precision.
SampleFrame MakeFrame() {
  SampleFrame f;
  for (int h = 0; h < 2; ++h) {
    TrackedHand hand;
    hand.id = h + 1;
    hand.palmPosition = Vec3(-50.123456 + 100 * h, 201.987654, 10.5555);
    hand.direction = Vec3(0.1234567, 0.2345678, -0.9641234);
    hand.palmVelocity = Vec3(12.345678, -3.2109876, 0.4567891);
    hand.palmNormal = Vec3(0.0123456, -0.9987654, 0.0456789);
    hand.sphereCentre = Vec3(-40.98765 + 100 * h, 230.12345, 0.333333);
    hand.sphereRadius = 80.54321;
    f.hands.push_back(hand);
    HandTransform motion;
    motion.handId = hand.id;
    motion.translation = Vec3(1.5123456, -2.2512345, 0.1251234);
    motion.rotation = RotationFromVector(Vec3(0.01, 0.02, 0.03));
    motion.scale = 1.0123456;
    f.handMotions.push_back(motion);
    for (int p = 0; p < 5; ++p) {
      TrackedPointable finger;
      // Finger ids run from 10 to 14 on the first hand and 15 to 19 on the second, so none repeats
      // and none collides with the hand ids 1 and 2.
      finger.id = 10 + 5 * h + p;
      finger.handId = hand.id;
      finger.tipPosition = Vec3(-80.123456 + 20 * p + 100 * h, 250.654321, -20.987654);
      finger.direction = Vec3(0.0987654, 0.1876543, -0.9771234);
      finger.tipVelocity = Vec3(5.4321098, -1.2345678, 0.9876543);
      finger.width = 16.123456;
      finger.length = 55.987654;
      // Only the last pointable, id 19, is a tool, so the text covers both kinds: nine fingers and
      // one tool.
      finger.tool = p == 4 && h == 1;
      f.pointables.push_back(finger);
    }
  }
  f.frameMotion.translation = Vec3(3.1234567, 4.2345678, -5.3456789);
  f.frameMotion.rotation = RotationFromVector(Vec3(0.03, -0.02, 0.01));
  f.frameMotion.scale = 0.9876543;
  return f;
}

// The id is passed as the timestamp too, because RunClients' readers get the frame number back
// from the end of the text.
std::string FrameText(const SampleFrame& f, int64_t id) {
  return FrameJsonText(id, id, f.hands, f.handMotions, f.pointables, f.frameMotion);
}

void BM_FrameJsonText(benchmark::State& state) {
  const SampleFrame f = MakeFrame();
  int64_t id = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = FrameText(f, ++id);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Holds the size of the last text built; it can differ slightly between runs, as the id gains
  // digits.
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FrameJsonText)->Unit(benchmark::kMicrosecond);

// The server on its own thread, on a free loopback port, logging nothing.
class ServerThread {
 public:
  ServerThread() {
    // A function static is initialised once per process, while a ServerThread is made for each
    // run. The log mode is set after the defaults are registered and before the settings are read,
    // so that "none" is the value found.
    static const bool once = [] {
      RegisterConfigDefaults();
      SetConfigValue("debug_output_mode", Value("none"), false);
      ReadLogSettings();
      StartLogging();
      return true;
    }();
    (void)once;
    port = fixtures::FreePort();
    SetConfigValue("websockets_port", Value(port), false);
    thread_ = std::thread([this] {
      // The server is passed out through the callback while this thread stays busy running it; the
      // mutex covers the constructor's polling of server_ from the other thread.
      RunWebSocketServer(log_, [this](const std::shared_ptr<WebSocketServer>& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = s;
      });
    });
    while (!Server() || !Server()->Listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop has to come before join, which would otherwise wait for a server that is still running.
  // Joining here also keeps log_ and mutex_ alive for as long as the thread uses them.
  ~ServerThread() {
    Server()->Stop();
    thread_.join();
  }
  // Null until the callback has run. The copy made under the lock keeps the server alive while the
  // caller uses it.
  std::shared_ptr<WebSocketServer> Server() {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
  }
  int port = 0;

 private:
  LogClient log_;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<WebSocketServer> server_;
};

// Sends `frames` frames to `clients` clients, every `period` (zero: as fast
// as the slowest client keeps up within a window of 8 frames), and reports
// the rate at which the slowest client received them and, for paced runs,
// the latency over every receipt. The clients are read by a few threads
// that poll their sockets.
void RunClients(benchmark::State& state, std::chrono::nanoseconds period) {
  const int clientCount = static_cast<int>(state.range(0));
  const int frames = 642;  // three seconds at 214 frames per second
  const int readerCount = std::min(clientCount, 4);
  const SampleFrame sample = MakeFrame();
  ServerThread server;

  // Shared with the readers without a lock: handed[id] is written before `published` passes id,
  // and each client's lastReceipt and each reader's latencies have a single writer and are read
  // after the join.
  std::vector<Clock::time_point> handed(frames);
  std::vector<std::atomic<int>> received(clientCount);
  std::vector<Clock::time_point> lastReceipt(clientCount);
  std::vector<std::vector<double>> latencies(readerCount);
  std::vector<std::unique_ptr<fixtures::WebSocketClient>> clients;
  for (int c = 0; c < clientCount; ++c) {
    clients.push_back(std::make_unique<fixtures::WebSocketClient>());
    std::string greeting;
    // The greeting is taken here, so that the readers don't parse it as a frame or count it.
    if (!clients.back()->Connect(server.port) ||
        clients.back()->Read(greeting) != fixtures::WebSocketClient::Result::Text) {
      state.SkipWithError("a client could not connect");
      return;
    }
  }
  // A client may have its greeting before the server counts it; waiting for the full count keeps
  // the first frames from going out to too few clients.
  while (server.Server()->ConnectionCount() < static_cast<size_t>(clientCount))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<int> published{0};
  std::atomic<bool> sendingDone{false};
  std::atomic<int64_t> doneAtNs{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < readerCount; ++r) {
    readers.emplace_back([&, r] {
      std::vector<int> mine;
      // Clients are dealt out in strides: with 10 clients and 4 readers, reader 1 serves clients
      // 1, 5 and 9. fds[i] below belongs to mine[i].
      for (int c = r; c < clientCount; c += readerCount) mine.push_back(c);
      latencies[r].reserve(static_cast<size_t>(frames) * mine.size());
      std::vector<pollfd> fds;
      for (int c : mine) fds.push_back(pollfd{clients[c]->fd(), POLLIN, 0});
      std::string text;
      for (;;) {
        bool all = true;
        for (int c : mine) all = all && received[c] >= frames;
        if (all) break;
        // After the last frame went out, wait at most a second for stragglers.
        if (sendingDone && Clock::now().time_since_epoch().count() - doneAtNs > 1000000000) break;
        // The 50 ms timeout brings the loop back to its end conditions even when no data arrives.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < mine.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          const int c = mine[i];
          // poll ignores entries with a negative descriptor, so a closed client no longer wakes
          // the loop. Texts it had already received are still taken below.
          if (!clients[c]->Receive()) fds[i].fd = -1;
          // One read of the socket may bring several frames, so texts are taken until no complete
          // one is left.
          while (clients[c]->Take(text) == fixtures::WebSocketClient::Result::Text) {
            const auto now = Clock::now();
            // For a text ending in "timestamp":57} the number starts after the last colon, and
            // stoll stops at the brace, giving 57.
            const int64_t id = std::stoll(text.substr(text.rfind(':') + 1));  // "timestamp" is the last member
            // Keeps the index within the entries of `handed` already written; loading `published`
            // also makes the sender's write of that entry visible here.
            if (id >= 0 && id < published.load())
              latencies[r].push_back(std::chrono::duration<double, std::milli>(now - handed[id]).count());
            lastReceipt[c] = now;
            ++received[c];
          }
        }
      }
    });
  }

  auto slowest = [&] {
    int m = frames;
    for (auto& r : received) m = std::min(m, r.load());
    return m;
  };
  const uint64_t skippedBefore = server.Server()->SkippedSends();
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int id = 0; id < frames; ++id) {
      if (period.count() > 0) {
        // Due times count from the start, not from the previous frame, so one late frame does not
        // delay the rest: frame 214 is due about one second in.
        std::this_thread::sleep_until(start + period * id);
      } else {
        while (id - slowest() > 8) std::this_thread::yield();
      }
      // The time is stored before the id is published, and the text is built after both, so the
      // latency includes building the JSON.
      handed[id] = Clock::now();
      published = id + 1;
      server.Server()->Broadcast(FrameText(sample, id));
    }
    // Stored before sendingDone, so a reader that sees the flag also sees the time its one-second
    // wait counts from.
    doneAtNs = Clock::now().time_since_epoch().count();
    sendingDone = true;
    for (auto& t : readers) t.join();
    const auto last = *std::max_element(lastReceipt.begin(), lastReceipt.end());
    const double seconds = std::chrono::duration<double>(last - start).count();
    // The time reported ends at the last receipt by any client, which leaves out the wait for
    // stragglers and the joins.
    state.SetIterationTime(seconds);
    state.counters["fps_slowest_client"] = slowest() / seconds;
    // Counts receipts over all clients: 10 clients should get 6420, and whatever is short of that
    // was missed.
    double missed = static_cast<double>(frames) * clientCount;
    for (auto& r : received) missed -= r.load();
    state.counters["frames_missed"] = missed;
  }
  if (period.count() > 0) {
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      state.counters["latency_median_ms"] = all[all.size() / 2];
      // With one client and all 642 receipts, the median is element 321 and the 99th percentile
      // element 635 of the sorted latencies.
      state.counters["latency_p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
  }
  state.counters["skipped_sends"] = static_cast<double>(server.Server()->SkippedSends() - skippedBefore);
}

void BM_WebSocketClientsAt214Fps(benchmark::State& state) {
  RunClients(state, std::chrono::nanoseconds(1000000000 / 214));
}
// The argument is the number of clients. One iteration is required, because RunClients joins its
// readers inside the timed loop and could not do so twice.
BENCHMARK(BM_WebSocketClientsAt214Fps)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WebSocketClientsUnpaced(benchmark::State& state) { RunClients(state, std::chrono::nanoseconds(0)); }
BENCHMARK(BM_WebSocketClientsUnpaced)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
