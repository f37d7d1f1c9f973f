// The single-instance guard on the user's local socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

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
