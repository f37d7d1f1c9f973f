// One connection to the service per host, shared by every controller of the
// process that names that host.
//
// It runs while at least one controller is started on it: the first start
// opens the endpoints and starts three threads (the command worker, which
// runs queued requests one after the other; the event thread, which stores
// frames and applies configuration events; the dispatch thread, which moves
// frames into the history and calls onFrame), and the teardown of the last
// controller joins them and closes the endpoints. The first queued request
// (the subscription) authenticates; once a session exists every event kind
// of every controller is subscribed, the configuration is fetched and the
// listeners hear onConnect.
//
// Sessions are made and lost on several threads (a request's, the event
// thread's keep-alive, the heartbeat's time-out); that thread only notes
// the change and queues its announcement. The command worker announces:
// it compares the session held then with the one last announced, so the
// listeners hear onDisconnect and onConnect in order, once per change. A
// new session is subscribed and its configuration fetched there, before
// any listener hears onConnect. The event thread, which re-arms the
// heartbeat, thus never runs a listener nor waits for one: however long a
// listener takes, the session stays while events arrive.
//
// Listener calls: each listener runs on one thread at a time, whichever
// links and threads call it (ListenerCalls); calls of other listeners run
// side by side, so making a controller or adding a listener waits at most
// for a running call of that same listener. Each thread of the link calls
// its listeners one after another. onInit runs on the thread that makes the
// controller or adds the listener, and so does the onConnect of a listener
// added while the session is up: a controller's listeners, or an added one,
// are passed by announcements and frames until that thread has told them
// onInit and what the session is. onRemove runs on the thread that destroys
// the controller (nested in the callback that destroys its own controller),
// or, when a call of that listener for it is parked on another thread in a
// wait for the destroying thread, right after that call on its thread; the
// rest on the link's threads. An added listener goes into its controller's
// set as its onInit begins, so a teardown from then on tells it onRemove.
//
// Each start gives the controller a serial number that is never given
// again, and a handle of its own (a copy of the owner) that its listeners'
// callbacks are given: the owner may be destroyed while a parked callback
// still holds the handle. A call begins only while its controller is on the
// link with that serial. A controller leaves the link first, so no new call
// of it begins, and its teardown then waits for its calls running on other
// threads. A callback may therefore make and destroy controllers, add
// listeners and event kinds and make requests.
//
// The link stops when its last controller goes. Its threads are joined by
// the thread that destroyed that controller, or by a thread of its own when
// that is one of them or a listener call runs on one of them. A controller
// made while a stop is being finished is queued: its listeners hear onInit
// at once, and the link opens again for it once the stop is done. What the
// link kept for its controllers (the configuration's values, changed or
// not, and the screens) goes with the stop. Stops still being finished are
// waited for (within a bound) when the process ends; the library is never
// unloaded (it is linked with -z nodelete), so a host that unloads a
// plug-in right after its last controller went leaves them running in
// mapped code.
//
// Locks, in the order they may be taken: link lock, controllers lock
// (recursive), frame lock, request lock; the link lock and the controllers
// lock also before the command lock, which is taken last (the threads that
// note a change of session take it alone). ListenerCalls' lock comes after
// all of them. None is held while a listener runs; the configuration
// handler's lock is never held while any of these is taken, and no lock but
// the request lock is held while a request waits for the service.
#pragma once

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <boost/circular_buffer.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Vorn/Vorn.h"
#include "client/ConfigMessageHandler.h"
#include "client/Implementations.h"
#include "client/ResourceClient.h"

namespace Vorn {

class LinkController : public ResourceClient {
 public:
  using Work = std::function<bool()>;
  using Completion = std::function<void(bool)>;

  explicit LinkController(const std::string& host);
  ~LinkController();

  // The link of `host`, made on first use; kept until the process ends.
  static std::shared_ptr<LinkController> get(const std::string& host);

