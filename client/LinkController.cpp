#include "client/LinkController.h"

#include <map>

#include "client/ProcessInfo.h"
#include "runtime/ValueMessages.h"

namespace Vorn {

namespace {

// The listener calls running on this thread, innermost last.
struct RunningCall {
  const LinkController* link;
  Controller* controller;
};
thread_local std::vector<RunningCall> runningCalls;

// The link whose command worker, event or dispatch thread this is, if any.
thread_local const LinkController* threadOfLink = nullptr;

// Whether this thread runs a listener call of `link`, and so holds its call
// lock, which the link's threads may be waiting for.
bool inCallOf(const LinkController* link) {
  for (const RunningCall& call : runningCalls)
    if (call.link == link) return true;
  return false;
}

}  // namespace

LinkController::LinkController(const std::string& host)
    : history_(kHistorySize), pending_(kHistorySize), configHandler_(this), host_(host) {
  static_cast<ConfigImplementation*>(InterfaceAccess::reference(config_))->handler = &configHandler_;
}

LinkController::~LinkController() {
  // Not running by now: links are destroyed only at process end.
  if (reaper_.joinable()) reaper_.detach();
  if (commandThread_.joinable()) commandThread_.detach();
  if (eventThread_.joinable()) eventThread_.detach();
  if (dispatchThread_.joinable()) dispatchThread_.detach();
}

std::shared_ptr<LinkController> LinkController::get(const std::string& host) {
  // Never destroyed: running links may outlive static destruction.
  static auto* lock = new std::mutex;
  static auto* links = new std::map<std::string, std::shared_ptr<LinkController>>;
  std::lock_guard<std::mutex> guard(*lock);
  std::shared_ptr<LinkController>& link = (*links)[host];
  if (!link) link = std::make_shared<LinkController>(host);
  return link;
}

ControllerImplementation* LinkController::implementationOf(Controller* controller) {
  return static_cast<ControllerImplementation*>(InterfaceAccess::reference(*controller));
}

bool LinkController::start(Controller* controller) {
  std::unique_lock<std::mutex> link(linkLock_);
  ControllerImplementation* implementation = implementationOf(controller);
  if (!implementation->link || implementation->link->host_ != host_) return false;
  // A stop must be complete before the link opens again; a thread that the
  // stop joins cannot wait for it.
  while (stopping_) {
    if (threadOfLink == this || inCallOf(this)) return false;
    stopDone_.wait(link);
  }
  if (reaper_.joinable()) reaper_.join();
  if (!running_) {
    openLinkEndpoints(
        host_, [this] { notifyConnection(true); }, [this] { notifyConnection(false); });
    commandThread_ = std::thread([this] { commandWorker(); });
    eventThread_ = std::thread([this] { eventThread(); });
    dispatchThread_ = std::thread([this] { dispatchThread(); });
    {
      std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
      framePending_ = false;
      keepAliveCount_ = 0;
      connected_ = false;
      delivering_ = false;
      announcedSession_ = 0;
      announceQueued_ = false;
      running_ = true;
    }
    startBarrier_.arrive_and_wait();
  }
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    controllers_.insert(controller);
  }
  updateSubscriptions();
  link.unlock();
  for (Listener* listener : implementation->listenersSnapshot()) {
    if (!callListener(controller, [&] { listener->onInit(*controller); })) break;
  }
  return true;
}

bool LinkController::teardown(Controller* controller) {
  // At process end (only this thread left) nothing is torn down.
  if (CountProcessThreads(2) == 1) return true;
  if (!controller) return false;
  bool present;
  {
    // Out of the set first: no call of its listeners begins from now on.
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (controllers_.empty()) return false;
    present = controllers_.erase(controller) != 0;
  }
  if (present) {
    waitForCallbacks(controller);
    for (Listener* listener : implementationOf(controller)->listenersSnapshot()) {
      callListener(controller, [&] { listener->onRemove(*controller); }, CallOf::LeavingController);
    }
  }
  updateSubscriptions();
  stopIfEmpty();
  return true;
}

