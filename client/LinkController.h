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
// is taken before any other lock of the link: the controllers and
// listeners to call are copied under the controllers lock, and each call
// is counted as running for its controller. A controller leaves the
// set first, so no new call of it begins, and its teardown then waits for
// the calls of it that are running on other threads; a thread that waits
// so sets its own running calls aside, so a controller destroyed inside
// its own callback does not wait for itself. A callback may therefore make
// and destroy controllers, add listeners and event kinds and make requests.
// The link stops once it has no controller and no call is running
// elsewhere; the threads are joined with no lock held (by a thread of its
// own when the stop is decided on one of them), and a start waits for that.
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
  // onConnect for a listener being added to `controller` while the link's
  // session has been announced.
  bool notifyConnect(Listener* listener, Controller* controller);
  bool removeListener(Listener* listener);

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
  using Targets = std::vector<std::pair<Controller*, std::vector<Listener*>>>;

  // Stops the link when it has no controller left and no callback runs on
  // another thread.
  void stopIfEmpty();
  // running, connected and delivering false, no subscribed kinds.
  void markStopped();
  // Ends the threads and closes the endpoints of a stopped link, then lets
  // a waiting start go on.
  void finishStop(std::thread command, std::thread events, std::thread dispatch);
  // On the command worker: tells the listeners of a loss and of a new
  // session that they have not heard of yet.
  void announceSession();
  // The controllers and a copy of each one's listeners; controllers lock held.
  Targets targets();
  // Calls onConnect (true) or onDisconnect on the listeners of `targets`
  // that are still on the link; no lock held.
  void tellListeners(const Targets& targets, bool connected);
  enum class CallOf { Controller, Frames, LeavingController };
  // Calls a listener of `controller` under the call lock, counted as running
  // for the controller, when the controller is on the running link (and,
  // for Frames, the link delivers; a LeavingController is called anyway).
  template <typename F>
  bool callListener(Controller* controller, F&& call, CallOf kind = CallOf::Controller);
  // Calls of `controller` (of every controller when null) running on other
  // threads; callback lock held.
  int runningElsewhere(Controller* controller) const;
  // Waits until no call of `controller` (of any, when null) runs on another
  // thread; this thread's own running calls are set aside meanwhile.
  void waitForCallbacks(Controller* controller);
  // The keep-alive count becomes at least `count`; only the event thread
  // lowers it.
  void raiseKeepAliveCount(uint32_t count);
  void commandWorker();
  void eventThread();
  void dispatchThread();
  static ControllerImplementation* implementationOf(Controller* controller);

  std::vector<ScreenImplementation> screens_;
  std::set<Controller*> controllers_;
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
  std::map<Controller*, int> runningCalls_;  // calls running, per controller; callback lock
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
  std::thread reaper_;    // finishes a stop decided on a thread of the link; link lock
  std::barrier<> startBarrier_{4};
  std::string host_;
};

}  // namespace Vorn
