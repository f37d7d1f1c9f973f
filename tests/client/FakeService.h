// A scripted stand-in for the tracking service on ports of the system's
// choice: answers requests on "CommandLink" and publishes events on
// "EventLink", recording every request it reads. It lives in the test
// program's own link table, apart from the client library's, and points the
// library's links at its ports while it lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/Hooks.h"
#include "messages/MessageIO.h"
#include "runtime/LinkStreams.h"
#include "runtime/ValueMessages.h"

namespace clienttest {

// Plays the service's side of both links with two threads: one reads requests and answers them in
// turn, the other publishes queued configuration events, frame bursts and periodic frames. Test
// threads steer both through the public methods. lock_ guards the queues, sessions, settings,
// pending delay and request log, while the interval, the frame counter and the stop flag are
// atomics. The constructor opens the links and sets the ports before it starts the threads, and
// the destructor joins them before it frees the streams they use.
class FakeService {
 public:
  struct Received {
    Vorn::Message::Request request;
    int64_t framesPublished;  // frame events published when it was read
  };

  explicit FakeService(Value::Object settings = {}) : settings_(std::move(settings)) {
    LinkInit();
    LinkRegister("", kLinkTransportTcp, "CommandLink", kLinkPatternRequestReply, 0);
    LinkRegister("", kLinkTransportTcp, "EventLink", kLinkPatternPublishSubscribe, 0);
    command_ = LinkOpen("CommandLink", kLinkRep);
    events_ = LinkOpen("EventLink", kLinkPub);
    if (command_) commandStreams_ = CreateLinkStreams(command_);
    if (events_) eventStreams_ = CreateLinkStreams(events_);
    // The links were registered with port 0, so the ports in use are read back from the link
    // table. If either lookup fails, the library's ports are left alone.
    LinkDefinition command, event;
    if (LinkTable::Instance().Definition("CommandLink", command) && LinkTable::Instance().Definition("EventLink", event))
      Vorn::SetServicePorts(command.port, event.port);
    server_ = std::thread([this] { Serve(); });
    publisher_ = std::thread([this] { Publish(); });
  }

  ~FakeService() {
    Vorn::SetServicePorts(0, 0);
    // Both loops test stop_ only between passes, so the joins can last as long as a running reply
    // delay or the rest of a burst.
    stop_ = true;
    server_.join();
    publisher_.join();
    DestroyLinkStreams(commandStreams_);
    DestroyLinkStreams(eventStreams_);
    if (command_) LinkClose(command_);
    if (events_) LinkClose(events_);
  }

  bool ready() const { return commandStreams_ && eventStreams_; }

  // Frame events every `intervalMs`; 0 stops them.
  void publishEvery(int intervalMs) { interval_ = intervalMs; }
  // Publishes `count` frame events at once (spaced by `spacingUs`).
  void publishFrames(int count, int spacingUs = 300) {
    // Counts add up until the publisher takes them: calls for 3 and 4 frames before its next pass
    // send 7, all with the spacing of the later call.
    std::lock_guard<std::mutex> guard(lock_);
    burst_ += count;
    burstSpacingUs_ = spacingUs;
  }
  void publishConfig(const Value::Object& values) {
    std::lock_guard<std::mutex> guard(lock_);
    configEvents_.push_back(values);
  }
  // The next request of `type` is answered only after `ms`.
  void delayNext(int type, int ms) {
    // Only one delay can be pending; a second call before the first is used replaces it.
    std::lock_guard<std::mutex> guard(lock_);
    delayType_ = type;
    delayMs_ = ms;
  }
  // Forgets every session, as a restarted service would.
  void dropSessions() {
    // lastSession_ is kept, so the next session gets a new id and the forgotten ids stay unknown.
    std::lock_guard<std::mutex> guard(lock_);
    sessions_.clear();
  }
  Value::Object settings() {
    std::lock_guard<std::mutex> guard(lock_);
    return settings_;
  }

  // Returns a copy, so the caller can walk through it while the server thread goes on appending.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  std::vector<int> types() {
    std::vector<int> out;
    for (const Received& r : received()) out.push_back(r.request.type());
    return out;
  }
  // Waits until `n` requests have been read.
  bool waitForRequests(size_t n, int timeoutMs = 3000) {
    // Counts requests since construction, not since the call, so it returns at once if `n` were
    // read earlier, and false on timeout.
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
  }
  int64_t framesPublished() const { return frameId_; }
  bool delayedReplySent() const { return delayDone_; }

