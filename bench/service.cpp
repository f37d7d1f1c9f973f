// End-to-end latency of the tracking service: from a frame handed to the
// processing thread (the moment the camera delivers it) to its frame event at
// a link client over loopback, through processing, tracking and the link
// server. The frames are a generated recording of a hand and a tool, held in
// memory by a benchmark camera that delivers the next frame as soon as it is
// asked to. Prints the median, 99th percentile and maximum latency and the
// frame rate of this one-at-a-time loop.
//
//   bench_service [--frames N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchService.h"
#include "capture/CameraFactory.h"
#include "capture/recording/DumpReader.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/LinkStreams.h"
#include "runtime/Logging.h"
#include "service/Controller.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vorn::Message::Message;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(10, std::atoi(argv[++i]));
  }
  SilenceMessageLog();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorn_bench_service";
  std::filesystem::create_directories(dir);
  const std::string recording = (dir / "hand-and-tool.bin").string();
  if (!bench::WriteSceneRecording("hand-and-tool", 60, recording)) return 1;

  auto* camera = bench::PrepareServiceOnRecording(
      recording, {{"profiling_output_level", Value(0)}, {"websockets_enabled", Value(false)}});
  const ImageGeometry g = GetImageGeometry();

  std::vector<double> latencies;
  {
    Controller controller;
    std::thread runner([&] { controller.Run(); });
    // The client: a session subscribed to hands and pointables.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LinkHandle req = LinkOpen("CommandLink", kLinkReq);
    LinkHandle sub = LinkOpen("EventLink", kLinkSub);
    auto polled = [](LinkHandle h) {
      auto s = std::make_unique<LinkStreams>();
      s->input = std::make_unique<LinkEndpointCopyInputStream>(h, false);
      s->output = std::make_unique<LinkEndpointCopyOutputStream>(h);
      return s;
    };
    auto requests = polled(req), events = polled(sub);

    std::mutex lock;
    std::map<int64_t, Clock::time_point> handed;
    int64_t timestamp = 1000;
    int n = 0;
    auto deliver = [&] {
      std::lock_guard<std::mutex> l(lock);
      timestamp += 17391;
      handed[timestamp] = Clock::now();
      camera->Deliver(n++, timestamp);
    };
    // Frames until requests are answered, then authenticate and subscribe.
    Message request, reply;
    request.set_type(Message::MESSAGE_REQUEST);
    request.mutable_request()->set_type(Vorn::Message::Request::REQUEST_AUTHENTICATE);
    request.mutable_request()->mutable_authenticate_request()->set_version(2234);
    std::thread feeder([&] {
      while (controller.GetPipeline()->Initialised() != 1) {
        deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (int i = 0; i < 50; ++i) {
        deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    if (!bench::Exchange(*requests, request, reply)) {
      std::fprintf(stderr, "no answer to the authentication\n");
      return 1;
    }
    const uint32_t session = reply.response().authenticate_response().session_id();
    request.mutable_request()->clear_authenticate_request();
    request.mutable_request()->set_type(Vorn::Message::Request::REQUEST_EVENTS);
    request.mutable_request()->set_session_id(session);
    request.mutable_request()->mutable_event_request()->add_events("PalmPoints");
    request.mutable_request()->mutable_event_request()->add_events("FingerPoints");
    request.mutable_request()->mutable_event_request()->set_subscribe(true);
    bench::Exchange(*requests, request, reply);
    feeder.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Message event;
    while (ReadLinkMessage(event, *events) != LinkRead::kNothing) {
    }

    // One frame at a time: hand it over, wait for its event.
    latencies.reserve(size_t(frames));
    int missed = 0;
    for (int i = 0; i < frames; ++i) {
      deliver();
      const int64_t wanted = timestamp;
      const auto end = Clock::now() + std::chrono::milliseconds(500);
      bool got = false;
      while (!got && Clock::now() < end) {
        if (ReadLinkMessage(event, *events) != LinkRead::kMessage) {
          std::this_thread::yield();
          continue;
        }
        if (!event.has_event() || !event.event().has_frame()) continue;
        const int64_t t = event.event().frame().timestamp();
        if (t != wanted) continue;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> l(lock);
        latencies.push_back(std::chrono::duration<double, std::milli>(now - handed[t]).count());
        got = true;
      }
      if (!got) ++missed;  // a frame the processing thread did not take
    }
    controller.RequestStop();
    runner.join();
    requests.reset();
    events.reset();
    LinkClose(req);
    LinkClose(sub);
    if (missed > 0) std::printf("frames without an event: %d\n", missed);
  }
  StopLogging();
  std::filesystem::remove_all(dir);

  double sum = 0.0;
  for (double l : latencies) sum += l;
  const double mean = latencies.empty() ? 0.0 : sum / double(latencies.size());
  std::printf(
      "end-to-end latency, frame handed to processing -> frame event at a link client (%zu frames, %dx%d):\n",
      latencies.size(), g.imageWidth, g.imageHeight);
  std::printf("  median %.3f ms   p99 %.3f ms   max %.3f ms   mean %.3f ms   (%.0f frames/s one at a time)\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0), mean,
              mean > 0 ? 1000.0 / mean : 0.0);
  return 0;
}
