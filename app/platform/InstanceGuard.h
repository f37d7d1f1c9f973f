// One tray program per user: a local socket named "VornexApp" in the user's
// runtime folder (user-only access). The first instance listens on it and
// takes and closes every connection; a later start that connects knows an
// instance runs. A socket file nobody listens on (a crashed instance) is
// removed and taken over; another user's socket lives in that user's own
// runtime folder and is never seen.
//
// Threading: GUI thread only (the server lives in its event loop).
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

inline constexpr const char* kInstanceSocketName = "VornexApp";

class InstanceGuard : public QObject {
  Q_OBJECT
 public:
  // `path` empty: the user's runtime folder + "/VornexApp".
  explicit InstanceGuard(QString path = QString(), QObject* parent = nullptr);
  ~InstanceGuard() override;

  // True when another instance answered within 500 ms. Otherwise listens on
  // the path (removing a stale socket file first) and returns false; a listen
  // that fails is logged to standard error and the program runs anyway.
  bool IsOtherInstanceRunning();
  bool Listening() const;
  const QString& Path() const { return path_; }
  // The default socket path of this user.
  static QString DefaultPath();

 private:
  void AcceptAll();

  QString path_;
  QLocalServer* server_ = nullptr;
};
