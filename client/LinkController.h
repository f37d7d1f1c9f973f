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
// listeners hear onDisconnect and onConnect in order, once per change, and
// a new session is subscribed and its configuration fetched there. The
// event thread, which re-arms the heartbeat, thus never runs a listener nor
// waits for one: however long a listener takes, the session stays while
// events arrive.
//
// A controller may be destroyed inside its own callbacks: the stop of the
// link is then finished by a thread of its own, which the next start waits
// for.
//
// Locks, in the order they may be taken: link lock, controllers lock
// (recursive, held while listener callbacks run), frame lock, request lock;
// the link lock and the controllers lock also before the command lock,
// which is taken last (the threads that note a change of session take it
// alone). The configuration handler's lock is never held while any of these
// is taken, and no lock but the request lock is held while a request waits
// for the service.
#pragma once

#include <barrier>
#include <boost/circular_buffer.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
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
  // onConnect for a listener being added to `controller` while frames are
  // delivered.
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
  // Inside one of this link's callbacks: the stop is finished by another
  // thread (reaper_), since this one may be a thread it joins.
  bool teardownFromCallback(Controller* controller);
  // running, connected and delivering false, no subscribed kinds.
  void markStopped();
  // Ends the threads and closes the endpoints of a stopped link.
  void finishStop(std::thread command, std::thread events, std::thread dispatch);
  // On the command worker: tells the listeners of a loss and of a new
  // session that they have not heard of yet.
  void announceSession();
  // Calls onConnect (true) or onDisconnect on every listener; controllers
  // lock held.
  void tellListeners(bool connected);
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
  std::thread reaper_;  // finishes a stop begun in a callback; under the controllers lock
  std::barrier<> startBarrier_{4};
  std::string host_;
};

}  // namespace Vorn
