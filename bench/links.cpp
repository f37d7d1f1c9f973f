// Message links: round-trip time of a small request over TCP loopback
// (enciphered) and in process, the rate at which one publisher delivers
// frame events of two hands and ten pointables to a subscriber over TCP, and
// how long a raised waker takes to end a wait on a silent link that has no
// period (as a pause or a stop ends the processing thread's wait for a
// go-ahead; the target is well under a tenth of a second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"

namespace {

using namespace Vorn::Message;

std::string FreshName(const std::string& stem) {
  static int counter = 0;
  return stem + std::to_string(++counter);
}

void SetVector(Vector* v, float x, float y, float z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

void SetVectorD(VectorD* v, double x, double y, double z) {
  v->set_x(x);
  v->set_y(y);
  v->set_z(z);
}

// A frame event as the service publishes it: two hands, ten pointables.
Message FrameEvent(int64_t id) {
  Message m;
  m.set_type(Message::MESSAGE_EVENT);
  Event* e = m.mutable_event();
  e->set_type(Event::EVENT_FRAME);
  Frame* f = e->mutable_frame();
  f->set_id(id);
  f->set_timestamp(id * 16667);
  for (int h = 0; h < 2; ++h) {
    Hand* hand = f->add_hands();
    hand->set_id(h + 1);
    SetVector(hand->mutable_palm()->mutable_position(), -50.5f + 100 * h, 200.25f, 10.125f);
    SetVector(hand->mutable_palm()->mutable_direction(), 0.1f, 0.2f, -0.97f);
    SetVector(hand->mutable_palm()->mutable_velocity(), 12.5f, -3.25f, 0.5f);
    SetVector(hand->mutable_palm_normal(), 0.0f, -1.0f, 0.05f);
    SetVector(hand->mutable_sphere()->mutable_center(), -40.0f + 100 * h, 230.0f, 0.0f);
    hand->mutable_sphere()->set_radius(80.5f);
    hand->mutable_sphere()->set_label(h);
    SetVectorD(hand->mutable_translation(), 1.5, -2.25, 0.125);
    SetVectorD(hand->mutable_rotation()->mutable_column_1(), 1, 0, 0);
    SetVectorD(hand->mutable_rotation()->mutable_column_2(), 0, 1, 0);
    SetVectorD(hand->mutable_rotation()->mutable_column_3(), 0, 0, 1);
    hand->set_scale(1.01);
  }
  for (int p = 0; p < 10; ++p) {
    Pointable* pointable = f->add_pointables();
    pointable->set_id(3 + p);
    pointable->set_hand_id(1 + p / 5);
    SetVector(pointable->mutable_tip()->mutable_position(), -80.0f + 15 * p, 250.5f, -20.25f);
    SetVector(pointable->mutable_tip()->mutable_direction(), 0.05f * p, 0.3f, -0.95f);
    SetVector(pointable->mutable_tip()->mutable_velocity(), 100.0f, -20.0f, 5.0f);
    pointable->set_width(16.5f);
    pointable->set_length(55.0f);
    pointable->set_type(Pointable::POINTABLE_FINGER);
  }
  return m;
}

Message KeepAlive() {
  Message m;
  m.set_type(Message::MESSAGE_REQUEST);
  m.mutable_request()->set_type(Request::REQUEST_KEEP_ALIVE);
  m.mutable_request()->set_session_id(0x12345678);
  return m;
}

// Answers each request with a small response. Unlike the service, which
// polls its reply link once per frame, it waits for each request, so the
// figure is the link's own round trip.
class Responder {
 public:
  explicit Responder(const std::string& name) : name_(name), handle_(LinkOpen(name, kLinkRep)) {
    thread_ = std::thread([this] {
      auto streams = CreateLinkStreams(handle_);
      streams->input = std::make_unique<LinkEndpointCopyInputStream>(handle_, /*waitForFirstPart=*/true);
      Message answer;
      answer.set_type(Message::MESSAGE_RESPONSE);
      answer.mutable_response()->set_type(Response::RESPONSE_KEEP_ALIVE);
      answer.mutable_response()->set_status(0);
      Message request;
      while (!stop_.load(std::memory_order_relaxed)) {
        const LinkRead r = ReadLinkMessage(request, *streams);
        if (r == LinkRead::kNothing) continue;
        WriteLinkMessage(*streams, answer);
      }
      DestroyLinkStreams(streams);
      LinkClose(handle_);
    });
  }
  ~Responder() {
    stop_ = true;
    // One more request wakes the waiting responder.
    LinkHandle waker = LinkOpen(name_, kLinkReq);
    auto streams = CreateLinkStreams(waker);
    WriteLinkMessage(*streams, KeepAlive());
    thread_.join();
    DestroyLinkStreams(streams);
    LinkClose(waker);
  }

 private:
  std::string name_;
  LinkHandle handle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RoundTrip(benchmark::State& state) {
  SilenceMessageLog();
  LinkInit();
  const LinkTransport transport = state.range(0) ? kLinkTransportTcp : kLinkTransportInProcess;
  const std::string name = FreshName("BenchRoundTrip");
  LinkRegister("", transport, name, kLinkPatternRequestReply, transport == kLinkTransportTcp ? 0 : -1);
  Responder responder(name);
  LinkHandle client = LinkOpen(name, kLinkReq);
  auto streams = CreateLinkStreams(client);
  const Message request = KeepAlive();
  Message answer;
  for (auto _ : state) {
    if (!WriteLinkMessage(*streams, request) || ReadLinkMessage(answer, *streams) != LinkRead::kMessage) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetLabel(transport == kLinkTransportTcp ? "TCP loopback, enciphered" : "in process");
  state.counters["request_bytes"] = static_cast<double>(MessageByteSize(request));
  DestroyLinkStreams(streams);
  LinkClose(client);
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

// One publisher sends frame events as fast as it can; each iteration is one
// event received and parsed by the subscriber. Events the publisher's queue
// could not take are dropped, as on the real link.
void BM_FrameEvents(benchmark::State& state) {
  SilenceMessageLog();
  LinkInit();
  const std::string name = FreshName("BenchEvents");
  LinkRegister("", kLinkTransportTcp, name, kLinkPatternPublishSubscribe, 0);
  LinkHandle pub = LinkOpen(name, kLinkPub);
  LinkHandle sub = LinkOpen(name, kLinkSub);
  auto subStreams = CreateLinkStreams(sub);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> published{0};
  const Message sample = FrameEvent(1);
  std::thread publisher([&] {
    auto streams = CreateLinkStreams(pub);
    Message event = FrameEvent(0);
    for (int64_t id = 1; !stop.load(std::memory_order_relaxed); ++id) {
      event.mutable_event()->mutable_frame()->set_id(id);
      WriteLinkMessage(*streams, event);
      published.fetch_add(1, std::memory_order_relaxed);
    }
    DestroyLinkStreams(streams);
  });
  Message received;
  int64_t count = 0;
  for (auto _ : state) {
    if (ReadLinkMessage(received, *subStreams) != LinkRead::kMessage ||
        received.event().frame().pointables_size() != 10) {
      state.SkipWithError("bad frame event");
      break;
    }
    ++count;
  }
  stop = true;
  publisher.join();
  state.SetItemsProcessed(count);
  state.counters["event_bytes"] = static_cast<double>(MessageByteSize(sample));
  state.counters["published"] = static_cast<double>(published.load());
  state.SetLabel("TCP loopback, enciphered");
  DestroyLinkStreams(subStreams);
  LinkClose(sub);
  LinkClose(pub);
}
BENCHMARK(BM_FrameEvents)->UseRealTime()->MinTime(2.0);

// Each iteration: a thread waits on a silent link with no period; the
// benchmark raises the waker and times until the wait has returned.
void BM_WakeEndsALinkWait(benchmark::State& state) {
  SilenceMessageLog();
  LinkInit();
  const std::string name = FreshName("BenchWake");
  LinkRegister("", kLinkTransportInProcess, name, kLinkPatternPair, -1);
  LinkHandle near = LinkOpen(name, kLinkPair);
  LinkHandle far = LinkOpen(name, kLinkPair);
  LinkWaker waker;
  for (auto _ : state) {
    state.PauseTiming();
    waker.Clear();
    std::atomic<bool> waiting{false}, stop{false};
    std::thread waiter([&] {
      char byte = 0;
      waiting = true;
      WaitLinkReceive(near, &byte, 1, [&] { return stop.load(); }, &waker, -1);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it sleep in the wait
    state.ResumeTiming();
    stop = true;
    waker.Wake();
    waiter.join();
  }
  state.SetLabel("in process, no period");
  LinkClose(far);
  LinkClose(near);
}
BENCHMARK(BM_WakeEndsALinkWait)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
