// Which thread runs which listener, for which controller, and which threads
// wait inside the library; one record for the whole process, shared by the
// links of every host.
//
// A listener is called on one thread at a time: a thread that is to call a
// listener running on another thread waits until that call has returned
// (calls nested on one thread go on at once). Nothing else makes a call
// wait: calls of other listeners run side by side.
//
// A thread that waits here may itself be inside a callback, and the thread
// it waits for may wait for it in turn (two callbacks that destroy each
// other's controllers, or add each other's listeners). Such a cycle would
// never end, so a thread that another one waits for, directly or through
// further waiting threads, passes that one: it may call a listener whose
// call is parked in the other's wait, and the other's running calls do not
// hold it up. The parked thread goes on only once nothing it holds is in use
// by a thread that passed it, also when it gives up waiting.
//
// A controller's onRemove comes after every call of that listener for that
// controller on other threads: the destroying thread waits for such calls,
// but for those parked in a wait for it, whose listener's onRemove is
// deferred to the end of the last of them, on its thread (end()). A call on
// the destroying thread's own stack (a callback that destroys its own
// controller) hears onRemove nested in it, before the destructor returns.
//
// Controllers are known by their serials, which are unique in the process.
//
// Threading: one mutex guards the record; it is taken last, after any lock
// of a link, and is never held while a listener runs or while anything else
// is waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Vorn {

class Listener;

class ListenerCalls {
 public:
  // The process's record; never destroyed, since controllers may go in exit
  // handlers after static objects were destroyed.
  static ListenerCalls& get();

  // A serial number for a controller's start, never given again.
  static uint64_t newSerial();
  // Whether this thread is running a listener call (of any link).
  static bool inCall();

  // Calls the test hook, if any, for a thread about to call `listener`.
  void beforeCall(const Listener* listener);
  // Takes `listener` for this thread and counts a call of it for the
  // controller `serial` of `link` as begun, when no other thread runs it (or
  // this thread may pass that one); false, doing nothing, when it would have
  // to wait.
  bool tryBegin(const Listener* listener, const void* link, uint64_t serial);
  // Takes `listener` for this thread, waiting while another thread runs it.
  // Returns false, holding nothing, when `keepWaiting` is given and turns
  // false meanwhile (a link that stops); wake() lets such waits see it.
  bool acquire(const Listener* listener, const std::atomic<bool>* keepWaiting = nullptr);
  // Counts this thread as running a call of `listener` for the controller
  // `serial` of `link`; it has acquired the listener.
  void begin(const Listener* listener, const void* link, uint64_t serial);
  // Ends the call that this thread began last and gives its listener back;
  // but when it was the last call of a listener whose onRemove for that
  // controller was deferred to it, keeps the listener, counts the onRemove
  // as begun and returns true: the caller tells it, then calls end() again.
  bool end(const Listener* listener, const void* link, uint64_t serial);
  // Gives a listener back without a call having begun.
  void release(const Listener* listener);

  // Waits until no other thread runs a call of controller `serial`, but for
  // threads that wait, directly or not, for this one.
  void waitForCalls(uint64_t serial);
  // For a controller that has left its link, after waitForCalls(): whether
  // a call of `listener` for it is still under way on another thread (one
  // parked in a wait for this thread); its onRemove is then deferred to the
  // end of the last such call. A call on this thread's own stack defers
  // nothing: the caller tells onRemove nested in it.
  bool deferRemoval(uint64_t serial, const Listener* listener);
  // Whether a call of `link` runs on any thread.
  bool anyCallOf(const void* link);
  // Whether a call of `link` runs on one of `threads`.
  bool anyCallOn(const void* link, const std::vector<std::thread::id>& threads);
  // Wakes the waits of acquire() so that they look at `keepWaiting` again.
  void wake();

  // For tests: the threads waiting here, and a hook that beforeCall()
  // calls.
  int waiters();
  void setHook(std::function<void(const Listener&)> hook);

 private:
  using Id = std::thread::id;
  struct Waiting {
    const Listener* listener;  // to acquire; null when waiting for calls
    uint64_t serial;           // whose calls are waited for
  };
  struct Hold {
    const Listener* listener;
    Id thread;
  };
  struct Running {
    const Listener* listener;
    const void* link;
    uint64_t serial;
    Id thread;
  };

  ListenerCalls() = default;

  // The last hold of `listener`, whose thread runs it; null when free.
  const Hold* runner(const Listener* listener) const;
  // Whether `thread` may call `listener` now.
  bool mayRun(const Listener* listener, Id thread) const;
  // Threads that `thread`, waiting, waits for.
  std::vector<Id> waitsFor(Id thread) const;
  // Whether `thread` may pass `other`: `other` waits here, directly or
  // through other waiting threads, for `thread`.
  bool mayPass(Id thread, Id other) const;
  // Whether none of the listeners `thread` holds is in use by a thread that
  // passed it.
  bool ownListenersFree(Id thread) const;
  // Takes `thread` off the holders of `listener`; lock held.
  void giveBack(const Listener* listener, Id thread);
  // Whether a call of `listener` for controller `serial` runs.
  bool running(uint64_t serial, const Listener* listener) const;
  // Waits under `guard` until `ready` holds or `keepWaiting` turns false;
  // the thread is listed as waiting meanwhile.
  template <typename Ready>
  bool waitUntil(std::unique_lock<std::mutex>& guard, const Waiting& what, Ready ready,
                 const std::atomic<bool>* keepWaiting);

  std::mutex lock_;
  std::condition_variable changed_;
  // The listeners taken by each thread, in the order taken (nested calls of
  // one thread, and threads that passed others, come later); a listener's
  // last hold is of the thread that runs it. Few at any time, and no
  // allocation once it has grown.
  std::vector<Hold> holds_;
  std::vector<Running> running_;
  std::unordered_map<Id, Waiting> waiting_;
  // Listeners whose onRemove for a controller waits for their calls for it.
  std::vector<std::pair<uint64_t, const Listener*>> deferred_;
  std::atomic<bool> hooked_{false};
  std::mutex hookLock_;
  std::function<void(const Listener&)> hook_;
};

}  // namespace Vorn
