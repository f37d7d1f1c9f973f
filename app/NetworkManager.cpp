/*
 * Sends the update check, calibration, installer and release notes requests, one Transfer record
 * per running reply. An address is checked or built first, then Get starts the reply, puts a
 * ReplyGuard on it and files the record in transfers_. Arriving data goes through WriteReady into
 * the transfer's file, and the finishing slot takes the record out before it judges the result.
 * Settings are read again ahead of each of these requests. Results leave as signals, and a request
 * that cannot be sent is answered through the event loop too, whereas DownloadFile refuses
 * directly with its return value.
 */
#include "app/NetworkManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QProgressDialog>
#include <QSaveFile>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <algorithm>

#include "app/LocalPaths.h"
#include "app/ProgressBars.h"
#include "app/WebAddress.h"
#include "capture/device/DeviceRegisters.h"
#include "runtime/ConfigStore.h"
#include "runtime/SystemUtilities.h"

namespace {

constexpr const char* kUpdateCheckPath = "updates/latest";
constexpr const char* kCalibrationPath = "calibration/";
constexpr const char* kDigestSuffix = ".md5";
constexpr const char* kDownloadFailedText = "Failed to download update. Please try again.";

// Internal kinds of transfers that are not requests of SendRequest.
constexpr int kUpdateDownload = -1;
constexpr int kReleaseNotes = -2;

// The system's proxy for the manager's own requests; loopback goes direct.
class ServiceProxyFactory : public QNetworkProxyFactory {
 public:
  // Loopback is decided before the system is asked, so a local service stays reachable when the
  // system proxy would not forward to it.
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    if (IsLoopbackHost(query.peerHostName())) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return systemProxyForQuery(query);
  }
};

