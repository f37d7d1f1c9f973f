// Feeds untrusted event messages to the client library the way it receives
// them: a stand-in service publishes them on "EventLink" to a connected
// Vorn::Controller, whose listener reads every frame it is given (hands,
// fingers, tools, texts, the viewer's extras, the screens they point at).
// Like a service, the stand-in publishes a well-formed frame every 20 ms
// whatever the fuzzer does (a library needs at least 2 frames a second to
// keep its session). After each input a frame published after it must be
// delivered within 10 s, and the link's copy of the configuration stays
// readable and bounded: nothing the service sends may crash the library,
// stop its delivery for good or grow what it keeps. A finding says which.
//
// Input: the first byte chooses the event (even: a frame event 400, odd: a
// configuration event 403); the rest is the event's payload as it goes on
// the wire (the serialised Frame or ConfigSettings message, or anything).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Vorn/Vorn.h"
#include "client/ConfigMessageHandler.h"
#include "client/Hooks.h"
#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"
#include "runtime/ValueMessages.h"

namespace {

using Vorn::Message::Message;
using Vorn::Message::Request;
using Vorn::Message::Response;

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Message{type: event, event: {type, <field `type`>: payload}} with the
// payload's bytes as they are.
std::string EventEnvelope(uint32_t type, const std::string& payload) {
  std::string event;
  Varint(event, 1 << 3);  // Event.type
  Varint(event, type);
  Varint(event, (uint64_t(type) << 3) | 2);  // Event.frame (400) or Event.config_settings (403)
  Varint(event, payload.size());
  event += payload;
  std::string message;
  Varint(message, 1 << 3);  // Message.type
  Varint(message, Message::MESSAGE_EVENT);
  Varint(message, (4 << 3) | 2);  // Message.event
  Varint(message, event.size());
  message += event;
  return message;
}

// Reads everything a frame offers, as a program would.
class ReadingListener : public Vorn::Listener {
 public:
  void onFrame(const Vorn::Controller& controller) override {
    for (int h = 0; h < 3; ++h) {
      const Vorn::Frame frame = controller.frame(h);
      const Vorn::HandList hands = frame.hands();
      float sum = 0;
      for (int i = -hands.count(); i < hands.count(); ++i) {
        const Vorn::Hand hand = hands[i];
        sum += hand.palmPosition().x + hand.direction().normalized().y + hand.sphereRadius();
        double t[3], r[9], s = 0;
        hand.transform(t, r, s);
        sum += static_cast<float>(s) + hand.fingers().count() + static_cast<float>(hand.tools().size());
        sum += static_cast<float>(hand.frame().id());
      }
      const Vorn::PointableList pointables = frame.pointables();
      const Vorn::ScreenList screens = controller.screens();
      for (int i = 0; i < pointables.count(); ++i) {
        const Vorn::Pointable p = pointables[i];
        sum += p.tipPosition().z + p.width() + p.length() + static_cast<float>(p.toString().size());
        const Vorn::Screen screen = screens.screenPointedAt(p);
        sum += screen.rayIntersection(p).x + static_cast<float>(screen.id());
      }
      sum += static_cast<float>(frame.fingers().count() + frame.tools().size());
      const Vorn::FrameInternal extras(frame);
      sum += static_cast<float>(extras.spheres().size() + extras.detectedBones().size() + extras.bases().size());
      sum += static_cast<float>(extras.exclusionBox().max[0]) + extras.profilingStatistics().x;
      sink_ = sink_ + (sum == sum ? 1.0f : 0.0f);
    }
    std::lock_guard<std::mutex> lock(lock_);
    lastId_ = controller.frame(0).id();
    ++frames_;
    changed_.notify_all();
  }
  void onConnect(const Vorn::Controller&) override {
    std::lock_guard<std::mutex> lock(lock_);
    connected_ = true;
    ++connects_;
    changed_.notify_all();
  }
  void onDisconnect(const Vorn::Controller&) override {
    std::lock_guard<std::mutex> lock(lock_);
    connected_ = false;
    ++disconnects_;
  }
  // Waits until the newest frame delivered is `id` or a later one.
  bool WaitForFrame(int64_t id, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, wait, [&] { return lastId_ >= id; });
  }
  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; });
  }
  // What the listener heard so far, for the report of a stall.
  std::string Heard() {
    std::lock_guard<std::mutex> lock(lock_);
    return "last frame delivered " + std::to_string(lastId_) + ", " + std::to_string(frames_) + " onFrame, " +
           std::to_string(connects_) + " onConnect, " + std::to_string(disconnects_) + " onDisconnect, " +
           (connected_ ? "connected" : "not connected");
  }
  int Disconnects() {
    std::lock_guard<std::mutex> lock(lock_);
    return disconnects_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int64_t lastId_ = -1;
  int64_t frames_ = 0;
  int connects_ = 0, disconnects_ = 0;
  bool connected_ = false;
  std::atomic<float> sink_{0};
};