 private:
  void Serve() {
    while (!stop_) {
      Vorn::Message::Message in;
      const LinkRead read = ReadLinkMessage(in, *commandStreams_);
      if (read == LinkRead::kNothing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      Vorn::Message::Message out;
      out.set_type(Vorn::Message::Message::MESSAGE_RESPONSE);
      Vorn::Message::Response* response = out.mutable_response();
      // A failing reply is the default: an unreadable message, one without a request and a request
      // of an unknown session all keep -1. Something is still sent back, as the request/reply
      // pattern pairs each request with a reply.
      response->set_status(-1);
      int delay = 0;
      if (read == LinkRead::kMessage && in.has_request()) {
        const Vorn::Message::Request& r = in.request();
        std::lock_guard<std::mutex> guard(lock_);
        // Logged and answered under one lock, so a test that sees the request in the log also sees
        // its effect on the settings. The waiters are woken before any delay, so waitForRequests
        // can return while the reply is still held back.
        received_.push_back({r, frameId_.load()});
        Answer(r, *response);
        if (r.type() == delayType_) {
          delay = delayMs_;
          // Disarms the delay, so later requests of this type are answered at once.
          delayType_ = -1;
        }
      }
      changed_.notify_all();
      if (delay) {
        // Sleeps without the lock: tests and the publisher go on, but further requests wait until
        // this reply is out.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        delayDone_ = true;
      }
      WriteLinkMessage(*commandStreams_, out);
    }
  }

  // With lock_ held.
  void Answer(const Vorn::Message::Request& r, Vorn::Message::Response& response) {
    // Handled before the session check, since a client has no session id yet. The first id given
    // out is 1001.
    if (r.type() == Vorn::Message::Request::REQUEST_AUTHENTICATE) {
      response.set_type(Vorn::Message::Response::RESPONSE_AUTHENTICATE);
      const uint32_t id = ++lastSession_;
      sessions_.insert(id);
      response.mutable_authenticate_response()->set_session_id(id);
      response.mutable_authenticate_response()->set_version(2234);
      response.set_status(0);
      return;
    }
    if (!sessions_.count(r.session_id())) {
      response.set_type(Vorn::Message::Response::RESPONSE_NO_SESSION);
      return;
    }
    // Relies on each response type being numbered 100 above its request type: request 3 would get
    // response 103.
    response.set_type(static_cast<Vorn::Message::Response::ResponseType>(r.type() + 100));
    response.set_status(0);
    if (r.type() == Vorn::Message::Request::REQUEST_GET_CONFIG) {
      FillConfigSettings(settings_, response.mutable_config_settings());
    } else if (r.type() == Vorn::Message::Request::REQUEST_SET_CONFIG) {
      Value::Object changes;
      ConfigSettingsToValues(r.config_settings(), &changes);
      // Merges the changes: keys the request does not name keep their values.
      for (const auto& [key, value] : changes) settings_[key] = value;
    } else if (r.type() == Vorn::Message::Request::REQUEST_VIEW_FRUSTUM) {
      Vorn::Message::ViewFrustum* v = response.mutable_view_frustum();
      for (Vorn::Message::Vector* p : {v->mutable_apex(), v->mutable_corner_1(), v->mutable_corner_2(),
                                       v->mutable_corner_3(), v->mutable_corner_4(), v->mutable_axis()}) {
        p->set_x(1);
        p->set_y(2);
        p->set_z(3);
      }
    }
  }

  void SendFrame() {
    Vorn::Message::Message m;
    m.set_type(Vorn::Message::Message::MESSAGE_EVENT);
    m.mutable_event()->set_type(Vorn::Message::Event::EVENT_FRAME);
    Vorn::Message::Frame* f = m.mutable_event()->mutable_frame();
    // The counter rises only after the write, so framesPublished() equals the id of the last frame
    // written. The first frame has id 1 and timestamp 1000. Only the publisher thread gets here,
    // so the separate read and increment cannot collide.
    f->set_id(frameId_ + 1);
    f->set_timestamp((frameId_ + 1) * 1000);
    WriteLinkMessage(*eventStreams_, m);
    ++frameId_;
  }

  void Publish() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::deque<Value::Object> configs;
      int burst = 0, spacing = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Swapping takes all queued work and leaves the members empty, so the writes and sleeps
        // below run without the lock.
        configs.swap(configEvents_);
        std::swap(burst, burst_);
        spacing = burstSpacingUs_;
      }
      for (const Value::Object& values : configs) {
        Vorn::Message::Message m;
        m.set_type(Vorn::Message::Message::MESSAGE_EVENT);
        m.mutable_event()->set_type(Vorn::Message::Event::EVENT_CONFIG);
        FillConfigSettings(values, m.mutable_event()->mutable_config_settings());
        WriteLinkMessage(*eventStreams_, m);
      }
      for (int i = 0; i < burst; ++i) {
        SendFrame();
        std::this_thread::sleep_for(std::chrono::microseconds(spacing));
      }
      const int interval = interval_;
      if (interval > 0 && std::chrono::steady_clock::now() >= next) {
        SendFrame();
        // Counted from this send and not from the time it was due, so a late pass is not followed
        // by a burst of catch-up frames.
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  LinkHandle command_ = nullptr;
  LinkHandle events_ = nullptr;
  std::unique_ptr<LinkStreams> commandStreams_;
  std::unique_ptr<LinkStreams> eventStreams_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::set<uint32_t> sessions_;
  uint32_t lastSession_ = 1000;
  Value::Object settings_;
  std::deque<Value::Object> configEvents_;
  int burst_ = 0;
  int burstSpacingUs_ = 300;
  // -1 stands for no pending delay.
  int delayType_ = -1;
  int delayMs_ = 0;
  std::atomic<bool> delayDone_{false};
  std::atomic<int> interval_{0};
  std::atomic<int64_t> frameId_{0};
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::thread publisher_;
};

}  // namespace clienttest