  // Starts `controller` (its implementation's owner handle, being made) on
  // the link and tells its listeners onInit (and onConnect when the session
  // is up) on this thread. False, changing nothing, for a controller of
  // another link.
  bool start(Controller* controller);
  // Removes a controller: its calls running elsewhere end, then its
  // listeners hear onRemove on this thread (or after their calls that
  // could not be waited for). The link stops with the last one.
  bool teardown(ControllerImplementation* implementation);
  // The connect (true) and disconnect (false) handler: queues the
  // announcement on the command worker; waits for nothing.
  void notifyConnection(bool connected);
  // Adds `listener` to a controller on the link (or queued behind a stop):
  // onInit, then onConnect when the link's session has been announced, on
  // this thread. False when it is there already or the controller is not
  // on the link (nothing called), when onInit throws (not added), or when
  // the controller went during onInit (onRemove follows it).
  bool addListener(ControllerImplementation* implementation, Listener& listener);
  // Waits, at most `bound`, until no stop of any link is being finished by
  // a thread of its own, or that thread waits for a listener call to end.
  // Does not wait on a thread of a link or inside a listener call. For the
  // process's end.
  static void waitForStops(std::chrono::milliseconds bound);

  // Subscribes the union of the controllers' event kinds; true when a
  // request was queued.
  bool updateSubscriptions();
  void pushCommand(Work work, Completion completion = {});

  Frame frame(int history);
  std::vector<Screen> screens();
  std::vector<double> requestViewFrustum();
  Config config() const { return config_; }
  ConfigMessageHandler& configHandler() { return configHandler_; }
  // Whether the session is up and the controller is on the link.
  bool connected(const ControllerImplementation* implementation);
  const std::string& host() const { return host_; }

  // Requests the whole configuration into `values` (no lock held).
  bool fetchSettings(Value::Object& values);
  // Rebuilds the screens from the configuration.
  void rebuildScreens();
  // Applies the settings of a configuration event.
  void applyConfigEvent(const Message::ConfigSettings& settings);

  static constexpr int kHistorySize = 60;
  static constexpr uint32_t kKeepAliveEvents = 600;
  // Events between tries to authenticate while the link has no session.
  static constexpr uint32_t kSessionRetryEvents = 25;

 private:
  // A started controller: its implementation and the handle its listeners
  // are given, which keeps the implementation.
  struct Member {
    ControllerImplementation* implementation = nullptr;
    std::shared_ptr<Controller> handle;
  };
  struct Target {
    uint64_t serial;
    std::shared_ptr<Controller> handle;
    std::vector<Listener*> listeners;
  };
  using Targets = std::vector<Target>;