// The stand-in service: answers requests on one thread; publishes on
// another, a well-formed frame every 20 ms and the fuzzer's events as they
// come, each followed by a well-formed frame.
struct Service {
  LinkHandle command = nullptr;
  LinkHandle events = nullptr;
  std::unique_ptr<LinkStreams> commandStreams;
  std::thread answering, publishing;
  std::atomic<bool> stopping{false};
  ReadingListener listener;
  std::unique_ptr<Vorn::Controller> controller;
  std::mutex queueLock;
  std::condition_variable queued;
  std::deque<std::string> pending;  // fuzzed events not yet published
  int64_t nextId = 1;               // publishing thread; under queueLock

  Service() {
    SilenceMessageLog();
    LinkInit();
    LinkRegister("", kLinkTransportTcp, "CommandLink", kLinkPatternRequestReply, 0);
    LinkRegister("", kLinkTransportTcp, "EventLink", kLinkPatternPublishSubscribe, 0);
    command = LinkOpen("CommandLink", kLinkRep);
    events = LinkOpen("EventLink", kLinkPub);
    if (!command || !events) std::abort();
    commandStreams = CreateLinkStreams(command);
    LinkDefinition c, e;
    if (!LinkTable::Instance().Definition("CommandLink", c) || !LinkTable::Instance().Definition("EventLink", e))
      std::abort();
    answering = std::thread([this] { Answer(); });
    publishing = std::thread([this] { Publish(); });  // the event endpoint is its from now on
    Vorn::SetServicePorts(c.port, e.port);
    controller = std::make_unique<Vorn::Controller>(listener);
    controller->addEventKinds({"Felines", "ExclusionBox", "ProfilingStatistics"});
    if (!listener.WaitConnected()) {
      std::fprintf(stderr, "client_events: the library did not connect to the stand-in service.\n");
      std::abort();
    }
  }

  // At exit, before other static objects go: the library's threads and the
  // service's threads end.
  void Stop() {
    controller.reset();
    stopping = true;
    queued.notify_all();
    if (publishing.joinable()) publishing.join();
    if (answering.joinable()) answering.join();
  }

  // Queues a fuzzed event; the id of the well-formed frame that follows it.
  int64_t Send(std::string bytes) {
    std::lock_guard<std::mutex> lock(queueLock);
    pending.push_back(std::move(bytes));
    queued.notify_all();
    return nextId + static_cast<int64_t>(pending.size()) - 1;
  }

