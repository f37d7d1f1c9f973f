// The bug-report exchange of NetworkManager: the report form, the upload
// slots the service hands out, and the uploads to the storage form.
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include "app/NetworkManager.h"
#include "app/WebAddress.h"
#include "runtime/Value.h"

namespace {

constexpr const char* kBugReportPath = "bug_reports";

// What the step in flight waits for.
enum UploadStepKind {
  kStepReport = 1,       // the answer to the report: the upload-slot addresses
  kStepUploadSlot = 2,   // an upload slot: the storage form's values
  kStepApiData = 3,      // the API data's upload
  kStepDiagnostics = 4,  // the recording's upload
};

QHttpPart FormPart(const char* name) {
  QHttpPart part;
  part.setRawHeader("Content-Disposition", QByteArray("form-data; name=\"") + name + "\"");
  return part;
}

QHttpPart TextPart(const char* name, const QString& value) {
  QHttpPart part = FormPart(name);
  part.setBody(value.toUtf8());
  return part;
}

// A member as text; a missing or non-text member counts as empty.
QString TextMember(const Value& object, std::string_view key) {
  const Value v = object.get(key);
  return v.isString() ? QString::fromStdString(v.toString()) : QString();
}

// About the size of a form with these values (for the time it may take).
qint64 FormBytes(std::initializer_list<QString> values) {
  qint64 bytes = 0;
  for (const QString& v : values) bytes += v.toUtf8().size() + 128;
  return bytes;
}

Value ParseBody(const QByteArray& body) {
  return Value::parse(std::string_view(body.constData(), static_cast<size_t>(body.size())));
}

}  // namespace

