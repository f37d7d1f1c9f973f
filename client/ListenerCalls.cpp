/*
 * Keeps one process-wide record of which thread has taken or is running which listener, and which
 * threads are parked waiting. A call goes either through tryBegin(), or through acquire() and then
 * begin(), and is finished by end(); release() undoes an acquire() that led to no call. Blocking
 * waits share waitUntil(), which lists the thread in waiting_ so that others can work out whether
 * they may pass it. Changes that can unblock a waiter are followed by a notify on changed_, and
 * each waiter then tests its own condition again.
 */
#include "client/ListenerCalls.h"

#include <algorithm>

namespace Vorn {

namespace {

// Listener calls running on this thread, nested ones included. Trivially
// destructible: a controller destroyed by an exit handler, after this
// thread's thread-local objects were destroyed, still reads it.
thread_local int callDepth = 0;

std::atomic<uint64_t> lastSerial{0};

}  // namespace

ListenerCalls& ListenerCalls::get() {
  static auto* calls = new ListenerCalls;
  return *calls;
}

uint64_t ListenerCalls::newSerial() { return ++lastSerial; }

bool ListenerCalls::inCall() { return callDepth > 0; }

const ListenerCalls::Hold* ListenerCalls::runner(const Listener* listener) const {
  // Searches from the back because a passing thread adds a later hold: with holds (A, T1), (A,
  // T2), T2 runs A until its hold is removed, then T1 does again.
  for (auto hold = holds_.rbegin(); hold != holds_.rend(); ++hold)
    if (hold->listener == listener) return &*hold;
  return nullptr;
}

std::vector<ListenerCalls::Id> ListenerCalls::waitsFor(Id thread) const {
  std::vector<Id> threads;
  const auto waiting = waiting_.find(thread);
  if (waiting == waiting_.end()) return threads;
  if (waiting->second.listener) {
    const Hold* held = runner(waiting->second.listener);
    if (held && held->thread != thread) threads.push_back(held->thread);
  } else {
    for (const Running& call : running_)
      if (call.serial == waiting->second.serial && call.thread != thread) threads.push_back(call.thread);
  }
  // The threads using what it holds give it back first.
  for (const Hold& hold : holds_)
    if (hold.thread == thread) {
      // runner() cannot return null here, since `hold` itself is a hold of that listener.
      const Id user = runner(hold.listener)->thread;
      if (user != thread) threads.push_back(user);
    }
  return threads;
}

bool ListenerCalls::mayPass(Id thread, Id other) const {
  if (other == thread) return true;
  // A thread that is not parked may be inside the listener right now, so it can't be passed.
  if (!waiting_.count(other)) return false;
  // Walks the graph of waits from `other`. If T2 waits for T3 and T3 waits for T1, then T1 may
  // pass T2: T2 leads to T3, and T3 to T1. `seen` ends the walk when the waits form a cycle that
  // leaves `thread` out.
  std::vector<Id> seen{other}, next{other};
  while (!next.empty()) {
    const Id at = next.back();
    next.pop_back();
    for (Id waitedFor : waitsFor(at)) {
      if (waitedFor == thread) return true;
      if (std::find(seen.begin(), seen.end(), waitedFor) != seen.end()) continue;
      seen.push_back(waitedFor);
      if (waiting_.count(waitedFor)) next.push_back(waitedFor);
    }
  }
  return false;
}

bool ListenerCalls::ownListenersFree(Id thread) const {
  for (const Hold& hold : holds_)
    if (hold.thread == thread && runner(hold.listener)->thread != thread) return false;
  return true;
}

bool ListenerCalls::mayRun(const Listener* listener, Id thread) const {
  const Hold* held = runner(listener);
  return !held || mayPass(thread, held->thread);
}

bool ListenerCalls::running(uint64_t serial, const Listener* listener) const {
  return std::any_of(running_.begin(), running_.end(),
                     [&](const Running& call) { return call.serial == serial && call.listener == listener; });
}

template <typename Ready>
bool ListenerCalls::waitUntil(std::unique_lock<std::mutex>& guard, const Waiting& what, Ready ready,
                              const std::atomic<bool>* keepWaiting) {
  const Id self = std::this_thread::get_id();
  // When nothing blocks, the thread is never listed as waiting, so no other thread can pass it.
  if (ready() && ownListenersFree(self)) return true;
  // Must be listed before sleeping: mayPass() reads waiting_, and two threads waiting for each
  // other would otherwise both sleep forever.
  waiting_[self] = what;
  // Others may now pass this thread.
  changed_.notify_all();
  bool done = false;
  changed_.wait(guard, [&] {
    // Given up or not, this thread goes on only once its listeners are back.
    if (!ownListenersFree(self)) return false;
    // Tested before `keepWaiting`, so a listener that is free is still taken when the flag has
    // turned false at the same time.
    done = ready();
    return done || (keepWaiting && !*keepWaiting);
  });
  waiting_.erase(self);
  changed_.notify_all();
  return done;
}

void ListenerCalls::beforeCall(const Listener* listener) {
  if (!hooked_) return;
  std::function<void(const Listener&)> hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    // Copied so that the hook runs without hookLock_ held; it may itself call setHook().
    hook = hook_;
  }
  if (hook) hook(*listener);
}