void LinkController::stopIfEmpty() {
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
      if (!controllers_.empty() || !running_) return;
    }
    // A running callback may start a controller, which takes the link lock.
    waitForCallbacks(nullptr);
    std::unique_lock<std::mutex> link(linkLock_);
    std::unique_lock<std::recursive_mutex> controllers(controllersLock_);
    if (!controllers_.empty() || !running_) return;
    {
      std::lock_guard<std::mutex> calls(callbackLock_);
      if (runningElsewhere(nullptr) != 0) continue;  // one began meanwhile
    }
    // From here on no callback begins: running is false.
    markStopped();
    stopping_ = true;
    controllers.unlock();
    std::thread command = std::move(commandThread_), events = std::move(eventThread_),
                dispatch = std::move(dispatchThread_);
    if (threadOfLink == this || inCallOf(this)) {
      // This thread is one that the stop joins, or holds the call lock that
      // one of them may be waiting for.
      reaper_ = std::thread([this, command = std::move(command), events = std::move(events),
                             dispatch = std::move(dispatch)]() mutable {
        finishStop(std::move(command), std::move(events), std::move(dispatch));
      });
      return;
    }
    link.unlock();
    finishStop(std::move(command), std::move(events), std::move(dispatch));
    return;
  }
}

void LinkController::markStopped() {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  running_ = false;
  connected_ = false;
  delivering_ = false;
  announcedSession_ = 0;
  subscribedKinds_.clear();
}

void LinkController::finishStop(std::thread command, std::thread events, std::thread dispatch) {
  configHandler_.clearReceived();
  close();
  {
    std::lock_guard<std::mutex> commands(commandLock_);
    commands_.clear();
  }
  commandCondition_.notify_all();
  {
    std::lock_guard<std::mutex> ready(frameReadyLock_);
    framePending_ = true;
  }
  frameReadyCondition_.notify_all();
  {
    std::unique_lock<std::shared_mutex> frames(frameLock_);
    pending_.clear();
    history_.clear();
  }
  if (command.joinable()) command.join();
  if (events.joinable()) events.join();
  if (dispatch.joinable()) dispatch.join();
  closeLinkEndpoints();
  fetchQueued_ = false;
  {
    std::lock_guard<std::mutex> link(linkLock_);
    stopping_ = false;
  }
  stopDone_.notify_all();
}

void LinkController::notifyConnection(bool connected) {
  // After a loss the next frame event tries to authenticate at once.
  if (!connected && !hasSession()) raiseKeepAliveCount(2 * kKeepAliveEvents);
  if (!running_) return;
  // One queued announcement covers every change noted before it runs.
  if (announceQueued_.exchange(true)) return;
  pushCommand([this] {
    announceSession();
    return true;
  });
}

void LinkController::announceSession() {
  announceQueued_ = false;  // a change from now on queues another announcement
  std::unique_lock<std::recursive_mutex> controllers(controllersLock_);
  if (!running_) return;
  // The session first, then the count: the count grows before a new
  // session is stored, so a count read second is never older than the
  // session read first; a session made after these reads queues its own
  // announcement.
  const bool held = hasSession();
  const uint64_t made = sessionsMade();
  if (announcedSession_ != 0 && (!held || announcedSession_ != made)) {
    announcedSession_ = 0;
    connected_ = false;
    delivering_ = false;
    configHandler_.clearReceived();
    const Targets told = targets();
    controllers.unlock();
    tellListeners(told, false);
    controllers.lock();
    if (!running_) return;
  }
  if (!held || announcedSession_ == made) return;
  announcedSession_ = made;
  // A new session holds no subscriptions: the whole union is subscribed
  // here, and the whole configuration fetched, before any listener hears
  // of the session. Changes of the union from now on are queued behind.
  std::set<std::string> all;
  for (Controller* controller : controllers_) all.merge(implementationOf(controller)->eventKinds());
  subscribedKinds_ = all;
  configHandler_.clearReceived();
  controllers.unlock();
  if (!all.empty() && !requestEvents({all.begin(), all.end()}, true)) raiseKeepAliveCount(kKeepAliveEvents);
  configHandler_.refresh();
  controllers.lock();
  // A loss meanwhile has queued its own announcement, which follows this one.
  if (!running_) return;
  // Listeners added from here on hear of the session as they are added.
  connected_ = true;
  const Targets told = targets();
  controllers.unlock();
  tellListeners(told, true);
  controllers.lock();
  // Frames go out once every listener has heard onConnect.
  if (running_ && connected_ && announcedSession_ == made) delivering_ = true;
}

LinkController::Targets LinkController::targets() {
  Targets list;
  for (Controller* controller : controllers_)
    list.emplace_back(controller, implementationOf(controller)->listenersSnapshot());
  return list;
}

void LinkController::tellListeners(const Targets& targets, bool connected) {
  for (const auto& [target, listeners] : targets)
    for (Listener* listener : listeners) {
      Controller* controller = target;  // captured below: clang 14 captures no binding
      // Torn down, or the link stopped, by an earlier call.
      if (!callListener(controller, [&] {
            connected ? listener->onConnect(*controller) : listener->onDisconnect(*controller);
          }))
        break;
    }
}