QUrl NetworkManager::BugReportAddress() const {
  if (base_.isEmpty()) return {};
  QUrl url = base_;
  QString path = base_.path(QUrl::FullyEncoded);
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  url.setPath(path + QLatin1String(kBugReportPath), QUrl::StrictMode);
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

void NetworkManager::ReleaseUploadStep() {
  if (upload_ != nullptr) {
    QNetworkReply* reply = upload_;
    upload_ = nullptr;
    reply->disconnect(this);
    if (uploadStep_.guard != nullptr) uploadStep_.guard->Stop();
    if (reply->isRunning()) reply->abort();
    // The body (and an uploaded file, its child) goes with the reply.
    reply->deleteLater();
  }
  if (uploadStep_.file != nullptr) uploadStep_.file->close();
  uploadStep_ = UploadStep();
}

void NetworkManager::FailUploadLater(QNetworkReply::NetworkError error) {
  const quint64 generation = uploadGeneration_;
  QMetaObject::invokeMethod(
      this,
      [this, generation, error] {
        if (generation == uploadGeneration_ && upload_ == nullptr) emit UploadError(error);
      },
      Qt::QueuedConnection);
}

void NetworkManager::StartUploadStep(QNetworkReply* reply, int step, QFile* file, qint64 uploadBytes) {
  upload_ = reply;
  uploadStep_ = UploadStep();
  uploadStep_.step = step;
  uploadStep_.file = file;
  ReplyGuard::Limits limits = ReplyLimits(kMaxBodyBytes);
  limits.uploadBytes = uploadBytes;
  // Nothing of the storage form's answer is read.
  const bool uploads = step == kStepApiData || step == kStepDiagnostics;
  limits.discardAnswer = uploads;
  uploadStep_.guard = new ReplyGuard(reply, limits);
  if (uploads) {
    connect(reply, &QNetworkReply::uploadProgress, this, [this, reply](qint64 sent, qint64 total) {
      if (upload_ == reply) emit UploadProgress(sent, total);
    });
  }
}

QNetworkReply::NetworkError NetworkManager::UploadStepError(QNetworkReply* reply, bool needs200) const {
  if (uploadStep_.cancelled) return QNetworkReply::OperationCanceledError;
  switch (uploadStep_.guard->Ended()) {
    case ReplyGuard::End::kTimedOut:
      return QNetworkReply::TimeoutError;
    case ReplyGuard::End::kTooLarge:
      return QNetworkReply::UnknownContentError;
    case ReplyGuard::End::kNone:
      break;
  }
  if (reply->error() != QNetworkReply::NoError) return reply->error();
  // Redirects are not followed; a storage form answers with the status it
  // was asked for.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool good = needs200 ? status == 200 : (status >= 200 && status <= 299);
  return good ? QNetworkReply::NoError : QNetworkReply::UnknownContentError;
}

bool NetworkManager::EndUploadStep(QNetworkReply::NetworkError error) {
  ReleaseUploadStep();
  if (error == QNetworkReply::NoError) return true;
  emit UploadError(error);
  return false;
}

void NetworkManager::RequestBugReport(const QString& reason, const QString& details, const QString& osVersion,
                                      const QString& productVersion, const QString& log) {
  LoadSettings();
  ReleaseUploadStep();
  ++uploadGeneration_;
  apiDataInfoAddress_.clear();
  diagnosticsInfoAddress_.clear();
  form_ = UploadForm();
  const QUrl url = BugReportAddress();
  if (url.isEmpty()) {
    FailUploadLater(QNetworkReply::ProtocolUnknownError);
    return;
  }
  auto* body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  body->append(TextPart("reason", reason));
  body->append(TextPart("details", details));
  body->append(TextPart("os_version", osVersion));
  body->append(TextPart("vorn_version", productVersion));
  body->append(TextPart("log", log));
  QNetworkReply* reply = access_->post(ServiceRequest(url), body);
  body->setParent(reply);
  StartUploadStep(reply, kStepReport, nullptr, FormBytes({reason, details, osVersion, productVersion, log}));
  connect(reply, &QNetworkReply::finished, this, &NetworkManager::BugRequestResponse, Qt::QueuedConnection);
}

void NetworkManager::BugRequestResponse() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (reply == nullptr || reply != upload_) return;
  QNetworkReply::NetworkError error = UploadStepError(reply, false);
  QUrl apiData, diagnostics;
  if (error == QNetworkReply::NoError) {
    // An object whose two members are addresses under the address rule;
    // anything else (an empty body included) is an unusable answer.
    const Value answer = ParseBody(reply->readAll());
    const QString apiText = TextMember(answer, "api_request");
    const QString diagnosticsText = TextMember(answer, "diagnostics_request");
    apiData = ParseWebAddress(apiText, base_);
    diagnostics = ParseWebAddress(diagnosticsText, base_);
    if (!answer.isObject() || apiText.isEmpty() || diagnosticsText.isEmpty()) {
      error = QNetworkReply::UnknownContentError;
    } else if (apiData.isEmpty() || diagnostics.isEmpty()) {
      error = QNetworkReply::ProtocolUnknownError;  // an address that is not allowed
    }
  }
  if (!EndUploadStep(error)) return;
  apiDataInfoAddress_ = apiData;
  diagnosticsInfoAddress_ = diagnostics;
  emit UploadURLsReceived();
}

void NetworkManager::GetDataRequest(int dataType) {
  if (dataType != UPLOAD_API_DATA && dataType != UPLOAD_DIAGNOSTICS) return;
  LoadSettings();
  ReleaseUploadStep();
  ++uploadGeneration_;
  form_ = UploadForm();
  const QUrl url = dataType == UPLOAD_API_DATA ? apiDataInfoAddress_ : diagnosticsInfoAddress_;
  if (!AllowsAddress(url)) {
    FailUploadLater(QNetworkReply::ProtocolUnknownError);
    return;
  }
  QNetworkReply* reply = access_->get(ServiceRequest(url));
  StartUploadStep(reply, kStepUploadSlot, nullptr, 0);
  connect(reply, &QNetworkReply::finished, this, &NetworkManager::GetDataResponse, Qt::QueuedConnection);
}

void NetworkManager::GetDataResponse() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (reply == nullptr || reply != upload_) return;
  const QNetworkReply::NetworkError error = UploadStepError(reply, false);
  const QByteArray body = error == QNetworkReply::NoError ? reply->readAll() : QByteArray();
  if (!EndUploadStep(error)) return;
  const Value answer = ParseBody(body);
  UploadForm form;
  form.policy = TextMember(answer, "policy");
  form.signature = TextMember(answer, "signature");
  form.acl = TextMember(answer, "acl");
  const QString url = TextMember(answer, "url");
  form.url = ParseWebAddress(url, base_);
  form.accessKey = TextMember(answer, "access_key");
  form.key = TextMember(answer, "prefix");
  form.successActionStatus = QStringLiteral("200");
  const bool usable = answer.isObject() && !form.policy.isEmpty() && !form.signature.isEmpty() &&
                      !form.acl.isEmpty() && !url.isEmpty() && !form.accessKey.isEmpty() &&
                      !form.key.isEmpty();
  if (usable && form.url.isEmpty()) {
    // A slot whose form lies at an address that is not allowed.
    emit UploadError(QNetworkReply::ProtocolUnknownError);
    return;
  }
  if (usable) form_ = form;
  emit GetDataResponseReceived(usable);
}

