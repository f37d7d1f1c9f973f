#include "client/LinkController.h"

#include <map>

#include "client/ProcessInfo.h"
#include "runtime/ValueMessages.h"

namespace Vorn {

namespace {

// The link whose listener callback runs on this thread, if any.
thread_local const LinkController* callbackLink = nullptr;

template <typename F>
void CallListener(const LinkController* link, F&& call) {
  const LinkController* outer = callbackLink;
  callbackLink = link;
  try {
    call();
  } catch (...) {
    // A listener's failure must not stop the others or the link.
  }
  callbackLink = outer;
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
  // A stop finished by another thread must be complete before the link
  // opens again; a callback of the stopping link cannot wait for it.
  std::thread reaper;
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (reaper_.joinable() && callbackLink == this) return false;
    reaper = std::move(reaper_);
  }
  if (reaper.joinable()) reaper.join();
  if (controllers_.empty() && !running_) {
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
  for (Listener* listener : implementation->listenersSnapshot())
    CallListener(this, [&] { listener->onInit(*controller); });
  return true;
}

bool LinkController::teardown(Controller* controller) {
  // At process end (only this thread left) nothing is torn down.
  if (CountProcessThreads(2) == 1) return true;
  if (!controller) return false;
  // Inside one of this link's callbacks the controllers lock is held and
  // the caller may be a thread that stopping joins: the stop is finished by
  // another thread.
  if (callbackLink == this) return teardownFromCallback(controller);
  std::unique_lock<std::mutex> link(linkLock_);
  std::unique_lock<std::recursive_mutex> controllers(controllersLock_);
  if (controllers_.empty()) return false;
  if (controllers_.count(controller)) {
    for (Listener* listener : implementationOf(controller)->listenersSnapshot())
      CallListener(this, [&] { listener->onRemove(*controller); });
    controllers_.erase(controller);
  }
  controllers.unlock();
  updateSubscriptions();
  controllers.lock();
  if (controllers_.empty()) {
    markStopped();
    controllers.unlock();
    finishStop(std::move(commandThread_), std::move(eventThread_), std::move(dispatchThread_));
  }
  return true;
}

bool LinkController::teardownFromCallback(Controller* controller) {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  if (controllers_.empty()) return false;
  if (controllers_.count(controller)) {
    for (Listener* listener : implementationOf(controller)->listenersSnapshot())
      CallListener(this, [&] { listener->onRemove(*controller); });
    controllers_.erase(controller);
  }
  updateSubscriptions();
  if (!controllers_.empty()) return true;
  markStopped();
  reaper_ = std::thread([this, command = std::move(commandThread_), events = std::move(eventThread_),
                         dispatch = std::move(dispatchThread_)]() mutable {
    finishStop(std::move(command), std::move(events), std::move(dispatch));
  });
  return true;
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
  // The count first: a session made after it is seen by the next
  // announcement, never announced under an older count.
  const uint64_t made = sessionsMade();
  const bool held = hasSession();
  if (announcedSession_ != 0 && (!held || announcedSession_ != made)) {
    announcedSession_ = 0;
    connected_ = false;
    delivering_ = false;
    configHandler_.clearReceived();
    tellListeners(false);
    if (!running_) return;
  }
  if (!held || announcedSession_ == made) return;
  announcedSession_ = made;
  // A new session holds no subscriptions and gets the whole configuration.
  subscribedKinds_.clear();
  updateSubscriptions();
  configHandler_.clearReceived();
  controllers.unlock();
  configHandler_.refresh();
  controllers.lock();
  // A loss meanwhile has queued its own announcement, which follows this one.
  if (!running_) return;
  connected_ = true;
  delivering_ = true;
  tellListeners(true);
}

void LinkController::tellListeners(bool connected) {
  const std::vector<Controller*> snapshot(controllers_.begin(), controllers_.end());
  for (Controller* controller : snapshot) {
    if (!controllers_.count(controller)) continue;  // torn down by a callback
    for (Listener* listener : implementationOf(controller)->listenersSnapshot()) {
      if (!running_ || !controllers_.count(controller)) break;
      CallListener(
          this, [&] { connected ? listener->onConnect(*controller) : listener->onDisconnect(*controller); });
    }
  }
}

void LinkController::raiseKeepAliveCount(uint32_t count) {
  uint32_t now = keepAliveCount_;
  while (now < count && !keepAliveCount_.compare_exchange_weak(now, count)) {
  }
}

bool LinkController::notifyConnect(Listener* listener, Controller* controller) {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  // Only the listener's own controller: the others do not deliver to it.
  if (!listener || !delivering_ || !controllers_.count(controller)) return false;
  if (implementationOf(controller)->hasListener(listener)) return false;
  CallListener(this, [&] { listener->onConnect(*controller); });
  return true;
}

bool LinkController::removeListener(Listener* listener) {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  if (!listener) return false;
  for (Controller* controller : controllers_) {
    if (!implementationOf(controller)->hasListener(listener)) continue;
    CallListener(this, [&] { listener->onRemove(*controller); });
    return true;
  }
  return false;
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
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (running_ && delivering_ && newFrames) {
      // A listener may tear its controller down (and with the last one the
      // link): each call first checks that its controller is still there.
      const std::vector<Controller*> snapshot(controllers_.begin(), controllers_.end());
      for (Controller* controller : snapshot) {
        if (!controllers_.count(controller)) continue;
        for (Listener* listener : implementationOf(controller)->listenersSnapshot()) {
          if (!running_ || !controllers_.count(controller)) break;
          CallListener(this, [&] { listener->onFrame(*controller); });
        }
      }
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
