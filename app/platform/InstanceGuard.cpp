#include "app/platform/InstanceGuard.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cstdio>

InstanceGuard::InstanceGuard(QString path, QObject* parent)
    : QObject(parent), path_(path.isEmpty() ? DefaultPath() : std::move(path)) {}

InstanceGuard::~InstanceGuard() = default;

QString InstanceGuard::DefaultPath() {
  // Qt makes sure the runtime folder belongs to the user with mode 0700.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder + "/" + kInstanceSocketName;
}

bool InstanceGuard::IsOtherInstanceRunning() {
  {
    QLocalSocket socket;
    socket.connectToServer(path_, QIODevice::ReadWrite);
    if (socket.waitForConnected(500)) {
      socket.disconnectFromServer();
      return true;
    }
    switch (socket.error()) {
      case QLocalSocket::ConnectionRefusedError:
        // A socket file without a listener: left behind by a crashed instance.
        QLocalServer::removeServer(path_);
        break;
      case QLocalSocket::ServerNotFoundError:
        break;
      default:
        // Something is there but did not answer in time (a busy instance).
        return true;
    }
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &InstanceGuard::AcceptAll);
  if (!server_->listen(path_)) {
    std::fprintf(stderr, "VornApp: cannot listen on %s: %s\n", qPrintable(path_),
                 qPrintable(server_->errorString()));
  }
  return false;
}

bool InstanceGuard::Listening() const { return server_ != nullptr && server_->isListening(); }

void InstanceGuard::AcceptAll() {
  // Taking every connection keeps the listen backlog free, so the server
  // answers any number of later probes.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->disconnectFromServer();
    socket->deleteLater();
  }
}