  void Publish() {
    std::unique_lock<std::mutex> lock(queueLock);
    while (!stopping) {
      queued.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping || !pending.empty(); });
      if (stopping) break;
      if (!pending.empty()) {
        const std::string bytes = std::move(pending.front());
        pending.pop_front();
        PublishRaw(bytes);
      }
      PublishFrame();
    }
  }

  void Answer() {
    uint32_t session = 0;
    while (!stopping) {
      Message in;
      const LinkRead read = ReadLinkMessage(in, *commandStreams);
      if (read == LinkRead::kNothing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      Message out;
      out.set_type(Message::MESSAGE_RESPONSE);
      Response* response = out.mutable_response();
      response->set_type(Response::RESPONSE_KEEP_ALIVE);
      response->set_status(0);
      if (in.request().type() == Request::REQUEST_AUTHENTICATE) {
        response->set_type(Response::RESPONSE_AUTHENTICATE);
        response->mutable_authenticate_response()->set_session_id(++session);
        response->mutable_authenticate_response()->set_version(2234);
      } else if (in.request().type() == Request::REQUEST_GET_CONFIG) {
        Value::Array screen;
        for (double v : {-200.0, 100.0, -100.0, 400.0, 0.0, 0.0, 0.0, 300.0, 0.0}) screen.emplace_back(v);
        FillConfigSettings({{"screen_calibration0", Value(screen)}, {"x", Value(1)}}, response->mutable_config_settings());
      }
      WriteLinkMessage(*commandStreams, out);
    }
  }

  // Publishing thread.
  void PublishRaw(const std::string& bytes) {
    if (bytes.size() >= size_t(kLinkPartSize)) return;  // one part carries it
    if (LinkSendOn(events, bytes.data(), static_cast<int32_t>(bytes.size()), false) < 0) std::abort();
  }

  // A well-formed frame event; publishing thread, under queueLock.
  void PublishFrame() {
    Vorn::Message::Frame frame;
    frame.set_id(nextId);
    frame.set_timestamp(nextId * 1000);
    std::string bytes;
    SerializeMessageToString(frame, bytes);
    PublishRaw(EventEnvelope(Vorn::Message::Event::EVENT_FRAME, bytes));
    ++nextId;
  }
};

Service* theService = nullptr;

Service& GetService() {
  if (theService == nullptr) {
    theService = new Service();  // lives until the process ends
    std::atexit([] { theService->Stop(); });
  }
  return *theService;
}

// Says why the library stopped delivering and ends the process: a finding.
[[noreturn]] void Stall(Service& service, int64_t id, int disconnectsBefore) {
  const int disconnects = service.listener.Disconnects();
  std::fprintf(stderr,
               "client_events: frame %lld was not delivered within 10 s while the service sent a frame every "
               "20 ms (%s; session %u).\n",
               static_cast<long long>(id), service.listener.Heard().c_str(), Vorn::SessionIdOf("localhost"));
  if (disconnects > disconnectsBefore)
    std::fprintf(stderr,
                 "client_events: the session was lost during this input and not made again: the session and "
                 "keep-alive logic.\n");
  else
    std::fprintf(stderr, "client_events: the session held: delivery itself stopped (a lock or a thread stuck).\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Service& service = GetService();
  const int disconnectsBefore = service.listener.Disconnects();
  const uint32_t type = (data[0] & 1) ? Vorn::Message::Event::EVENT_CONFIG : Vorn::Message::Event::EVENT_FRAME;
  const int64_t id =
      service.Send(EventEnvelope(type, std::string(reinterpret_cast<const char*>(data + 1), size - 1)));
  // The library goes on delivering.
  if (!service.listener.WaitForFrame(id, std::chrono::seconds(10))) Stall(service, id, disconnectsBefore);
  // Its configuration stays readable, and what it keeps from the events is bounded.
  const Vorn::Config config = service.controller->config();
  const std::set<std::string> keys = config.handler().keys();
  if (keys.size() > Vorn::ConfigMessageHandler::kMaxKeys) {
    std::fprintf(stderr, "client_events: the configuration grew to %zu keys (at most %zu are kept).\n", keys.size(),
                 Vorn::ConfigMessageHandler::kMaxKeys);
    std::abort();
  }
  for (const std::string& key : keys) config.getDoubleList(key);
  return 0;
}
