#include "app/platform/InstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

InstanceGuard::InstanceGuard(QString path, QObject* parent, std::chrono::milliseconds endingWait)
    : QObject(parent), path_(path.isEmpty() ? DefaultPath() : std::move(path)), endingWait_(endingWait) {}

InstanceGuard::~InstanceGuard() {
  Release();
  if (lockFd_ >= 0) ::close(lockFd_);  // drops the lock
}

QString InstanceGuard::DefaultPath() {
  // Qt makes sure the runtime folder belongs to the user with mode 0700.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder + "/" + kInstanceSocketName;
}

InstanceGuard::Probe InstanceGuard::ProbeSocket() {
  QLocalSocket socket;
  socket.connectToServer(path_, QIODevice::ReadWrite);
  if (socket.waitForConnected(500)) {
    socket.disconnectFromServer();
    return Probe::Answered;
  }
  switch (socket.error()) {
    case QLocalSocket::ConnectionRefusedError:
      return Probe::Refused;  // a socket file without a listener
    case QLocalSocket::ServerNotFoundError:
      return Probe::NotFound;
    default:
      // Something is there but gave no answer (a full backlog, no access):
      // no sign of a live instance.
      std::fprintf(stderr, "VornApp: no answer on %s: %s\n", qPrintable(path_),
                   qPrintable(socket.errorString()));
      return Probe::Failed;
  }
}

bool InstanceGuard::TryLock() {
  if (lockFd_ >= 0) return true;
  const QByteArray name = QFile::encodeName(path_ + ".lock");
  // Close-on-exec: programs this one starts (the viewer, the recalibration
  // tool) must not keep the lock after it has ended.
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Without a lock file the socket alone guards.
    std::fprintf(stderr, "VornApp: cannot open %s: %s\n", name.constData(), std::strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

bool InstanceGuard::IsOtherInstanceRunning(const std::function<bool()>& stopWaiting) {
  const auto deadline = std::chrono::steady_clock::now() + endingWait_;
  bool reported = false;
  for (;;) {
    const Probe probe = ProbeSocket();
    if (probe == Probe::Answered) return true;
    if (TryLock()) {
      Listen(probe == Probe::Refused);
      return false;
    }
    // Another process holds the lock but does not answer: an instance on its
    // way out (or one still starting, which will answer soon).
    if (!reported) {
      std::fprintf(stderr, "VornApp: waiting for the instance that is ending\n");
      reported = true;
    }
    if (stopWaiting && stopWaiting()) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "VornApp: the other instance did not end within %lld ms; starting anyway\n",
                   static_cast<long long>(endingWait_.count()));
      Listen(probe == Probe::Refused);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InstanceGuard::Listen(bool removeStale) {
  // A socket file that refused the connection was left behind by an instance
  // that did not end in order (it holds no lock any more).
  if (removeStale) QLocalServer::removeServer(path_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &InstanceGuard::AcceptAll);
  if (!server_->listen(path_)) {
    std::fprintf(stderr, "VornApp: cannot listen on %s: %s\n", qPrintable(path_),
                 qPrintable(server_->errorString()));
  }
}

bool InstanceGuard::Listening() const { return server_ != nullptr && server_->isListening(); }

void InstanceGuard::Release() {
  if (server_ == nullptr) return;
  server_->close();  // removes the socket file
  delete server_;
  server_ = nullptr;
}

void InstanceGuard::AcceptAll() {
  // Taking every connection keeps the listen backlog free, so the server
  // answers any number of later probes.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->disconnectFromServer();
    socket->deleteLater();
  }
}
