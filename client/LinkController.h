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
// Listener callbacks run one at a time, under the call lock alone, which
// is taken before any other lock of the link; onInit of a listener added on
// an application's thread too. Each start gives the controller a serial
// number that is never given again; the controllers, their serials and
// their listeners to call are copied under the controllers lock, and a call
// begins only while its controller is on the link with that serial, counted
// as running for the serial. A controller leaves the set first, so no new
// call of it begins (not even when a new controller is made at its address
// later), and its teardown then waits for the calls of it that are running
// on other threads; a thread that waits so sets its own running calls
// aside, so a controller destroyed inside its own callback does not wait
// for itself. A callback may therefore make and destroy controllers, add
// listeners and event kinds and make requests.
// The link stops once it has no controller and no call is running
// elsewhere; the threads are joined with no lock held, by a thread of its
// own when the stop is decided on one of them or inside a call, and a start
// elsewhere waits for that. A controller started while a stop is being
// finished by that thread (one made inside a callback) is queued: the
// thread that finishes the stop opens the link again for it. Such finishing
// threads are waited for (within a bound) when the process ends; the
// library is never unloaded (it is linked with -z nodelete), so a host that
// unloads a plug-in right after its last controller went leaves them
// running in mapped code.
//
// Locks, in the order they may be taken: call lock (recursive), link lock,
// controllers lock (recursive), callback lock, frame lock, request lock; the link lock and
// the controllers lock also before the command lock, which is taken last
// (the threads that note a change of session take it alone). The
// configuration handler's lock is never held while any of these is taken,
// and no lock but the request lock is held while a request waits for the
// service.
#pragma once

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

  // Starts `controller` (its implementation's owner handle) on the link.
  bool start(Controller* controller);
  // Removes a controller; the link stops with the last one.
  bool teardown(Controller* controller);
  // The connect (true) and disconnect (false) handler: queues the
  // announcement on the command worker; waits for nothing.
  void notifyConnection(bool connected);
  // Adds `listener` to `controller` (its owner handle): onInit, then
  // onConnect when the link's session has been announced, each under the
  // call lock. False when the listener is there already or onInit throws
  // (then it is not added).
  bool addListener(Controller* controller, Listener& listener);
  // Waits, at most `bound`, until no stop of any link is being finished by
  // a thread of its own. Does not wait on a thread of a link or inside a
  // listener call (the stop may be waiting for that thread). For the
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
  bool connected();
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
  struct Target {
    Controller* controller;
    uint64_t serial;  // given at its start; a later controller at the same address has another
    std::vector<Listener*> listeners;
  };
  using Targets = std::vector<Target>;

  // Stops the link when it has no controller left and no callback runs on
  // another thread.
  void stopIfEmpty();
  // running, connected and delivering false, no subscribed kinds.
  void markStopped();
  // Ends the threads and closes the endpoints of a stopped link, then lets
  // a waiting start go on and starts the controllers queued meanwhile.
  void finishStop(std::thread command, std::thread events, std::thread dispatch);
  // Link lock held, no stop under way: opens the link when it is stopped and
  // puts `controller` on it; returns its serial.
  uint64_t enter(Controller* controller);
  // onInit for the listeners of a controller just started, and onConnect
  // when the session has been announced.
  void initListeners(Controller* controller, uint64_t serial);
  // The serial of `controller` while it is on the link, else 0; controllers
  // lock held.
  uint64_t serialOf(Controller* controller) const;
  // On the command worker: tells the listeners of a loss and of a new
  // session that they have not heard of yet.
  void announceSession();
  // The controllers and a copy of each one's listeners, but for those whose
  // listeners have not yet been told onInit; controllers lock held.
  Targets targets();
  // Calls onConnect (true) or onDisconnect on the listeners of `targets`
  // that are still on the link; no lock held.
  void tellListeners(const Targets& targets, bool connected);
  enum class CallOf { Controller, Frames, LeavingController };
  // Calls a listener of the controller started with `serial` under the call
  // lock, counted as running for that serial, when the controller is on the
  // running link with that serial (and, for Frames, the link delivers; a
  // LeavingController is called anyway).
  template <typename F>
  bool callListener(Controller* controller, uint64_t serial, F&& call, CallOf kind = CallOf::Controller);
  // Calls of the controller started with `serial` (of every controller when
  // 0) running on other threads; callback lock held.
  int runningElsewhere(uint64_t serial) const;
  // Waits until no call of the controller started with `serial` (of any,
  // when 0) runs on another thread; this thread's own running calls are set
  // aside meanwhile.
  void waitForCallbacks(uint64_t serial);
  // The keep-alive count becomes at least `count`; only the event thread
  // lowers it.
  void raiseKeepAliveCount(uint32_t count);
  void commandWorker();
  void eventThread();
  void dispatchThread();
  static ControllerImplementation* implementationOf(Controller* controller);

  std::vector<ScreenImplementation> screens_;
  std::map<Controller*, uint64_t> controllers_;  // on the link, with their serials
  uint64_t lastSerial_ = 0;                      // controllers lock
  // Started, their listeners not yet told onInit; controllers lock.
  std::set<uint64_t> initPending_;
  std::set<std::string> subscribedKinds_;
  boost::circular_buffer<Frame> history_;
  boost::circular_buffer<Frame> pending_;
  std::deque<std::pair<Work, Completion>> commands_;
  Config config_;
  ConfigMessageHandler configHandler_;
  std::mutex linkLock_;
  std::condition_variable stopDone_;  // with the link lock: stopping_ cleared
  std::shared_mutex frameLock_;
  std::recursive_mutex controllersLock_;
  std::recursive_mutex callLock_;  // held while a listener runs: one call at a time
  std::mutex callbackLock_;
  std::condition_variable callbackDone_;
  std::map<uint64_t, int> runningCalls_;  // calls running, per serial; callback lock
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
  // Started while stopping_ by a thread that cannot wait for the stop; link lock.
  std::vector<Controller*> queuedStarts_;
  int reapers_ = 0;  // detached threads finishing a stop of this link; link lock
  std::barrier<> startBarrier_{4};
  std::string host_;
};

}  // namespace Vorn
