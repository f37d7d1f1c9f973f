// The signals that end the tray program arrive as a Qt signal on the GUI
// thread, whichever thread the kernel gave them to, and the first is known
// at once; the handlers found before are put back afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>
#include <vector>

#include "app/platform/ExitSignals.h"
#include "tests/app/AppTestSupport.h"

namespace {

using namespace apptest;

TEST(ExitSignalsTest, EachSignalComesToTheGuiThreadAndTheHandlersGoBack) {
  const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction before[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(numbers[i], nullptr, &before[i]), 0);
  {
    ExitSignals exitSignals;
    ASSERT_TRUE(exitSignals.Installed());
    EXPECT_EQ(exitSignals.Received(), 0);
    std::vector<int> received;
    bool onGuiThread = true;
    QObject::connect(&exitSignals, &ExitSignals::ExitRequested, [&](int number) {
      received.push_back(number);
      onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    for (int i = 0; i < 3; ++i) {
      // Sent from another thread, as a logout's signal may land anywhere.
      std::thread([n = numbers[i]] { kill(getpid(), n); }).join();
      ASSERT_TRUE(PumpUntil([&] { return received.size() == size_t(i + 1); }, 5000ms)) << numbers[i];
      EXPECT_EQ(received.back(), numbers[i]);
      EXPECT_EQ(exitSignals.Received(), SIGTERM) << "the first signal is known";
    }
    EXPECT_TRUE(onGuiThread);
  }
  EXPECT_EQ(ExitSignals().Received(), 0) << "a new object starts without one";
  for (int i = 0; i < 3; ++i) {
    struct sigaction after;
    ASSERT_EQ(sigaction(numbers[i], nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << numbers[i];
  }
}

}  // namespace