bool ListenerCalls::tryBegin(const Listener* listener, const void* link, uint64_t serial) {
  const Id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A thread that is not waiting holds nothing that another thread uses.
    if (!mayRun(listener, self)) return false;
    // Recorded under the same lock as the check, so no other thread can take the listener in
    // between.
    holds_.push_back({listener, self});
    running_.push_back({listener, link, serial, self});
  }
  ++callDepth;
  return true;
}

bool ListenerCalls::acquire(const Listener* listener, const std::atomic<bool>* keepWaiting) {
  const Id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(lock_);
  // The serial 0 is not looked at, because waitsFor() goes by the listener when there is one. The
  // lock is held again when the wait returns, so the hold is added before anyone else can look.
  const bool free = waitUntil(
      guard, {listener, 0}, [&] { return mayRun(listener, self); }, keepWaiting);
  if (!free) return false;
  holds_.push_back({listener, self});
  return true;
}

void ListenerCalls::release(const Listener* listener) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    giveBack(listener, std::this_thread::get_id());
  }
  changed_.notify_all();
}

void ListenerCalls::giveBack(const Listener* listener, Id thread) {
  for (auto hold = holds_.rbegin(); hold != holds_.rend(); ++hold)
    if (hold->listener == listener && hold->thread == thread) {
      // A reverse iterator's base() is one element further on: for the hold at index 2 it points
      // to index 3, so the iterator is advanced once to erase index 2.
      holds_.erase(std::next(hold).base());
      return;
    }
}

void ListenerCalls::begin(const Listener* listener, const void* link, uint64_t serial) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_.push_back({listener, link, serial, std::this_thread::get_id()});
  }
  ++callDepth;
}

bool ListenerCalls::end(const Listener* listener, const void* link, uint64_t serial) {
  const Id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto call = std::find_if(running_.rbegin(), running_.rend(), [&](const Running& r) {
      return r.listener == listener && r.link == link && r.serial == serial && r.thread == self;
    });
    if (call != running_.rend()) running_.erase(std::next(call).base());
    const auto removal = std::find(deferred_.begin(), deferred_.end(), std::make_pair(serial, listener));
    // This call is already off running_, so only other calls of the same listener and serial
    // count. With two under way, the first to end leaves the deferral in place and the second
    // takes it.
    if (removal != deferred_.end() && !running(serial, listener)) {
      deferred_.erase(removal);
      running_.push_back({listener, link, serial, self});
      // The hold and callDepth stay as they are, covering onRemove as well; the second end()
      // undoes both.
      return true;
    }
    giveBack(listener, self);
  }
  changed_.notify_all();
  --callDepth;
  return false;
}

void ListenerCalls::waitForCalls(uint64_t serial) {
  const Id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(lock_);
  // Calls on this thread's own stack don't block, as mayPass() is true for the thread itself.
  waitUntil(
      guard, {nullptr, serial},
      [&] {
        for (const Running& call : running_)
          if (call.serial == serial && !mayPass(self, call.thread)) return false;
        return true;
      },
      nullptr);
}

bool ListenerCalls::deferRemoval(uint64_t serial, const Listener* listener) {
  const Id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(lock_);
  // A call on this thread's own stack hears onRemove nested, now; only one
  // parked on another thread is waited out.
  const bool elsewhere = std::any_of(running_.begin(), running_.end(), [&](const Running& call) {
    return call.serial == serial && call.listener == listener && call.thread != self;
  });
  if (!elsewhere) return false;
  deferred_.emplace_back(serial, listener);
  return true;
}

bool ListenerCalls::anyCallOf(const void* link) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(running_.begin(), running_.end(), [&](const Running& call) { return call.link == link; });
}

bool ListenerCalls::anyCallOn(const void* link, const std::vector<std::thread::id>& threads) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(running_.begin(), running_.end(), [&](const Running& call) {
    return call.link == link && std::find(threads.begin(), threads.end(), call.thread) != threads.end();
  });
}

// Taking the lock, even briefly, closes the gap between a waiter's test of its flag and its sleep;
// a notify sent in that gap would be lost. The flag must be changed before this call.
void ListenerCalls::wake() {
  { std::lock_guard<std::mutex> guard(lock_); }
  changed_.notify_all();
}

int ListenerCalls::waiters() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(waiting_.size());
}

void ListenerCalls::setHook(std::function<void(const Listener&)> hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  // Read before the move, which leaves `hook` in an unspecified state.
  hooked_ = static_cast<bool>(hook);
  hook_ = std::move(hook);
}

}  // namespace Vorn