template <typename F>
bool LinkController::callListener(Controller* controller, F&& call, CallOf kind) {
  // One call at a time, on whatever thread: a listener's state needs no lock
  // of its own. A call is counted only while this lock is held, so a thread
  // that holds it never waits for a call counted elsewhere.
  std::lock_guard<std::recursive_mutex> serial(callLock_);
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (kind != CallOf::LeavingController &&
        (!running_ || !controllers_.count(controller) || (kind == CallOf::Frames && !delivering_)))
      return false;
    std::lock_guard<std::mutex> calls(callbackLock_);
    ++runningCalls_[controller];
  }
  runningCalls.push_back({this, controller});
  try {
    call();
  } catch (...) {
    // A listener's failure must not stop the others or the link.
  }
  runningCalls.pop_back();
  {
    std::lock_guard<std::mutex> calls(callbackLock_);
    auto it = runningCalls_.find(controller);
    if (it != runningCalls_.end() && --it->second <= 0) runningCalls_.erase(it);
  }
  callbackDone_.notify_all();
  return true;
}

int LinkController::runningElsewhere(Controller* controller) const {
  int n = 0;
  for (const auto& [c, count] : runningCalls_)
    if (!controller || c == controller) n += count;
  for (const RunningCall& call : runningCalls)
    if (call.link == this && (!controller || call.controller == controller)) --n;
  return n;
}

void LinkController::waitForCallbacks(Controller* controller) {
  std::vector<Controller*> own;
  for (const RunningCall& call : runningCalls)
    if (call.link == this) own.push_back(call.controller);
  std::unique_lock<std::mutex> calls(callbackLock_);
  // Set aside while waiting: a thread that waits for this one's controller
  // in turn (two callbacks destroying each other's controllers) goes on.
  for (Controller* c : own)
    if (--runningCalls_[c] <= 0) runningCalls_.erase(c);
  if (!own.empty()) callbackDone_.notify_all();
  callbackDone_.wait(calls, [&] {
    for (const auto& [c, count] : runningCalls_)
      if (!controller || c == controller) return false;
    return true;
  });
  for (Controller* c : own) ++runningCalls_[c];
}

void LinkController::raiseKeepAliveCount(uint32_t count) {
  uint32_t now = keepAliveCount_;
  while (now < count && !keepAliveCount_.compare_exchange_weak(now, count)) {
  }
}

bool LinkController::notifyConnect(Listener* listener, Controller* controller) {
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    // Only the listener's own controller: the others do not deliver to it.
    if (!listener || !connected_ || !controllers_.count(controller)) return false;
    if (implementationOf(controller)->hasListener(listener)) return false;
  }
  return callListener(controller, [&] { listener->onConnect(*controller); });
}

bool LinkController::removeListener(Listener* listener) {
  if (!listener) return false;
  Controller* holder = nullptr;
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    for (Controller* controller : controllers_)
      if (implementationOf(controller)->hasListener(listener)) {
        holder = controller;
        break;
      }
  }
  return holder && callListener(holder, [&] { listener->onRemove(*holder); });
}

bool LinkController::connected() {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  return connected_;
}

// ---- subscriptions and the command worker ----

bool LinkController::updateSubscriptions() {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  if (!running_) return false;
  std::set<std::string> all;
  for (Controller* controller : controllers_) all.merge(implementationOf(controller)->eventKinds());
  if (all == subscribedKinds_) return false;
  std::vector<std::string> added, removed;
  for (const std::string& name : all)
    if (!subscribedKinds_.count(name)) added.push_back(name);
  for (const std::string& name : subscribedKinds_)
    if (!all.count(name)) removed.push_back(name);
  // A subscription that finds no service (not started yet, or not answering
  // in time) leaves the link without a session: the next event received
  // authenticates, instead of the next keep-alive period's end.
  if (!added.empty())
    pushCommand([this, added] { return requestEvents(added, true); },
                [this](bool done) {
                  if (!done) raiseKeepAliveCount(kKeepAliveEvents);
                });
  if (!removed.empty()) pushCommand([this, removed] { return requestEvents(removed, false); });
  subscribedKinds_ = std::move(all);
  return !added.empty() || !removed.empty();
}

void LinkController::pushCommand(Work work, Completion completion) {
  {
    std::lock_guard<std::mutex> commands(commandLock_);
    commands_.emplace_back(std::move(work), std::move(completion));
  }
  commandCondition_.notify_all();
}

