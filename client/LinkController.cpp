#include "client/LinkController.h"

#include <algorithm>
#include <map>

#include "client/ListenerCalls.h"
#include "client/ProcessInfo.h"
#include "runtime/ValueMessages.h"

namespace Vorn {

namespace {

// The link whose command worker, event or dispatch thread this is, if any.
thread_local const LinkController* threadOfLink = nullptr;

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
  if (ListenerCalls::inCall()) return;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (const std::shared_ptr<LinkController>& link : links) {
    if (threadOfLink == link.get()) continue;
    std::unique_lock<std::mutex> guard(link->linkLock_);
    // A stop whose thread joins one that runs a listener goes on as long as
    // that listener does: the process does not wait for a program's own
    // callback. Looked at again every few milliseconds, as nothing signals
    // a call's beginning here.
    while (link->reapers_ != 0 && !ListenerCalls::get().anyCallOf(link.get())) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      link->stopDone_.wait_until(guard, std::min(until, now + std::chrono::milliseconds(10)));
    }
  }
}

ControllerImplementation* LinkController::implementationOf(const Controller& controller) {
  return static_cast<ControllerImplementation*>(InterfaceAccess::reference(controller));
}

bool LinkController::start(Controller* controller) {
  ControllerImplementation* implementation = implementationOf(*controller);
  if (!implementation->link || implementation->link->host_ != host_) return false;
  // The handle its listeners are given. It keeps the implementation while
  // they run, should one of them destroy the controller.
  const Member member{implementation, std::make_shared<Controller>(*controller)};
  const uint64_t serial = ListenerCalls::newSerial();
  {
    std::lock_guard<std::mutex> link(linkLock_);
    {
      // Passed by announcements and frames until initListeners() is done.
      std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
      initPending_.insert(serial);
      // Never waits for a stop, which may be joining a thread that waits for
      // this one's caller: the thread finishing it opens the link.
      if (stopping_) queued_[serial] = member;
    }
    if (!stopping_) enter(serial, member);
  }
  initListeners(serial, member.handle);
  return true;
}

void LinkController::enter(uint64_t serial, const Member& member) {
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
    queued_.erase(serial);
    controllers_[serial] = member;
  }
  updateSubscriptions();
}

void LinkController::initListeners(uint64_t serial, const std::shared_ptr<Controller>& handle) {
  const std::vector<Listener*> listeners = implementationOf(*handle)->listenersSnapshot();
  for (Listener* listener : listeners)
    if (!callListener(serial, handle, listener, [&] { listener->onInit(*handle); }, CallOf::Init)) break;
  catchUp(serial, handle, listeners, nullptr);
}

void LinkController::catchUp(uint64_t serial, const std::shared_ptr<Controller>& handle,
                             const std::vector<Listener*>& listeners, Listener* added) {
  uint64_t heard = 0;  // the session they were told of; 0 for none
  for (;;) {
    uint64_t now;
    {
      std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
      const bool member = isMember(serial);
      now = member && connected_ && onLink(serial) ? announcedSession_ : 0;
      if (!member || now == heard) {
        // Under the lock under which announcements copy their targets:
        // from here on they tell these listeners.
        if (added)
          pendingListeners_.erase({serial, added});
        else
          initPending_.erase(serial);
        return;
      }
    }
    // A session lost, or replaced, while they were told of it.
    const bool connect = heard == 0;
    heard = connect ? now : 0;
    for (Listener* listener : listeners)
      callListener(serial, handle, listener,
                   [&] { connect ? listener->onConnect(*handle) : listener->onDisconnect(*handle); });
  }
}

uint64_t LinkController::find(const ControllerImplementation* implementation, const Member** member) const {
  for (const std::map<uint64_t, Member>* members : {&controllers_, &queued_})
    for (const auto& [serial, m] : *members)
      if (m.implementation == implementation) {
        if (member) *member = &m;
        return serial;
      }
  return 0;
}

