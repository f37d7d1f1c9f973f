/*
 * Finds or downloads a device's calibration file and checks it before reporting it. The
 * information reply yields an expected digest, which travels through GetCalibration to
 * GetCalibrationSlot; that slot accepts a valid file already on disk or requests a download. The
 * file reply returns through ReplyReceived, which checks the new file against the digest kept in
 * digest_.
 */
#include "app/CalibrationDownload.h"

#include <QCryptographicHash>
#include <QFile>

#include "app/NetworkManager.h"
#include "capture/device/DeviceRegisters.h"

QString CalibrationDigestFromBody(const QByteArray& body) { return QString::fromUtf8(body.trimmed()); }

bool VerifyCalibrationFile(const QString& path, const QString& expectedDigest) {
  if (path.isEmpty() || !QFile::exists(path)) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  bool valid = false;
  // A 4-byte file is refused even if it is just the marker; a 5-byte file is read from offset 1.
  if (file.size() > 4 && file.seek(file.size() - 4) && file.read(4) == "ENDD") {
    if (expectedDigest.isEmpty()) {
      valid = true;
    } else {
      QCryptographicHash hash(QCryptographicHash::Md5);
      // Compared only when every byte was read.
      if (file.seek(0) && hash.addData(&file) && file.atEnd())
        valid = QString::fromLatin1(hash.result().toHex()).compare(expectedDigest, Qt::CaseInsensitive) == 0;
    }
  }
  file.close();
  // Closed first, since some systems refuse to delete an open file.
  if (!valid) QFile::remove(path);
  return valid;
}

CalibrationDownload::CalibrationDownload(NetworkManager* manager, QObject* parent, bool connectSignals)
    : QObject(parent), manager_(manager) {
  if (!connectSignals) return;
  connect(manager_, &NetworkManager::ReplyReceived, this, &CalibrationDownload::ReplyReceived);
  connect(this, &CalibrationDownload::GetCalibration, this, &CalibrationDownload::GetCalibrationSlot);
}

QString CalibrationDownload::FilePath() const {
  const std::string id = manager_->DeviceId();
  if (!IsPathSafeDeviceId(id)) return {};
  return NetworkManager::CalibrationFilePath(id);
}

QString CalibrationDownload::FailureLogText(int replyType) {
  return QStringLiteral("Error downloading calibration (%1)").arg(replyType);
}

void CalibrationDownload::ReplyReceived(int requestType, int replyType) {
  if (requestType == NetworkManager::NETWORK_CALIBRATION_INFO) {
    QString digest;
    if (replyType == NetworkManager::REPLY_OK) {
      if (QNetworkReply* reply = manager_->GetReply()) digest = CalibrationDigestFromBody(reply->readAll());
    }
    // A failed information reply leaves the digest empty and the flow still goes on, with the end
    // marker as the only check.
    digest_ = digest;
    emit GetCalibration(digest);
    return;
  }
  // A file reply counts only while a download started by GetCalibrationSlot is pending.
  if (requestType != NetworkManager::NETWORK_CALIBRATION_FILE || !downloading_) return;
  downloading_ = false;
  if (replyType == NetworkManager::REPLY_OK) {
    // The downloaded file must match the information reply's digest when one came.
    if (VerifyCalibrationFile(FilePath(), digest_)) {
      emit HaveCalibration(true);
      return;
    }
    emit DownloadFailed(replyType);  // the file was deleted by the check
    return;
  }
  const QString path = FilePath();
  if (!path.isEmpty()) QFile::remove(path);  // nothing of a failed download stays
  emit DownloadFailed(replyType);
}

void CalibrationDownload::GetCalibrationSlot(const QString& expectedDigest) {
  digest_ = expectedDigest;
  // A stale file is deleted by this check, which clears the way for the download.
  if (VerifyCalibrationFile(FilePath(), expectedDigest)) {
    emit HaveCalibration(false);
    return;
  }
  // Set before the request goes out, or ReplyReceived would ignore its reply.
  downloading_ = true;
  emit DownloadStarted();
  manager_->SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
}
