// The tray program's HTTP client for the maker's web service.
//
// Threading: a GUI-thread object; only SetDeviceId and DeviceId may be called
// from other threads. Every request carries its own state (kind, file, cancel
// and time-out flags), so requests, release notes and an update download may
// run at the same time.
#pragma once

#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QNetworkAccessManager;
class QProgressBar;
class QProgressDialog;
class QTextBrowser;

class NetworkManager : public QWidget {
  Q_OBJECT

 public:
  // Request kinds of SendRequest.
  enum RequestType {
    NETWORK_UPDATE_CHECK = 5,
    NETWORK_CALIBRATION_FILE = 6,
    NETWORK_CALIBRATION_INFO = 7,
  };
  // Reply types of ReplyReceived; any other network error is its value + 5.
  enum ReplyType {
    REPLY_OK = 0,
    REPLY_REDIRECT = 1,
    REPLY_AUTH_REQUIRED = 2,
    REPLY_NOT_PERMITTED = 3,
    REPLY_NOT_FOUND = 4,
  };
  static constexpr int kErrorOffset = 5;
  // Reply bodies read whole (update check, digest, release notes) are cut
  // off, as a failure, beyond this size.
  static constexpr qint64 kMaxBodyBytes = 4 << 20;

  // Shows a message box (title, text); tests replace it.
  using MessageHandler = std::function<void(const QString& title, const QString& text)>;

  // The settings "web_service_url", "web_service_ca_file" and
  // "web_service_timeout_ms" are read now and again before each request, so
  // a configuration loaded later applies. A CA file that cannot be read is
  // left out.
  NetworkManager();
  ~NetworkManager() override;

  // The reply type of a finished reply's error and HTTP status.
  static int ReplyTypeFor(QNetworkReply::NetworkError error, int httpStatus);
  // The device's calibration file in the user folder.
  static QString CalibrationFilePath(const std::string& deviceId);
  // The file name an update installer is saved under: the last segment of
  // the address's path cut to letters, digits, ".", "-" and "_"; "installer"
  // when nothing usable is left.
  static QString InstallerFileName(const QUrl& url);

  // Any thread.
  void SetDeviceId(const std::string& id);
  std::string DeviceId() const;

  // The reply ReplyReceived is reporting (its body unread); null for a
  // request that failed before anything was sent.
  QNetworkReply* GetReply() const { return current_; }

  // The address of a request kind: empty when the base address breaks the
  // address rule or, for kinds 6 and 7, the device id is not path-safe.
  QUrl RequestAddress(int requestType) const;

  // Downloads an update installer into a new private folder under `folder`
  // (which ends in "/") under the progress dialog. Only a complete download
  // with status 200 whose SHA-256 equals `expectedSha256` (64 hex digits) is
  // kept and announced by UpdateDownloadFinished; anything else removes the
  // folder, shows "Failed to download update. Please try again." and emits
  // UpdateDownloadFailed. Returns at once; false when nothing was started
  // (a download runs already, or the address, digest or folder is unusable).
  bool DownloadFile(const QUrl& url, const QString& folder, const QString& expectedSha256);
  bool DownloadRunning() const;

  // Fetches release notes (same address rule) and shows them as rich text
  // in `view`; emits ReleaseNotesLoaded.
  void LoadReleaseNotes(const QUrl& url, QTextBrowser* view);

  QNetworkAccessManager* AccessManager() const { return access_; }
  const QSslConfiguration& SslConfiguration() const { return ssl_; }
  QProgressDialog* ProgressDialog() const { return progress_; }
  void SetMessageHandler(MessageHandler handler);

 signals:
  void ReplyReceived(int requestType, int replyType);
  void UpdateDownloadFinished(QString filename);
  // A started update download ended without a verified installer
  // (not after a cancel).
  void UpdateDownloadFailed();
  void ReleaseNotesLoaded(bool ok);

 public slots:
  void SendRequest(int requestType);
  void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
  void DownloadFinished();
  void DownloadReadyRead();
  void CancelDownload();
  void ResponseReceived();

 private:
  struct Transfer;

  void LoadSettings();
  QNetworkReply* Get(const QUrl& url, std::unique_ptr<Transfer> transfer);
  Transfer* Find(QNetworkReply* reply) const;
  std::unique_ptr<Transfer> Take(QNetworkReply* reply);
  // Appends what `reply` has ready to its file (status 200, no error only).
  void WriteReady(QNetworkReply* reply, Transfer& transfer);
  // The reply type of a reply that ended, time-outs included.
  static int ReplyTypeOf(QNetworkReply* reply, const Transfer& transfer);
  // Reports a request that failed before anything was sent.
  void ReportLocalFailure(int requestType, QNetworkReply::NetworkError error);
  void NotesFinished();
  void ShowMessage(const QString& title, const QString& text);

  QUrl base_;  // empty when "web_service_url" breaks the address rule
  std::string loadedUrl_;
  std::string loadedCaFile_;
  bool sslLoaded_ = false;
  int timeoutMs_ = 30000;
  QSslConfiguration ssl_;
  QNetworkAccessManager* access_ = nullptr;
  QProgressDialog* progress_ = nullptr;
  QProgressBar* progressBar_ = nullptr;  // owned by the dialog
  QPointer<QNetworkReply> current_;
  QNetworkReply* download_ = nullptr;  // the running update download
  std::map<QNetworkReply*, std::unique_ptr<Transfer>> transfers_;
  MessageHandler messages_;
  mutable std::mutex idMutex_;
  std::string deviceId_;
};
