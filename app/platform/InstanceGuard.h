// One tray program per user: a local socket named "VornexApp" in the user's
// runtime folder (user-only access), and beside it a lock file
// "VornexApp.lock" that an instance holds (flock) from its start until the
// process ends.
//
// The running instance listens on the socket and takes and closes every
// connection; a start that connects to it knows an instance runs. Only such a
// live answer counts: a socket error other than "refused" or "not found" is
// logged and the start goes on. A start that finds no listener takes the
// lock; while another process holds it (an instance that is ending: it closes
// its socket at the very start of its exit, see Release), the start waits
// for it, asking the socket again meanwhile, for at most the ending wait
// (10 s) and then runs. The kernel drops the lock when its process ends, so a
// crashed instance never blocks a start; its socket file, which nobody
// listens on, is removed and taken over. Another user's socket and lock live
// in that user's own runtime folder and are never seen.
//
// Threading: GUI thread only (the server lives in its event loop).
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class QLocalServer;

inline constexpr const char* kInstanceSocketName = "VornexApp";

class InstanceGuard : public QObject {
  Q_OBJECT
 public:
  // `path` empty: the user's runtime folder + "/VornexApp"; the lock file is
  // `path` + ".lock". `endingWait` bounds the wait for an instance that ends.
  explicit InstanceGuard(QString path = QString(), QObject* parent = nullptr,
                         std::chrono::milliseconds endingWait = std::chrono::seconds(10));
  ~InstanceGuard() override;

  // True when another instance answered within 500 ms. Otherwise takes the
  // lock (waiting, as above, for an instance that ends), listens on the path
  // (removing a socket file nobody listens on first) and returns false; a
  // listen that fails is logged to standard error and the program runs anyway.
  // `stopWaiting`, when given, is asked between the probes of that wait:
  // once it returns true the wait ends and the call returns false without
  // the lock and without listening (the caller is ending anyway).
  bool IsOtherInstanceRunning(const std::function<bool()>& stopWaiting = {});
  bool Listening() const;
  // True while this guard holds the lock.
  bool HoldsLock() const { return lockFd_ >= 0; }
  const QString& Path() const { return path_; }
  // The default socket path of this user.
  static QString DefaultPath();

 public slots:
  // Stops listening and removes the socket file; the lock stays until the
  // process ends (or the guard goes). Called first on the way out.
  void Release();

 private:
  enum class Probe { Answered, Refused, NotFound, Failed };
  Probe ProbeSocket();
  bool TryLock();
  void Listen(bool removeStale);
  void AcceptAll();

  QString path_;
  std::chrono::milliseconds endingWait_;
  QLocalServer* server_ = nullptr;
  int lockFd_ = -1;
};