// True for an empty text as well, so the caller has to check the length itself.
bool IsHex(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Gives 0 when the reply has no status, for example because no connection came about.
int HttpStatus(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Reads the file in pieces through the hash instead of loading it whole. The result is lower-case
// hex, which is why DownloadFile lowers the expected digest before the two are compared. `ok`
// tells an unreadable file from a digest.
QByteArray Sha256OfFile(const QString& path, bool* ok) {
  QFile file(path);
  *ok = false;
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return {};
  *ok = true;
  return hash.result().toHex();
}

}  // namespace

// Lives in transfers_ from Get until Take hands it to the finishing slot. Destroying it cleans up:
// an uncommitted calibration file is discarded and the download folder is removed unless its
// auto-removal was switched off.
struct NetworkManager::Transfer {
  int kind = 0;
  ReplyGuard* guard = nullptr;  // child of the reply
  // Set by CancelDownload before the abort, so that DownloadFinished can tell the user's choice
  // from a failure.
  bool cancelled = false;
  // Remembers a short write until the transfer ends; the finishing slot then treats the whole file
  // as failed.
  bool writeFailed = false;
  // Request 6: written beside the calibration file, moved into place only
  // when the reply completed.
  std::unique_ptr<QSaveFile> calibrationFile;
  // Update download: a private folder and the installer in it.
  std::unique_ptr<QTemporaryDir> folder;
  // Declared after the folder and so destroyed before it: the file is closed by the time the
  // folder is removed.
  std::unique_ptr<QFile> file;
  QString expectedSha256;
  // Becomes null when the view is destroyed while its notes are still loading.
  QPointer<QTextBrowser> notesView;
};

NetworkManager::NetworkManager() : QWidget(nullptr) {
  LoadSettings();
  access_ = new QNetworkAccessManager(this);
  // The access manager takes ownership of the factory.
  access_->setProxyFactory(new ServiceProxyFactory);
  // Redirects are not followed, so no request goes to an address that was not checked. A 302 ends
  // the transfer and is reported as REPLY_REDIRECT.
  access_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

  // Has no parent, so the destructor deletes it; the bar is its child and goes with it.
  progress_ = new QProgressDialog;
  progressBar_ = new QProgressBar(progress_);
  progress_->setBar(progressBar_);
  progress_->setWindowTitle(QStringLiteral("Vorn Software"));
  // The dialog must not close or reset itself when the bar reaches its maximum: the file still has
  // to be flushed and checked. DownloadFinished hides it.
  progress_->setAutoClose(false);
  progress_->setAutoReset(false);
  progress_->setWindowModality(Qt::ApplicationModal);
  progress_->setMinimumDuration(0);
  progress_->reset();  // stops the timer that would show the dialog on its own
  progress_->hide();
  connect(progress_, &QProgressDialog::canceled, this, &NetworkManager::CancelDownload);

  messages_ = [](const QString& title, const QString& text) {
    QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
  };
}

NetworkManager::~NetworkManager() {
  // Replies are children of the access manager; their transfers go first so
  // that no partial file is left behind.
  for (auto& [reply, transfer] : transfers_) {
    // Abort makes a reply emit its signals. Disconnecting first keeps them from reaching slots of
    // an object that is being destroyed.
    reply->disconnect(this);
    if (transfer->calibrationFile) transfer->calibrationFile->cancelWriting();
    reply->abort();
  }
  transfers_.clear();
  ReleaseUploadStep();
  delete progress_;
}

void NetworkManager::LoadSettings() {
  std::string url;
  std::string caFile;
  int timeout = 30000;
  LoadAttribute("web_service_url", url);
  LoadAttribute("web_service_ca_file", caFile);
  LoadAttribute("web_service_timeout_ms", timeout);
  base_ = ParseWebAddress(QString::fromStdString(url));
  // Warns only when the setting has changed since the last load, as this runs before each request
  // and would otherwise repeat the line.
  if (base_.isEmpty() && url != loadedUrl_)
    qWarning("web_service_url is not an https address (or http to loopback); no requests are sent");
  loadedUrl_ = url;
  // At least 1 ms, so that a zero or negative setting cannot become a limit of zero or less.
  timeoutMs_ = std::max(1, timeout);
  // The certificates are read again only when the path of the file changes; the address and the
  // timeout above are taken over on each call.
  if (sslLoaded_ && caFile == loadedCaFile_) return;

  // One SSL configuration for the manager's requests; the process-wide
  // default stays as it is.
  ssl_ = QSslConfiguration::defaultConfiguration();
  ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!caFile.empty()) {
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(
        QtPath(caFile), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certificates.isEmpty())
      qWarning("web_service_ca_file holds no PEM certificate; using the system's CAs only");
    // The file's certificates are added to the default ones, so servers known to the system stay
    // accepted.
    ssl_.addCaCertificates(certificates);
  }
  loadedCaFile_ = caFile;
  sslLoaded_ = true;
}

// REPLY_OK means no more than "no error and not a 302": a 204 gives it too, so code that wants a
// body also tests for status 200. Errors without a code of their own are shifted by kErrorOffset;
// TimeoutError, which is 4, becomes 4 + kErrorOffset.
int NetworkManager::ReplyTypeFor(QNetworkReply::NetworkError error, int httpStatus) {
  switch (error) {
    case QNetworkReply::NoError:
      return httpStatus == 302 ? REPLY_REDIRECT : REPLY_OK;
    case QNetworkReply::AuthenticationRequiredError:
      return REPLY_AUTH_REQUIRED;
    case QNetworkReply::ContentOperationNotPermittedError:
      return REPLY_NOT_PERMITTED;
    case QNetworkReply::ContentNotFoundError:
      return REPLY_NOT_FOUND;
    default:
      return static_cast<int>(error) + kErrorOffset;
  }
}

QString NetworkManager::CalibrationFilePath(const std::string& deviceId) {
  return QtPath(UserFilePath(deviceId));
}

QString NetworkManager::InstallerFileName(const QUrl& url) {
  // The last segment of the path as sent, then decoded: "a%2Fb" is one segment.
  const QString path = url.path(QUrl::FullyEncoded);
  // For a path ending in "/a%2Fb%20c.exe" the segment decodes to "a/b c.exe", and the filter below
  // leaves "abc.exe". Cutting before decoding keeps the encoded slash from shortening the name to
  // "b c.exe".
  const QString segment =
      QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toLatin1());
  QString name;
  for (QChar c : segment) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '.' || u == '-' || u == '_';
    if (keep) name += c;
  }
  // An empty name or a dot name would stand for the folder itself or its parent, not for a file in
  // it.
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    return QStringLiteral("installer");
  return name;
}