bool LinkController::teardown(ControllerImplementation* implementation) {
  // At process end (only this thread left) nothing is torn down.
  if (CountProcessThreads(2) == 1) return true;
  if (!implementation) return false;
  uint64_t serial;
  std::shared_ptr<Controller> handle;
  // Taken as it leaves: a listener added from now on is only kept.
  std::vector<Listener*> listeners;
  {
    // Off the link (or out of the queue) first: no call of its listeners
    // begins from now on.
    std::lock_guard<std::mutex> link(linkLock_);
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (controllers_.empty() && queued_.empty()) return false;
    const Member* member = nullptr;
    serial = find(implementation, &member);
    if (member) handle = member->handle;
    controllers_.erase(serial);
    queued_.erase(serial);
    // Gone before its start told its listeners onInit: they hear nothing
    // of it.
    if (serial != 0 && initPending_.erase(serial) == 0) listeners = implementation->listenersSnapshot();
  }
  if (serial != 0) {
    ListenerCalls& calls = ListenerCalls::get();
    calls.waitForCalls(serial);
    for (Listener* listener : listeners) {
      // A listener whose call for this controller is parked in a wait for
      // this thread hears onRemove when that call ends; one whose call is
      // on this thread's stack hears it here, nested in that call.
      if (!calls.deferRemoval(serial, listener))
        callListener(
            serial, handle, listener, [&] { listener->onRemove(*handle); }, CallOf::LeavingController);
    }
  }
  updateSubscriptions();
  stopIfEmpty();
  return true;
}

