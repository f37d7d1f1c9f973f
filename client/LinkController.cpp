#include "client/LinkController.h"

#include <algorithm>
#include <map>
#include <type_traits>

#include "client/ProcessInfo.h"
#include "runtime/ValueMessages.h"

namespace Vorn {

namespace {

// The listener calls running on this thread, innermost last. Fixed-size
// storage without a destructor: a controller destroyed by an exit handler,
// after this thread's thread-local objects were destroyed, still finds it.
struct RunningCall {
  const LinkController* link;
  uint64_t serial;  // of the controller called
};
struct RunningCalls {
  static constexpr int kMost = 64;  // calls nested in calls on one thread
  RunningCall calls[kMost];
  int count;
  const RunningCall* begin() const { return calls; }
  const RunningCall* end() const { return calls + count; }
};
thread_local RunningCalls runningCalls;  // zero-initialised
static_assert(std::is_trivially_destructible_v<RunningCalls>);

// The link whose command worker, event or dispatch thread this is, if any.
thread_local const LinkController* threadOfLink = nullptr;

// Whether this thread runs a listener call of `link`, and so holds its call
// lock, which the link's threads may be waiting for.
bool inCallOf(const LinkController* link) {
  for (const RunningCall& call : runningCalls)
    if (call.link == link) return true;
  return false;
}

// Every link made, for the wait at the process's end; never destroyed, as
// running links may outlive static destruction.
std::mutex& LinksLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<std::string, std::shared_ptr<LinkController>>& Links() {
  static auto* links = new std::map<std::string, std::shared_ptr<LinkController>>;
  return *links;
}

// Made with the first thread that finishes a stop; its destruction at the
// process's end waits for such threads, so that none runs on while the
// process tears its objects down.
struct StopsAtExit {
  ~StopsAtExit() { LinkController::waitForStops(std::chrono::seconds(10)); }
};

}  // namespace

LinkController::LinkController(const std::string& host)
    : history_(kHistorySize), pending_(kHistorySize), configHandler_(this), host_(host) {
  static_cast<ConfigImplementation*>(InterfaceAccess::reference(config_))->handler = &configHandler_;
}

LinkController::~LinkController() {
  // Not running by now: links are destroyed only at process end.
  if (commandThread_.joinable()) commandThread_.detach();
  if (eventThread_.joinable()) eventThread_.detach();
  if (dispatchThread_.joinable()) dispatchThread_.detach();
}

std::shared_ptr<LinkController> LinkController::get(const std::string& host) {
  std::lock_guard<std::mutex> guard(LinksLock());
  std::shared_ptr<LinkController>& link = Links()[host];
  if (!link) link = std::make_shared<LinkController>(host);
  return link;
}

void LinkController::waitForStops(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<LinkController>> links;
  {
    std::lock_guard<std::mutex> guard(LinksLock());
    for (const auto& entry : Links()) links.push_back(entry.second);
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  for (const std::shared_ptr<LinkController>& link : links) {
    if (threadOfLink == link.get() || inCallOf(link.get())) continue;
    std::unique_lock<std::mutex> guard(link->linkLock_);
    link->stopDone_.wait_until(guard, until, [&] { return link->reapers_ == 0; });
  }
}

ControllerImplementation* LinkController::implementationOf(Controller* controller) {
  return static_cast<ControllerImplementation*>(InterfaceAccess::reference(*controller));
}

bool LinkController::start(Controller* controller) {
  std::unique_lock<std::mutex> link(linkLock_);
  ControllerImplementation* implementation = implementationOf(controller);
  if (!implementation->link || implementation->link->host_ != host_) return false;
  // A stop must be complete before the link opens again. A thread that the
  // stop joins, or that holds the call lock (which a joined thread may wait
  // for), cannot wait for it: the thread finishing the stop starts this
  // controller then.
  while (stopping_) {
    if (threadOfLink == this || inCallOf(this)) {
      queuedStarts_.push_back(controller);
      return true;
    }
    stopDone_.wait(link);
  }
  const uint64_t serial = enter(controller);
  link.unlock();
  initListeners(controller, serial);
  return true;
}

uint64_t LinkController::enter(Controller* controller) {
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
  uint64_t serial;
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    serial = ++lastSerial_;
    controllers_[controller] = serial;
    initPending_.insert(serial);
  }
  updateSubscriptions();
  return serial;
}

void LinkController::initListeners(Controller* controller, uint64_t serial) {
  // Under the call lock throughout, as a listener added meanwhile is: each
  // of its listeners hears onInit once, then onConnect once the session is
  // announced, before any other call.
  std::lock_guard<std::recursive_mutex> oneAtATime(callLock_);
  std::vector<Listener*> listeners;
  bool tell;
  {
    // Until now announcements and frames passed it by (see targets()).
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (!initPending_.erase(serial)) return;  // torn down meanwhile
    listeners = implementationOf(controller)->listenersSnapshot();
    tell = connected_;
  }
  for (Listener* listener : listeners)
    if (!callListener(controller, serial, [&] { listener->onInit(*controller); })) return;
  if (tell)
    for (Listener* listener : listeners)
      if (!callListener(controller, serial, [&] { listener->onConnect(*controller); })) return;
}

uint64_t LinkController::serialOf(Controller* controller) const {
  auto it = controllers_.find(controller);
  return it == controllers_.end() ? 0 : it->second;
}

bool LinkController::teardown(Controller* controller) {
  // At process end (only this thread left) nothing is torn down.
  if (CountProcessThreads(2) == 1) return true;
  if (!controller) return false;
  {
    // Queued behind a stop, never started: nothing of it was called.
    std::lock_guard<std::mutex> link(linkLock_);
    auto queued = std::find(queuedStarts_.begin(), queuedStarts_.end(), controller);
    if (queued != queuedStarts_.end()) {
      queuedStarts_.erase(queued);
      return true;
    }
  }
  uint64_t serial;
  bool initialised;
  {
    // Out of the set first: no call of its listeners begins from now on.
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (controllers_.empty()) return false;
    serial = serialOf(controller);
    controllers_.erase(controller);
    // Started by another thread and gone before its listeners heard onInit:
    // they hear nothing of it.
    initialised = initPending_.erase(serial) == 0;
  }
  if (serial != 0 && initialised) {
    waitForCallbacks(serial);
    for (Listener* listener : implementationOf(controller)->listenersSnapshot()) {
      callListener(controller, serial, [&] { listener->onRemove(*controller); }, CallOf::LeavingController);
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
    waitForCallbacks(0);
    std::unique_lock<std::mutex> link(linkLock_);
    std::unique_lock<std::recursive_mutex> controllers(controllersLock_);
    if (!controllers_.empty() || !running_) return;
    {
      std::lock_guard<std::mutex> calls(callbackLock_);
      if (runningElsewhere(0) != 0) continue;  // one began meanwhile
    }
    // From here on no callback begins: running is false.
    markStopped();
    stopping_ = true;
    controllers.unlock();
    std::thread command = std::move(commandThread_), events = std::move(eventThread_),
                dispatch = std::move(dispatchThread_);
    if (threadOfLink == this || inCallOf(this)) {
      // This thread is one that the stop joins, or holds the call lock that
      // one of them may be waiting for: a thread of its own finishes the
      // stop. It is detached (a start waits for the stop, not for it), and
      // waited for at the process's end.
      static StopsAtExit waitAtExit;
      ++reapers_;
      std::thread([this, command = std::move(command), events = std::move(events),
                   dispatch = std::move(dispatch)]() mutable {
        finishStop(std::move(command), std::move(events), std::move(dispatch));
        {
          std::lock_guard<std::mutex> guard(linkLock_);
          --reapers_;
        }
        stopDone_.notify_all();
      }).detach();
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
  // Controllers made meanwhile by threads that could not wait start now,
  // before any waiting start goes on.
  std::vector<std::pair<Controller*, uint64_t>> started;
  {
    std::lock_guard<std::mutex> link(linkLock_);
    stopping_ = false;
    for (Controller* controller : queuedStarts_) started.emplace_back(controller, enter(controller));
    queuedStarts_.clear();
  }
  stopDone_.notify_all();
  for (const auto& [controller, serial] : started) initListeners(controller, serial);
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
  for (const auto& entry : controllers_) all.merge(implementationOf(entry.first)->eventKinds());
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
  for (const auto& [controller, serial] : controllers_)
    if (!initPending_.count(serial))  // its start tells its listeners itself
      list.push_back({controller, serial, implementationOf(controller)->listenersSnapshot()});
  return list;
}

void LinkController::tellListeners(const Targets& targets, bool connected) {
  for (const Target& target : targets)
    for (Listener* listener : target.listeners) {
      Controller* controller = target.controller;
      // Torn down, or the link stopped, by an earlier call.
      if (!callListener(controller, target.serial, [&] {
            connected ? listener->onConnect(*controller) : listener->onDisconnect(*controller);
          }))
        break;
    }
}

template <typename F>
bool LinkController::callListener(Controller* controller, uint64_t serial, F&& call, CallOf kind) {
  // One call at a time, on whatever thread: a listener's state needs no lock
  // of its own. A call is counted only while this lock is held, so a thread
  // that holds it never waits for a call counted elsewhere.
  std::lock_guard<std::recursive_mutex> oneAtATime(callLock_);
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    // The serial, not the address: a controller made where a destroyed one
    // was is another controller, with other listeners.
    if (kind != CallOf::LeavingController &&
        (!running_ || serialOf(controller) != serial || (kind == CallOf::Frames && !delivering_)))
      return false;
    if (runningCalls.count == RunningCalls::kMost) return false;  // callbacks nested beyond reason
    std::lock_guard<std::mutex> calls(callbackLock_);
    ++runningCalls_[serial];
  }
  runningCalls.calls[runningCalls.count++] = {this, serial};
  try {
    call();
  } catch (...) {
    // A listener's failure must not stop the others or the link.
  }
  --runningCalls.count;
  {
    std::lock_guard<std::mutex> calls(callbackLock_);
    auto it = runningCalls_.find(serial);
    if (it != runningCalls_.end() && --it->second <= 0) runningCalls_.erase(it);
  }
  callbackDone_.notify_all();
  return true;
}

int LinkController::runningElsewhere(uint64_t serial) const {
  int n = 0;
  for (const auto& [s, count] : runningCalls_)
    if (serial == 0 || s == serial) n += count;
  for (const RunningCall& call : runningCalls)
    if (call.link == this && (serial == 0 || call.serial == serial)) --n;
  return n;
}

void LinkController::waitForCallbacks(uint64_t serial) {
  std::vector<uint64_t> own;
  for (const RunningCall& call : runningCalls)
    if (call.link == this) own.push_back(call.serial);
  std::unique_lock<std::mutex> calls(callbackLock_);
  // Set aside while waiting: a thread that waits for this one's controller
  // in turn (two callbacks destroying each other's controllers) goes on.
  for (uint64_t s : own)
    if (--runningCalls_[s] <= 0) runningCalls_.erase(s);
  if (!own.empty()) callbackDone_.notify_all();
  callbackDone_.wait(calls, [&] {
    for (const auto& [s, count] : runningCalls_)
      if (serial == 0 || s == serial) return false;
    return true;
  });
  for (uint64_t s : own) ++runningCalls_[s];
}

void LinkController::raiseKeepAliveCount(uint32_t count) {
  uint32_t now = keepAliveCount_;
  while (now < count && !keepAliveCount_.compare_exchange_weak(now, count)) {
  }
}

bool LinkController::addListener(Controller* controller, Listener& listener) {
  ControllerImplementation* implementation = implementationOf(controller);
  // Held throughout: no other call of any listener runs meanwhile, so the
  // listener is never called on two threads at once, onInit included.
  std::lock_guard<std::recursive_mutex> oneAtATime(callLock_);
  if (implementation->hasListener(&listener)) return false;
  uint64_t serial;
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    serial = serialOf(controller);
    // Queued behind a stop, or started and not yet initialised: its start
    // calls onInit (and onConnect) for every listener it has by then.
    if (serial == 0 || initPending_.count(serial)) return implementation->insertListener(listener);
  }
  bool initialised = true;
  callListener(controller, serial, [&] {
    try {
      listener.onInit(*controller);
    } catch (...) {
      initialised = false;  // a listener that fails to initialise is not added
    }
  });
  if (!initialised) return false;
  bool tell;
  {
    // Inserted, and connected_ read, under the lock under which an
    // announcement sets connected_ and copies the listeners: exactly one of
    // the two tells this listener of the session.
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (!implementation->insertListener(listener)) return false;
    tell = connected_ && serialOf(controller) == serial;
  }
  if (tell) callListener(controller, serial, [&] { listener.onConnect(*controller); });
  return true;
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
  for (const auto& entry : controllers_) all.merge(implementationOf(entry.first)->eventKinds());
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
    for (const Target& target : told)
      for (Listener* listener : target.listeners) {
        Controller* controller = target.controller;
        if (!callListener(controller, target.serial, [&] { listener->onFrame(*controller); }, CallOf::Frames))
          break;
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