// The mutex lets the id be set on one thread while another reads it; DeviceId returns a copy, so
// no reference outlives the lock.
void NetworkManager::SetDeviceId(const std::string& id) {
  std::lock_guard<std::mutex> lock(idMutex_);
  deviceId_ = id;
}

std::string NetworkManager::DeviceId() const {
  std::lock_guard<std::mutex> lock(idMutex_);
  return deviceId_;
}

// An empty handler silences the messages; ShowMessage then does nothing.
void NetworkManager::SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

void NetworkManager::ShowMessage(const QString& title, const QString& text) {
  if (messages_) messages_(title, text);
}

bool NetworkManager::AllowsAddress(const QUrl& url) const { return IsAllowedWebAddress(url, base_); }

// An empty address means "send nothing": no usable base, an unusable device id or an unknown
// request. With the base path "/api" and an accepted id X1, the calibration information is asked
// for at "/api/calibration/X1.md5".
QUrl NetworkManager::RequestAddress(int requestType) const {
  if (base_.isEmpty()) return {};
  QByteArray suffix;
  switch (requestType) {
    case NETWORK_UPDATE_CHECK:
      suffix = kUpdateCheckPath;
      break;
    case NETWORK_CALIBRATION_FILE:
    case NETWORK_CALIBRATION_INFO: {
      const std::string id = DeviceId();
      if (!IsPathSafeDeviceId(id)) return {};
      // One path segment, whatever the id holds.
      suffix = QByteArray(kCalibrationPath) + QUrl::toPercentEncoding(QString::fromStdString(id));
      if (requestType == NETWORK_CALIBRATION_INFO) suffix += kDigestSuffix;
      break;
    }
    default:
      return {};
  }
  QUrl url = base_;
  QString path = base_.path(QUrl::FullyEncoded);
  // A base path with or without a final slash gives the same address.
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  // The path is already percent-encoded, and strict mode takes it as such; decoded mode would
  // encode its percent signs a second time.
  url.setPath(path + QString::fromLatin1(suffix), QUrl::StrictMode);
  // A query or fragment in the configured base is not carried into the request.
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

void NetworkManager::ReportLocalFailure(int requestType, QNetworkReply::NetworkError error) {
  const int replyType = ReplyTypeFor(error, 0);
  // Queued, like every reply: the caller sees the answer after SendRequest returns.
  QMetaObject::invokeMethod(
      this,
      [this, requestType, replyType] {
        // No reply belongs to this answer, so a receiver must not find the one of an earlier
        // request.
        current_ = nullptr;
        emit ReplyReceived(requestType, replyType);
      },
      Qt::QueuedConnection);
}

ReplyGuard::Limits NetworkManager::ReplyLimits(qint64 maxAnswerBytes) const {
  ReplyGuard::Limits limits;
  limits.silenceMs = timeoutMs_;
  // Multiplied as qint64, since a large timeout setting could overflow an int.
  limits.deadlineMs = qint64(timeoutMs_) * kDeadlineFactor;
  limits.maxAnswerBytes = maxAnswerBytes;
  return limits;
}

// Expects `transfer` with its kind and files set, and takes it over. Callers connect their slots
// after it returns, which is early enough because the reply's signals come from the event loop
// later on.
QNetworkReply* NetworkManager::Get(const QUrl& url, std::unique_ptr<Transfer> transfer) {
  QNetworkReply* reply = access_->get(ServiceRequest(url));
  ReplyGuard::Limits limits = ReplyLimits(kMaxBodyBytes);
  if (transfer->kind == NETWORK_CALIBRATION_FILE) {
    limits.maxAnswerBytes = kMaxCalibrationBytes;
    // WriteReady empties these two kinds of reply as data arrives; the other kinds keep their body
    // in the reply until it has finished.
    limits.drained = true;
  } else if (transfer->kind == kUpdateDownload) {
    limits.maxAnswerBytes = kMaxInstallerBytes;
    limits.drained = true;
    // No deadline: an installer may take as long as it keeps coming.
    limits.deadlineMs = 0;
    const qint64 windowMs = qint64(timeoutMs_) * kDeadlineFactor;
    // With the deadline off, a minimum rate measured over a window takes its place; the window is
    // as long as the deadline other requests get.
    limits.rate = {ReplyGuard::kMinimumBytesPerSecond, windowMs, windowMs};
  }
  transfer->guard = new ReplyGuard(reply, limits);
  transfers_[reply] = std::move(transfer);
  return reply;
}

// Null for a reply that is unknown or already taken, so a late signal has no effect.
NetworkManager::Transfer* NetworkManager::Find(QNetworkReply* reply) const {
  const auto it = transfers_.find(reply);
  return it == transfers_.end() ? nullptr : it->second.get();
}

// Ends the bookkeeping for a reply exactly once: a second call for it gives null. The guard is
// stopped so that it cannot act on a finished reply, yet stays readable for ReplyTypeOf, being a
// child of the reply.
std::unique_ptr<NetworkManager::Transfer> NetworkManager::Take(QNetworkReply* reply) {
  const auto it = transfers_.find(reply);
  if (it == transfers_.end()) return nullptr;
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  transfers_.erase(it);
  transfer->guard->Stop();
  return transfer;
}

// The guard's verdict comes before the reply's own error, so a time-out or an oversized answer is
// reported as that, whatever error the reply shows.
int NetworkManager::ReplyTypeOf(QNetworkReply* reply, const Transfer& transfer) {
  switch (transfer.guard->Ended()) {
    case ReplyGuard::End::kTimedOut:
      return ReplyTypeFor(QNetworkReply::TimeoutError, 0);
    case ReplyGuard::End::kTooLarge:
      return ReplyTypeFor(QNetworkReply::UnknownContentError, 0);
    case ReplyGuard::End::kNone:
      break;
  }
  return ReplyTypeFor(reply->error(), HttpStatus(reply));
}

void NetworkManager::SendRequest(int requestType) {
  // Other numbers are dropped without an answer; no ReplyReceived follows for them.
  if (requestType != NETWORK_UPDATE_CHECK && requestType != NETWORK_CALIBRATION_FILE &&
      requestType != NETWORK_CALIBRATION_INFO)
    return;
  LoadSettings();
  const QUrl url = RequestAddress(requestType);
  if (url.isEmpty()) {
    // A base address that breaks the address rule or an unusable device id:
    // nothing is sent.
    ReportLocalFailure(requestType, base_.isEmpty() ? QNetworkReply::ProtocolUnknownError
                                                    : QNetworkReply::UnknownNetworkError);
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->kind = requestType;
  if (requestType == NETWORK_CALIBRATION_FILE) {
    // Opened before anything is sent, so a place that cannot be written fails without using the
    // network. The existing calibration file stays untouched until the commit.
    transfer->calibrationFile = std::make_unique<QSaveFile>(CalibrationFilePath(DeviceId()));
    if (!transfer->calibrationFile->open(QIODevice::WriteOnly)) {
      qWarning("cannot write the calibration file %s: %s", qPrintable(transfer->calibrationFile->fileName()),
               qPrintable(transfer->calibrationFile->errorString()));
      ReportLocalFailure(requestType, QNetworkReply::UnknownNetworkError);
      return;
    }
  }
  QNetworkReply* reply = Get(url, std::move(transfer));
  current_ = reply;
  // Queued, so the slot runs from the event loop and not inside the call that ended the reply.
  connect(reply, &QNetworkReply::finished, this, &NetworkManager::ResponseReceived, Qt::QueuedConnection);
  if (requestType == NETWORK_CALIBRATION_FILE)
    connect(reply, &QNetworkReply::readyRead, this, &NetworkManager::DownloadReadyRead);
}

// Called for each arriving piece and once more by the finishing slot, for data that came after the
// last readyRead.
void NetworkManager::WriteReady(QNetworkReply* reply, Transfer& transfer) {
  QIODevice* out = transfer.calibrationFile ? static_cast<QIODevice*>(transfer.calibrationFile.get())
                                            : static_cast<QIODevice*>(transfer.file.get());
  if (!reply->isOpen()) return;
  // Only the body of a 200 is kept. A 302 or an error page would otherwise end up in the file; it
  // is read and dropped so that it does not pile up in the reply.
  if (!out || transfer.cancelled || reply->error() != QNetworkReply::NoError || HttpStatus(reply) != 200) {
    reply->readAll();  // not kept
    return;
  }
  const QByteArray data = reply->readAll();
  if (!data.isEmpty() && out->write(data) != data.size()) transfer.writeFailed = true;
}

void NetworkManager::DownloadReadyRead() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (Transfer* transfer = Find(reply)) WriteReady(reply, *transfer);
}

void NetworkManager::ResponseReceived() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  // Taken out before the signal is emitted, so a receiver that sends the next request finds this
  // one already closed.
  std::unique_ptr<Transfer> transfer = Take(reply);
  if (!transfer) return;
  int replyType = ReplyTypeOf(reply, *transfer);
  if (transfer->kind == NETWORK_CALIBRATION_FILE) {
    QSaveFile& file = *transfer->calibrationFile;
    if (replyType == REPLY_OK && HttpStatus(reply) == 200) {
      WriteReady(reply, *transfer);
      // The commit replaces the old file in one step. A failed write or commit leaves the old one
      // in place and turns the success into an error for the receiver.
      if (transfer->writeFailed || !file.commit()) {
        qWarning("cannot write the calibration file %s: %s", qPrintable(file.fileName()),
                 qPrintable(file.errorString()));
        file.cancelWriting();
        replyType = ReplyTypeFor(QNetworkReply::UnknownNetworkError, 0);
      }
    } else {
      file.cancelWriting();  // no file and no temporary left
    }
    // QSaveFile's destructor discards anything not committed.
  }
  // Receivers get at the body through current_ during the signal, so the reply is released only
  // after the emit.
  current_ = reply;
  emit ReplyReceived(transfer->kind, replyType);
  reply->deleteLater();
}