void LinkController::stopIfEmpty() {
  std::unique_lock<std::mutex> link(linkLock_);
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (!controllers_.empty() || !running_) return;
    // From here on no call begins on the link's threads.
    markStopped();
  }
  // Its threads that wait to call a listener give up.
  ListenerCalls::get().wake();
  stopping_ = true;
  const std::vector<std::thread::id> threads{commandThread_.get_id(), eventThread_.get_id(),
                                             dispatchThread_.get_id()};
  std::thread command = std::move(commandThread_), events = std::move(eventThread_),
              dispatch = std::move(dispatchThread_);
  if (threadOfLink == this || ListenerCalls::get().anyCallOn(this, threads)) {
    // This thread is one that the stop joins, or a listener runs on one of
    // them (and may wait for this thread's caller): a thread of its own
    // finishes the stop. It is detached, and waited for at the process's
    // end.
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
  if (command.joinable()) command.join();
  if (events.joinable()) events.join();
  if (dispatch.joinable()) dispatch.join();
  closeLinkEndpoints();
  fetchQueued_ = false;
  // What the link kept for its controllers goes with them: the next
  // controller starts from the service's configuration as it is then.
  configHandler_.reset();
  {
    std::unique_lock<std::shared_mutex> frames(frameLock_);
    pending_.clear();
    history_.clear();
    screens_.clear();
  }
  // Controllers started meanwhile: the link opens again for them. Their
  // listeners heard onInit on the threads that made them; the announcements
  // tell them of the session.
  {
    std::lock_guard<std::mutex> link(linkLock_);
    stopping_ = false;
    const std::map<uint64_t, Member> queued = queued_;
    for (const auto& [serial, member] : queued) enter(serial, member);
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
  for (const auto& entry : controllers_) all.merge(entry.second.implementation->eventKinds());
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
  for (const auto& [serial, member] : controllers_) {
    if (initPending_.count(serial)) continue;  // its start tells its listeners itself
    Target target{serial, member.handle, member.implementation->listenersSnapshot()};
    // So does the thread that added a listener.
    std::erase_if(target.listeners,
                  [&, serial = serial](Listener* listener) { return pendingListeners_.count({serial, listener}) != 0; });
    list.push_back(std::move(target));
  }
  return list;
}

void LinkController::tellListeners(const Targets& targets, bool connected) {
  for (const Target& target : targets)
    for (Listener* listener : target.listeners) {
      const Controller& controller = *target.handle;
      // Torn down, or the link stopped, by an earlier call.
      if (!callListener(target.serial, target.handle, listener, [&] {
            connected ? listener->onConnect(controller) : listener->onDisconnect(controller);
          }))
        break;
    }
}

bool LinkController::mayCall(uint64_t serial, const Controller& controller, Listener* listener,
                             CallOf kind) const {
  switch (kind) {
    case CallOf::LeavingController:
      return true;
    case CallOf::Adding:
      if (implementationOf(controller)->hasListener(listener)) return false;
      [[fallthrough]];
    case CallOf::Init:
      return isMember(serial);
    case CallOf::Frames:
      if (!delivering_ || pendingListeners_.count({serial, listener})) return false;
      [[fallthrough]];
    case CallOf::Controller:
      return running_ && onLink(serial);
  }
  return false;
}

template <typename F>
bool LinkController::callListener(uint64_t serial, const std::shared_ptr<Controller>& handle, Listener* listener,
                                  F&& call, CallOf kind) {
  ListenerCalls& calls = ListenerCalls::get();
  calls.beforeCall(listener);
  bool began;
  {
    // Counted under the lock under which a teardown takes the controller
    // off the link: the teardown then waits for this call.
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (!mayCall(serial, *handle, listener, kind)) return false;
    began = calls.tryBegin(listener, this, serial);
    if (began && kind == CallOf::Adding) admit(serial, *handle, listener);
  }
  if (!began) {
    // Another thread runs the listener. The link's own threads give up
    // waiting for it when the link stops.
    const bool ofLink = kind == CallOf::Controller || kind == CallOf::Frames;
    if (!calls.acquire(listener, ofLink ? &running_ : nullptr)) return false;
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (!mayCall(serial, *handle, listener, kind)) {
      calls.release(listener);
      return false;
    }
    calls.begin(listener, this, serial);
    if (kind == CallOf::Adding) admit(serial, *handle, listener);
  }
  try {
    call();
  } catch (...) {
    // A listener's failure must not stop the others or the link.
  }
  // The controller went while this call was under way, and its teardown
  // left the listener's onRemove to this call's end.
  while (calls.end(listener, this, serial)) {
    try {
      listener->onRemove(*handle);
    } catch (...) {
    }
  }
  return true;
}

void LinkController::admit(uint64_t serial, const Controller& controller, Listener* listener) {
  implementationOf(controller)->insertListener(*listener);
  pendingListeners_.insert({serial, listener});
}

void LinkController::raiseKeepAliveCount(uint32_t count) {
  uint32_t now = keepAliveCount_;
  while (now < count && !keepAliveCount_.compare_exchange_weak(now, count)) {
  }
}

bool LinkController::addListener(ControllerImplementation* implementation, Listener& listener) {
  uint64_t serial;
  // Keeps the implementation while onInit runs, should it destroy the
  // controller.
  std::shared_ptr<Controller> handle;
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    const Member* member = nullptr;
    serial = find(implementation, &member);
    if (member) handle = member->handle;
  }
  // Not started, or torn down (perhaps right now on another thread): there
  // is nothing to add it to, and it would never be called.
  if (serial == 0) return false;
  bool initialised = true;
  // The listener goes into the set as its onInit begins, in one step with
  // the check that it is not there yet: of two threads adding it at once,
  // one calls onInit and the other nothing. A teardown from then on tells
  // it onRemove after that onInit.
  const bool called = callListener(
      serial, handle, &listener,
      [&] {
        try {
          listener.onInit(*handle);
        } catch (...) {
          // A listener that fails to initialise is not added: it hears
          // nothing more, but for the onRemove of a teardown that took it
          // as it left, before this.
          initialised = false;
          std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
          implementation->eraseListener(listener);
          pendingListeners_.erase({serial, &listener});
        }
      },
      CallOf::Adding);
  // There already, or gone before onInit: nothing was called.
  if (!called || !initialised) return false;
  {
    std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
    if (!isMember(serial)) {
      // Its controller went during onInit: its teardown tells onRemove, or
      // has told it, and the listener is not added.
      pendingListeners_.erase({serial, &listener});
      return false;
    }
  }
  catchUp(serial, handle, {&listener}, &listener);
  return true;
}

bool LinkController::connected(const ControllerImplementation* implementation) {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  return connected_ && onLink(find(implementation));
}

// ---- subscriptions and the command worker ----

bool LinkController::updateSubscriptions() {
  std::lock_guard<std::recursive_mutex> controllers(controllersLock_);
  if (!running_) return false;
  std::set<std::string> all;
  for (const auto& entry : controllers_) all.merge(entry.second.implementation->eventKinds());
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
        const Controller& controller = *target.handle;
        if (!callListener(
                target.serial, target.handle, listener, [&] { listener->onFrame(controller); }, CallOf::Frames))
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
