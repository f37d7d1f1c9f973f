// The tray program's HTTP client for the maker's web service.
//
// Threading: a GUI-thread object; only SetDeviceId and DeviceId may be called
// from other threads. Every request carries its own state (kind, file, cancel
// flag, and a ReplyGuard that bounds its answer in size and time), so
// requests, release notes and an update download may run at the same time.
// A reply's end is handled queued: QNetworkReply::abort emits finished()
// before it lets go of the connection, so what the handling shows (a box,
// with its own event loop) comes only once the connection is closed. A reply
// whose answer came whole does not keep its connection either: no request
// leaves one for later (see ServiceRequest), so the network thread closes it
// as the reply ends, while the box is shown at the latest.
//
// The bug-report exchange (NetworkManagerBugReport.cpp) is one step at a
// time: the report form, an upload slot, an upload. Each step ends in exactly
// one signal: its success signal, or UploadError (also after a cancel or a
// time-out), after which nothing more is sent until the next step is asked.
#pragma once

#include <QFile>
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

#include "app/ReplyGuard.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QProgressBar;
class QProgressDialog;
class QTextBrowser;
class QTimer;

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
  // The largest answer taken of each kind; a larger one (announced or
  // received) ends its request as a failure, and nothing of it is kept.
  // Answers read whole: the update check, the digest, the release notes and
  // the bug-report exchange's answers (those to uploads are dropped as they
  // arrive).
  static constexpr qint64 kMaxBodyBytes = 4 << 20;
  // A calibration file (about 22 KB).
  static constexpr qint64 kMaxCalibrationBytes = 1 << 20;
  // An update installer.
  static constexpr qint64 kMaxInstallerBytes = qint64(1) << 30;
  // Every request must end within this many times "web_service_timeout_ms"
  // (besides ending after that long without progress); a request that sends
  // a body gets the time that body needs at ReplyGuard's minimum rate on
  // top. The installer download has no deadline but a rate rule: from this
  // long after its start, its answer must have averaged that minimum rate
  // over the last span of this length. A pause up to the time-out then
  // costs a quarter of the span, which any steady download at 4/3 of the
  // minimum rate or more makes up, while a trickle ends as early as any
  // other request would.
  static constexpr int kDeadlineFactor = 4;
  // Data kinds of GetDataRequest and UploadDataRequest.
  enum UploadDataType {
    UPLOAD_API_DATA = 0,
    UPLOAD_DIAGNOSTICS = 1,
  };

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

  // Where bug reports are posted: "bug_reports" under the base; empty when
  // the base breaks the address rule.
  QUrl BugReportAddress() const;
  // True when an address named by the service's answers may be asked:
  // IsAllowedWebAddress under the configured base address.
  bool AllowsAddress(const QUrl& url) const;
  // The configured base address (empty when it breaks the address rule).
  QUrl BaseAddress() const { return base_; }
  // True while a step of the bug-report exchange waits for its answer.
  bool UploadRunning() const { return upload_ != nullptr; }

  // Downloads an update installer (an address the service named, under
  // AllowsAddress) into a new private folder under `folder` (which ends in
  // "/") under the progress dialog. Only a complete download with status 200
  // and, when `expectedSha256` is not empty, whose SHA-256 equals it (64 hex
  // digits) is kept and announced by UpdateDownloadFinished; anything else
  // removes the folder, shows "Failed to download update. Please try again."
  // and emits UpdateDownloadFailed. Returns at once; false when nothing was
  // started (a download runs already, or the address, a given digest or the
  // folder is unusable).
  bool DownloadFile(const QUrl& url, const QString& folder, const QString& expectedSha256);
  bool DownloadRunning() const;

  // Fetches release notes (an address under AllowsAddress) and shows them as rich text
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
  // The bug-report exchange.
  void UploadProgress(qint64 bytesSent, qint64 bytesTotal);
  void UploadError(QNetworkReply::NetworkError error);
  void UploadURLsReceived();
  void GetDataResponseReceived(bool success);
  void APIDataUploaded();
  void DiagnosticDataUploaded();

 public slots:
  void SendRequest(int requestType);
  void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
  void DownloadFinished();
  void DownloadReadyRead();
  void CancelDownload();
  void ResponseReceived();
  // The bug-report exchange, in the order it runs.
  void RequestBugReport(const QString& reason, const QString& details, const QString& osVersion,
                        const QString& productVersion, const QString& log);
  void BugRequestResponse();
  void GetDataRequest(int dataType);
  void GetDataResponse();
  // Takes over `file` (open for reading) whatever happens: it is closed and
  // deleted when the step ends, or at once when nothing is sent.
  void UploadDataRequest(const QByteArray& apiData, QFile* file, int dataType);
  void DiagnosticDataUploadedSlot();
  void CancelUpload();

 private:
  struct Transfer;
  // The bug-report step in flight.
  struct UploadStep {
    int step = 0;                 // which answer it waits for (NetworkManagerBugReport.cpp)
    ReplyGuard* guard = nullptr;  // child of the reply
    bool cancelled = false;
    QFile* file = nullptr;  // an uploaded recording, owned here
  };
  // The values of the storage upload form.
  struct UploadForm {
    QString key, acl, successActionStatus, accessKey, policy, signature;
    QUrl url;
  };

  void LoadSettings();
  // The limits of a reply: the time-outs of "web_service_timeout_ms" and
  // answers up to `maxAnswerBytes`.
  ReplyGuard::Limits ReplyLimits(qint64 maxAnswerBytes) const;
  QNetworkReply* Get(const QUrl& url, std::unique_ptr<Transfer> transfer);
  Transfer* Find(QNetworkReply* reply) const;
  std::unique_ptr<Transfer> Take(QNetworkReply* reply);
  // Appends what `reply` has ready to its file (status 200, no error only).
  void WriteReady(QNetworkReply* reply, Transfer& transfer);
  // The reply type of a reply that ended, time-outs and oversized answers
  // included.
  static int ReplyTypeOf(QNetworkReply* reply, const Transfer& transfer);
  // Reports a request that failed before anything was sent.
  void ReportLocalFailure(int requestType, QNetworkReply::NetworkError error);
  void NotesFinished();
  void ShowMessage(const QString& title, const QString& text);
  // Bug-report exchange: watches the step just sent, which sends about
  // `uploadBytes`.
  void StartUploadStep(QNetworkReply* reply, int step, QFile* file, qint64 uploadBytes);
  // Ends the step in flight: its reply released, its file closed. False,
  // after emitting UploadError once, when `error` is set.
  bool EndUploadStep(QNetworkReply::NetworkError error);
  // The error a finished step reply stands for (NoError for a success).
  QNetworkReply::NetworkError UploadStepError(QNetworkReply* reply, bool needs200) const;
  // Reports a step that failed before anything was sent, queued, unless a
  // later step began meanwhile.
  void FailUploadLater(QNetworkReply::NetworkError error);
  void ReleaseUploadStep();
  // A request with the manager's SSL configuration, no redirects, no cache,
  // over HTTP/1.1 on a connection that is closed once no request uses it.
  QNetworkRequest ServiceRequest(const QUrl& url) const;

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
  QNetworkReply* upload_ = nullptr;  // the bug-report step in flight
  UploadStep uploadStep_;
  quint64 uploadGeneration_ = 0;  // counts the steps asked for
  QUrl apiDataInfoAddress_;
  QUrl diagnosticsInfoAddress_;
  UploadForm form_;
  MessageHandler messages_;
  mutable std::mutex idMutex_;
  std::string deviceId_;
};