bool NetworkManager::DownloadRunning() const { return download_ != nullptr; }

// Runs one download at a time and returns true once it has started. `folder` is used as a plain
// prefix for the new folder's name, so it has to end with a separator. False comes with a message,
// except when a download is already running.
bool NetworkManager::DownloadFile(const QUrl& url, const QString& folder, const QString& expectedSha256) {
  if (download_) return false;
  LoadSettings();
  const QString digest = expectedSha256.trimmed().toLower();
  // The length is tested before IsHex, which would accept any number of digits.
  const bool digestUsable = digest.isEmpty() || (digest.size() == 64 && IsHex(digest));
  if (!digestUsable)
    qWarning("the installer's digest is not a SHA-256 (64 hex digits); the installer is not fetched");
  if (!AllowsAddress(url) || !digestUsable) {
    ShowMessage(QStringLiteral("Download Failed"), QString::fromLatin1(kDownloadFailedText));
    return false;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->kind = kUpdateDownload;
  transfer->expectedSha256 = digest;
  // A new folder only this user can enter (QTemporaryDir makes it 0700).
  transfer->folder = std::make_unique<QTemporaryDir>(folder + QStringLiteral("vorn-update-XXXXXX"));
  if (!transfer->folder->isValid()) {
    ShowMessage(
        QStringLiteral("Downloader"),
        QStringLiteral("Unable to save the file %1: %2.").arg(folder, transfer->folder->errorString()));
    return false;
  }
  transfer->file = std::make_unique<QFile>(transfer->folder->filePath(InstallerFileName(url)));
  if (!transfer->file->open(QIODevice::WriteOnly)) {
    ShowMessage(QStringLiteral("Downloader"),
                QStringLiteral("Unable to save the file %1: %2.")
                    .arg(transfer->file->fileName(), transfer->file->errorString()));
    return false;
  }
  QNetworkReply* reply = Get(url, std::move(transfer));
  download_ = reply;
  connect(reply, &QNetworkReply::finished, this, &NetworkManager::DownloadFinished, Qt::QueuedConnection);
  connect(reply, &QNetworkReply::readyRead, this, &NetworkManager::DownloadReadyRead);
  connect(reply, &QNetworkReply::downloadProgress, this, &NetworkManager::DownloadProgress);
  progress_->setLabelText(QStringLiteral("Downloading update..."));
  // An empty range shows a busy bar until the first progress report.
  progressBar_->setRange(0, 0);
  progressBar_->setValue(0);
  // Returns at once, unlike exec, so the caller goes on while the dialog is up.
  progress_->open();
  return true;
}

void NetworkManager::DownloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  Transfer* transfer = reply ? Find(reply) : nullptr;
  // Reports still arriving after a cancel must not move the bar.
  if (!transfer || transfer->cancelled) return;
  // Straight to the bar: the modal dialog's setValue would run a nested event loop.
  ShowProgress(progressBar_, bytesReceived, bytesTotal);
}