void NetworkManager::UploadDataRequest(const QByteArray& apiData, QFile* file, int dataType) {
  // The file is ours from here on; one that is not part of the upload goes now.
  if (dataType != UPLOAD_DIAGNOSTICS) {
    delete file;
    file = nullptr;
  }
  if (dataType != UPLOAD_API_DATA && dataType != UPLOAD_DIAGNOSTICS) return;
  LoadSettings();
  ReleaseUploadStep();
  ++uploadGeneration_;
  if (!AllowsAddress(form_.url)) {
    delete file;
    FailUploadLater(QNetworkReply::ProtocolUnknownError);
    return;
  }
  if (dataType == UPLOAD_DIAGNOSTICS && (file == nullptr || !file->isOpen() || !file->isReadable())) {
    delete file;
    FailUploadLater(QNetworkReply::ContentNotFoundError);
    return;
  }
  auto* body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  body->append(TextPart("key", form_.key));
  body->append(TextPart("acl", form_.acl));
  body->append(TextPart("success_action_status", form_.successActionStatus));
  body->append(TextPart("AWSAccessKeyId", form_.accessKey));
  body->append(TextPart("Policy", form_.policy));
  body->append(TextPart("Signature", form_.signature));
  body->append(TextPart("Content-Type", QStringLiteral("application/octet-stream")));
  QHttpPart filePart = FormPart("file");
  filePart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
  if (dataType == UPLOAD_API_DATA) {
    filePart.setBody(apiData);
  } else {
    filePart.setBodyDevice(file);
    file->setParent(body);  // lives as long as the body that reads it
  }
  body->append(filePart);
  const qint64 formBytes =
      FormBytes({form_.key, form_.acl, form_.successActionStatus, form_.accessKey, form_.policy, form_.signature});
  const qint64 dataBytes = dataType == UPLOAD_API_DATA ? apiData.size() : file->size();
  QNetworkReply* reply = access_->post(ServiceRequest(form_.url), body);
  body->setParent(reply);
  StartUploadStep(reply, dataType == UPLOAD_API_DATA ? kStepApiData : kStepDiagnostics, file,
                  formBytes + dataBytes);
  if (dataType == UPLOAD_API_DATA) {
    connect(
        reply, &QNetworkReply::finished, this,
        [this, reply] {
          if (reply != upload_) return;
          if (EndUploadStep(UploadStepError(reply, true))) emit APIDataUploaded();
        },
        Qt::QueuedConnection);
  } else {
    connect(reply, &QNetworkReply::finished, this, &NetworkManager::DiagnosticDataUploadedSlot,
            Qt::QueuedConnection);
  }
}

void NetworkManager::DiagnosticDataUploadedSlot() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (reply == nullptr || reply != upload_) return;
  // Releasing the step closes the file; it is deleted with the reply.
  if (EndUploadStep(UploadStepError(reply, true))) emit DiagnosticDataUploaded();
}

void NetworkManager::CancelUpload() {
  // A failure of a step that sent nothing, still queued, is dropped too.
  ++uploadGeneration_;
  if (upload_ == nullptr) return;
  uploadStep_.cancelled = true;
  upload_->abort();  // finished() ends the step with UploadError
}

QNetworkRequest NetworkManager::ServiceRequest(const QUrl& url) const {
  QNetworkRequest request(url);
  request.setSslConfiguration(ssl_);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setTransferTimeout(0);  // our own timer reports time-outs as such
  // No connection is kept for later requests: the server is asked to close
  // it after its answer, and the network thread drops it as soon as no
  // request uses it, also after an answer that came whole but is refused
  // (an error status, a digest that does not match). HTTP/1.1, where each
  // request has a connection of its own (HTTP/2 would carry them all on one).
  request.setRawHeader("Connection", "close");
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
  return request;
}
