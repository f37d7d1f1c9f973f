// The single-instance guard on the user's local socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <atomic>
#include <thread>
#include <vector>

#include "app/platform/InstanceGuard.h"
#include "tests/app/AppTestSupport.h"

namespace {

using namespace apptest;

TEST(InstanceGuardTest, TheSocketIsTheUsersOwn) {
  EXPECT_EQ(InstanceGuard::DefaultPath().toStdString(), (Home() / "run" / "VornexApp").string());
}

TEST(InstanceGuardTest, TheFirstListensAndTheSecondFindsIt) {
  const QString path = QString::fromStdString((Home() / "run" / "guard-a").string());
  InstanceGuard first(path);
  EXPECT_FALSE(first.IsOtherInstanceRunning());
  EXPECT_TRUE(first.Listening());
  // A probe from another thread, while this one serves the event loop.
  std::atomic<int> answered{0};
  std::thread prober([&] {
    for (int i = 0; i < 200; ++i) {
      QLocalSocket socket;
      socket.connectToServer(path);
      if (socket.waitForConnected(2000)) ++answered;
    }
  });
  PumpUntil([&] { return answered == 200; }, 60000ms);
  prober.join();
  EXPECT_EQ(answered, 200) << "every probe in a row is answered";

  // A second guard in the same place sees the first.
  std::atomic<bool> running{false};
  std::thread second([&] {
    InstanceGuard other(path);
    running = other.IsOtherInstanceRunning();
  });
  PumpUntil([&] { return running.load(); }, 5000ms);
  second.join();
  EXPECT_TRUE(running);
}

TEST(InstanceGuardTest, AStaleSocketFileIsReplaced) {
  const std::string path = (Home() / "run" / "guard-stale").string();
  // A bound socket that nobody listens on: what a crashed instance leaves.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(path));
  InstanceGuard guard(QString::fromStdString(path));
  EXPECT_FALSE(guard.IsOtherInstanceRunning());
  EXPECT_TRUE(guard.Listening());
}

// A socket that takes no connection (its backlog full, nobody accepting)
// gives no live answer, and no instance holds the lock: the start runs and
// takes the name over.
TEST(InstanceGuardTest, OnlyALiveAnswerCounts) {
  const std::string path = (Home() / "run" / "guard-silent").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // Fill the backlog until a connection attempt is turned away.
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  {
    InstanceGuard guard(QString::fromStdString(path));
    EXPECT_FALSE(guard.IsOtherInstanceRunning()) << "no answer is no running instance";
    EXPECT_TRUE(guard.HoldsLock());
    EXPECT_TRUE(guard.Listening());
  }
  for (const int fd : queued) close(fd);
  close(listener);
}

// An instance that is ending has closed its socket but holds the lock until
// its process ends: a start meanwhile waits for it and then runs.
TEST(InstanceGuardTest, AStartWhileAnInstanceEndsWaitsForIt) {
  const QString path = QString::fromStdString((Home() / "run" / "guard-ending").string());
  auto ending = std::make_unique<InstanceGuard>(path);
  ASSERT_FALSE(ending->IsOtherInstanceRunning());
  ASSERT_TRUE(ending->Listening());
  ending->Release();
  EXPECT_FALSE(fs::exists(path.toStdString())) << "the socket goes first";
  std::atomic<bool> done{false};
  bool running = true, listening = false;
  std::thread start([&] {
    InstanceGuard next(path);
    running = next.IsOtherInstanceRunning();
    listening = next.Listening();
    done = true;
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(done) << "it waits while the other instance ends";
  ending.reset();  // the process ended: its lock is gone
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 5000ms));
  start.join();
  EXPECT_FALSE(running);
  EXPECT_TRUE(listening);
}

// An instance that does not end within the wait does not keep a start out
// for ever.
TEST(InstanceGuardTest, TheWaitForAnEndingInstanceIsBounded) {
  const QString path = QString::fromStdString((Home() / "run" / "guard-stuck").string());
  InstanceGuard stuck(path);
  ASSERT_FALSE(stuck.IsOtherInstanceRunning());
  stuck.Release();
  InstanceGuard next(path, nullptr, 700ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(next.IsOtherInstanceRunning());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_TRUE(next.Listening());
  EXPECT_FALSE(next.HoldsLock());
}

// A start asked to stop while it waits for an ending instance (a signal
// came) stops at once, without the lock and without listening.
TEST(InstanceGuardTest, TheWaitForAnEndingInstanceStopsWhenAsked) {
  const QString path = QString::fromStdString((Home() / "run" / "guard-stopped").string());
  InstanceGuard ending(path);
  ASSERT_FALSE(ending.IsOtherInstanceRunning());
  ending.Release();
  InstanceGuard next(path);  // the program's wait of 10 s
  std::atomic<bool> stop{false}, asked{false};
  std::thread signal([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(next.IsOtherInstanceRunning([&] {
    asked = true;
    return stop.load();
  }));
  signal.join();
  EXPECT_TRUE(asked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "it did not wait out the other instance";
  EXPECT_FALSE(next.Listening());
  EXPECT_FALSE(next.HoldsLock());
  EXPECT_TRUE(ending.HoldsLock());
}

TEST(InstanceGuardTest, AnotherUsersFolderIsNotSeen) {
  // Another user's instance listens in that user's runtime folder.
  const QString theirs = QString::fromStdString((Home() / "other-user-run").string());
  QDir().mkpath(theirs);
  InstanceGuard other(theirs + "/VornexApp");
  ASSERT_FALSE(other.IsOtherInstanceRunning());
  InstanceGuard ours(QString::fromStdString((Home() / "run" / "guard-ours").string()));
  EXPECT_FALSE(ours.IsOtherInstanceRunning());
  EXPECT_TRUE(ours.Listening());
}

}  // namespace
