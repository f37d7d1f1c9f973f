// The update check: the reply to request 5 and the installer download.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <atomic>

class NetworkManager;
class QTextBrowser;

// What an update reply says.
struct UpdateInfo {
  bool isObject = false;  // the body was a JSON object
  bool newer = false;     // "build" is a number above our build
  QUrl notesUrl;          // empty when absent, not text or refused by the address rule
  QUrl installerUrl;      // likewise
  // "installer_sha256" in lower case, without the white space around it;
  // empty when absent or not text (the installer is then fetched unchecked).
  // A digest given in another form is kept as it is, and refuses the download.
  QString installerSha256;
};

// Reads an update reply body of the service at `base`; our own build is
// `ownBuild`. The addresses obey IsAllowedWebAddress under `base`.
UpdateInfo ParseUpdateReply(const QByteArray& body, int ownBuild, const QUrl& base);

// Runs on the GUI thread except RequestAutomaticCheck. The main window owns
// it, enables its actions on CheckFinished and shows what the signals report.
class UpdateCheck : public QObject {
  Q_OBJECT

 public:
  static constexpr int kOwnBuild = 2234;

  // With `connectReplies` the check takes the manager's replies itself;
  // otherwise its owner passes them to ReplyReceived.
  explicit UpdateCheck(NetworkManager* manager, QObject* parent = nullptr, bool connectReplies = true);

  // The view the release notes of a newer build are loaded into.
  void SetReleaseNotesView(QTextBrowser* view) { notesView_ = view; }

  // A manual check ("Check for Updates"); false when a check runs already.
  bool CheckForUpdates();
  // Any thread: an automatic check, at most once per program run and only
  // while no check runs; false when none is started.
  bool RequestAutomaticCheck();
  bool Checking() const { return checking_.load(); }

  // The installer of the newest reply that named a newer build.
  QUrl InstallerAddress() const { return installerUrl_; }
  QString InstallerSha256() const { return installerSha256_; }
  // Downloads the installer into the system's temporary folder; false when
  // there is no installer address or the download did not start.
  bool DownloadUpdate();

  // "Server connection error (N)" for a failed check of reply type N.
  static QString FailureLogText(int replyType);

 signals:
  // A newer build with release notes: the update window is shown (the
  // notes are being loaded into the view).
  void UpdateAvailable(QUrl notesUrl);
  // Whether "Download Update" has an installer to fetch.
  void InstallerAvailable(bool available);
  // A manual check found nothing newer: "Your software is currently up to date."
  void UpToDate();
  // A manual check failed with this reply type: the warning is logged.
  void CheckFailed(int replyType);
  // A check was sent (manual or automatic): "Check for Updates" is disabled.
  void CheckStarted();
  // The check ended, whatever its outcome: "Check for Updates" is enabled again.
  void CheckFinished();

 public slots:
  // A reply of the manager; only request 5 while a check runs is taken.
  void ReplyReceived(int requestType, int replyType);

 private:
  void Start(bool automatic);

  NetworkManager* manager_;
  QTextBrowser* notesView_ = nullptr;
  std::atomic<bool> checking_{false};
  std::atomic<bool> automaticUsed_{false};
  bool automatic_ = false;
  QUrl installerUrl_;
  QString installerSha256_;
};