void LinkController::commandWorker() {
  threadOfLink = this;
  startBarrier_.arrive_and_wait();
  std::unique_lock<std::mutex> commands(commandLock_);
  while (running_) {
    while (!commands_.empty() && running_) {
      std::pair<Work, Completion> item = std::move(commands_.front());
      commands_.pop_front();
      if (item.first) {
        commands.unlock();
        const bool result = item.first();
        if (item.second) item.second(result);
        commands.lock();
      }
    }
    if (!running_) break;
    commandCondition_.wait(commands, [this] { return !commands_.empty() || !running_; });
  }
}

// ---- events, frames and history ----

void LinkController::eventThread() {
  threadOfLink = this;
  startBarrier_.arrive_and_wait();
  while (running_) {
    Message::Message message;
    if (!receiveEvent(message) || !message.has_event()) continue;
    Message::Event* event = message.mutable_event();
    if (event->type() == Message::Event::EVENT_FRAME) {
      {
        std::unique_lock<std::shared_mutex> frames(frameLock_);
        if (running_) pending_.push_back(Frame(new FrameImplementation(event->mutable_frame())));
      }
      {
        std::lock_guard<std::mutex> ready(frameReadyLock_);
        framePending_ = true;
      }
      frameReadyCondition_.notify_all();
      if (++keepAliveCount_ >= kKeepAliveEvents) {
        // Lowered before the request, so that a loss noted meanwhile (which
        // raises the count) is not forgotten.
        keepAliveCount_ = 0;
        // Still without a session: another try a few events later.
        if (!keepAlive()) raiseKeepAliveCount(kKeepAliveEvents - kSessionRetryEvents);
      }
    } else if (event->type() == Message::Event::EVENT_CONFIG && event->has_config_settings()) {
      applyConfigEvent(event->config_settings());
    }
  }
}

void LinkController::dispatchThread() {
  threadOfLink = this;
  startBarrier_.arrive_and_wait();
  while (running_) {
    {
      std::unique_lock<std::mutex> ready(frameReadyLock_);
      if (running_ && !framePending_) frameReadyCondition_.wait(ready);
      framePending_ = false;
    }
    if (!running_) break;
    // A frame can reach this batch before its wake-up is flagged: the
    // wake-up then finds nothing new, and the listeners are not told again.
    bool newFrames;
    {
      std::unique_lock<std::shared_mutex> frames(frameLock_);
      // Newest first: each frame of the batch goes in front of the one before.
      newFrames = running_ && !pending_.empty();
      if (newFrames)
        for (Frame& frame : pending_) history_.push_front(frame);
      pending_.clear();
    }
    if (!newFrames) continue;
    Targets told;
    {
      std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
      if (running_ && delivering_) told = targets();
    }
    // A listener may tear a controller down (and with the last one the
    // link): each call first checks that its controller is still there.
    for (const auto& [target, listeners] : told)
      for (Listener* listener : listeners) {
        Controller* controller = target;  // captured below: clang 14 captures no binding
        if (!callListener(controller, [&] { listener->onFrame(*controller); }, CallOf::Frames)) break;
      }
  }
}

Frame LinkController::frame(int n) {
  std::shared_lock<std::shared_mutex> frames(frameLock_);
  if (n >= 0 && n < static_cast<int>(history_.size())) return history_[static_cast<size_t>(n)];
  frames.unlock();
  return Frame();
}

// ---- configuration and screens ----

bool LinkController::fetchSettings(Value::Object& values) {
  Message::ConfigSettings settings;
  if (!getConfig(settings)) return false;
  values = ConfigMessageHandler::ReceivedValues(settings);
  return true;
}

void LinkController::applyConfigEvent(const Message::ConfigSettings& settings) {
  if (configHandler_.applyEvent(ConfigMessageHandler::ReceivedValues(settings))) rebuildScreens();
}

void LinkController::rebuildScreens() {
  std::vector<ScreenImplementation> screens = BuildScreens(config_);  // reads under the handler's lock
  std::unique_lock<std::shared_mutex> frames(frameLock_);
  screens_ = std::move(screens);
}

std::vector<Screen> LinkController::screens() {
  // The fetch goes to the command worker: a caller never waits for the service.
  if (!configHandler_.received() && running_ && !fetchQueued_.exchange(true))
    pushCommand([this] {
      fetchQueued_ = false;
      return configHandler_.refresh();
    });
  std::shared_lock<std::shared_mutex> frames(frameLock_);
  std::vector<Screen> list;
  list.reserve(screens_.size());
  for (const ScreenImplementation& s : screens_) list.emplace_back(s);
  return list;
}

std::vector<double> LinkController::requestViewFrustum() {
  std::vector<double> out(18, 0.0);
  ResourceClient::requestViewFrustum(out);
  return out;
}

}  // namespace Vorn