void NetworkManager::CancelDownload() {
  if (!download_) return;
  // download_ stays set until DownloadFinished has run, so a new download is refused until the
  // cancelled one is cleaned up.
  if (Transfer* transfer = Find(download_)) {
    transfer->cancelled = true;
    download_->abort();  // its finished() runs DownloadFinished
  }
}

void NetworkManager::DownloadFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  std::unique_ptr<Transfer> transfer = Take(reply);
  if (!transfer) return;
  // Cleared before the dialog is touched and before a signal goes out: a late cancel finds nothing
  // to abort, and a receiver may start the next download at once.
  if (download_ == reply) download_ = nullptr;
  progress_->hide();
  progress_->reset();
  // Deletion waits for the event loop, so the reply can still be read below.
  reply->deleteLater();

  QFile& file = *transfer->file;
  if (transfer->cancelled) {
    file.close();
    return;  // the folder goes with the transfer; nothing is said
  }
  WriteReady(reply, *transfer);
  // Buffered data must be on its way to the file before the digest is computed, as Sha256OfFile
  // opens the file anew. A failed flush, such as on a full disk, makes the download fail.
  const bool flushed = file.flush();
  file.close();
  bool complete = transfer->guard->Ended() == ReplyGuard::End::kNone && !transfer->writeFailed && flushed &&
                  reply->error() == QNetworkReply::NoError && HttpStatus(reply) == 200;
  if (complete && !transfer->expectedSha256.isEmpty()) {
    bool read = false;
    const QByteArray digest = Sha256OfFile(file.fileName(), &read);
    // A file that cannot be read back counts as a mismatch.
    complete = read && QString::fromLatin1(digest) == transfer->expectedSha256;
  }
  if (!complete) {
    // Done before the message, which may wait for the user, so nothing partial stays meanwhile.
    // `file` refers into the transfer and must not be used after this.
    transfer.reset();  // removes the folder and the partial file
    ShowMessage(QStringLiteral("Download Failed"), QString::fromLatin1(kDownloadFailedText));
    emit UpdateDownloadFailed();
    return;
  }
  // The installer's folder stays when the program ends: the installer runs from it.
  transfer->folder->setAutoRemove(false);
  emit UpdateDownloadFinished(file.fileName());
}

void NetworkManager::LoadReleaseNotes(const QUrl& url, QTextBrowser* view) {
  LoadSettings();
  // A refused address is answered by the queued signal alone, without a message; the view keeps
  // its content.
  if (!view || !AllowsAddress(url)) {
    QMetaObject::invokeMethod(
        this, [this] { emit ReleaseNotesLoaded(false); }, Qt::QueuedConnection);
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->kind = kReleaseNotes;
  transfer->notesView = view;
  QNetworkReply* reply = Get(url, std::move(transfer));
  connect(reply, &QNetworkReply::finished, this, &NetworkManager::NotesFinished, Qt::QueuedConnection);
}

void NetworkManager::NotesFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  std::unique_ptr<Transfer> transfer = Take(reply);
  reply->deleteLater();
  if (!transfer) return;
  const bool ok =
      ReplyTypeOf(reply, *transfer) == REPLY_OK && HttpStatus(reply) == 200 && transfer->notesView;
  // The body is read as UTF-8, and only on success; after a failure the view still shows what it
  // had.
  if (ok) transfer->notesView->setHtml(QString::fromUtf8(reply->readAll()));
  emit ReleaseNotesLoaded(ok);
}
