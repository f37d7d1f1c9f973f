#include "app/platform/ExitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace {

// The pipe's write end for the handler; -1 while no object is installed.
std::atomic<int> g_writeEnd{-1};
// The first signal received by the installed object, 0 before one came.
std::atomic<int> g_firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler uses these atomics");

void OnExitSignal(int signalNumber) {
  const int saved = errno;
  int none = 0;
  g_firstSignal.compare_exchange_strong(none, signalNumber);
  const int fd = g_writeEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // Non-blocking: with the pipe full, the signals already waiting suffice.
    [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
  }
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &ExitSignals::Drain);
  g_firstSignal.store(0);
  g_writeEnd.store(pipe_[1]);
  struct sigaction action = {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

ExitSignals::~ExitSignals() {
  if (notifier_ == nullptr) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  g_writeEnd.store(-1);
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

int ExitSignals::Received() const { return notifier_ != nullptr ? g_firstSignal.load() : 0; }

void ExitSignals::Drain() {
  unsigned char numbers[16];
  for (;;) {
    const ssize_t n = ::read(pipe_[0], numbers, sizeof numbers);
    if (n <= 0) return;  // empty (EAGAIN) or interrupted: the notifier comes again
    for (ssize_t i = 0; i < n; ++i) emit ExitRequested(numbers[i]);
  }
}