  // Stops the link when it has no controller left.
  void stopIfEmpty();
  // running, connected and delivering false, no subscribed kinds.
  void markStopped();
  // Ends the threads and closes the endpoints of a stopped link, forgets
  // what it kept for its controllers, then opens it again for the
  // controllers queued meanwhile.
  void finishStop(std::thread command, std::thread events, std::thread dispatch);
  // Link lock held, no stop under way: opens the link when it is stopped and
  // puts `member` on it with `serial`.
  void enter(uint64_t serial, const Member& member);
  // onInit for the listeners of a controller just started, then
  // catchUp().
  void initListeners(uint64_t serial, const std::shared_ptr<Controller>& handle);
  // Tells `listeners` of the controller started with `serial`, which
  // announcements and frames pass by meanwhile, of the session (onConnect,
  // and onDisconnect when it is lost while they are told) until they have
  // heard what was announced last; then they are passed by no more. `added`
  // is the one listener added, or null for all of a controller just
  // started.
  void catchUp(uint64_t serial, const std::shared_ptr<Controller>& handle, const std::vector<Listener*>& listeners,
               Listener* added);
  // Whether the controller started with `serial` is on the link, or queued
  // behind a stop too; controllers lock held.
  bool onLink(uint64_t serial) const { return controllers_.count(serial) != 0; }
  bool isMember(uint64_t serial) const { return onLink(serial) || queued_.count(serial) != 0; }
  // The serial of the controller over `implementation`, on the link or
  // queued, and its member record; 0 and null when it is neither;
  // controllers lock held.
  uint64_t find(const ControllerImplementation* implementation, const Member** member = nullptr) const;
  // On the command worker: tells the listeners of a loss and of a new
  // session that they have not heard of yet.
  void announceSession();
  // The controllers and a copy of each one's listeners, but for those still
  // to be told onInit or the session by the thread that started or added
  // them; controllers lock held.
  Targets targets();
  // Calls onConnect (true) or onDisconnect on the listeners of `targets`
  // that are still on the link; no lock held.
  void tellListeners(const Targets& targets, bool connected);
  enum class CallOf {
    Controller,         // a controller on the running link
    Frames,             // the same while the link delivers
    Init,               // a controller on the link or queued behind a stop
    Adding,             // the same, for a listener not in its set yet: the
                        // call takes it into the set as it begins (admit())
    LeavingController,  // a controller that is leaving: called anyway
  };
  // Calls `call` (a callback of `listener` given `handle`) for the
  // controller started with `serial`, as one of its calls (ListenerCalls),
  // when that controller is still where `kind` needs it; then tells
  // onRemove when it was deferred to this call's end. No lock held.
  template <typename F>
  bool callListener(uint64_t serial, const std::shared_ptr<Controller>& handle, Listener* listener, F&& call,
                    CallOf kind = CallOf::Controller);
  // Whether a call of `kind` may begin; controllers lock held.
  bool mayCall(uint64_t serial, const Controller& controller, Listener* listener, CallOf kind) const;
  // Takes a listener whose onInit begins into the set of the controller
  // started with `serial`, still to be told of the session by the adding
  // thread; controllers lock held.
  void admit(uint64_t serial, const Controller& controller, Listener* listener);
  // The keep-alive count becomes at least `count`; only the event thread
  // lowers it.
  void raiseKeepAliveCount(uint32_t count);
  void commandWorker();
  void eventThread();
  void dispatchThread();
  static ControllerImplementation* implementationOf(const Controller& controller);

  std::vector<ScreenImplementation> screens_;
  // On the link, by serial: in the order of their starts.
  std::map<uint64_t, Member> controllers_;
  // Started while a stop is being finished; link and controllers lock
  // (either to read).
  std::map<uint64_t, Member> queued_;
  // Controllers whose listeners are still to be told onInit and the session
  // by the thread that started them; controllers lock.
  std::set<uint64_t> initPending_;
  // Listeners added, still to be told of the session by the adding thread;
  // controllers lock.
  std::set<std::pair<uint64_t, Listener*>> pendingListeners_;
  std::set<std::string> subscribedKinds_;
  boost::circular_buffer<Frame> history_;
  boost::circular_buffer<Frame> pending_;
  std::deque<std::pair<Work, Completion>> commands_;
  Config config_;
  ConfigMessageHandler configHandler_;
  std::mutex linkLock_;
  std::condition_variable stopDone_;  // with the link lock: a thread finishing a stop ended
  std::shared_mutex frameLock_;
  std::recursive_mutex controllersLock_;
  std::mutex commandLock_;
  std::condition_variable commandCondition_;
  std::mutex frameReadyLock_;
  std::condition_variable frameReadyCondition_;
  std::atomic<uint32_t> keepAliveCount_{0};
  std::atomic<bool> running_{false};
  bool connected_ = false;
  bool delivering_ = false;
  uint64_t announcedSession_ = 0;  // sessionsMade() of the session announced; 0 for none
  std::atomic<bool> announceQueued_{false};
  bool framePending_ = false;
  std::atomic<bool> fetchQueued_{false};
  std::thread commandThread_, eventThread_, dispatchThread_;
  bool stopping_ = false;  // from the stop's decision until its threads are joined; link lock
  int reapers_ = 0;        // detached threads finishing a stop of this link; link lock
  std::barrier<> startBarrier_{4};
  std::string host_;
};

}  // namespace Vorn
