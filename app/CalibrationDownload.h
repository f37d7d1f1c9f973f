// The calibration download of a device without a calibration: the replies
// to the calibration information (request 7) and file (request 6) requests.
#pragma once

#include <QObject>
#include <QString>

class NetworkManager;

// The digest a calibration information reply carries: its whole body as
// text, without surrounding white space (a trailing line feed). A body that
// is no digest (a proxy's page, say) is still the expected digest, which no
// file matches.
QString CalibrationDigestFromBody(const QByteArray& body);

// True when the file at `path` is a calibration file: longer than 4 bytes,
// ending in "ENDD", and, when `expectedDigest` is not empty, whose MD5
// digest in hex equals it regardless of case. A file that fails is deleted.
bool VerifyCalibrationFile(const QString& path, const QString& expectedDigest);

// Drives the download on the GUI thread; the main window owns it, shows
// what its signals report and sends request 7 (through the manager) to start.
class CalibrationDownload : public QObject {
  Q_OBJECT

 public:
  // With `connectSignals` the flow takes the manager's replies itself and
  // runs GetCalibrationSlot on its own GetCalibration; otherwise its owner
  // routes both.
  explicit CalibrationDownload(NetworkManager* manager, QObject* parent = nullptr,
                               bool connectSignals = true);

  // The device's calibration file (empty for a device id that is not path-safe).
  QString FilePath() const;
  QString ExpectedDigest() const { return digest_; }

  // "Error downloading calibration (N)" for a failure of reply type N.
  static QString FailureLogText(int replyType);

 signals:
  // The digest of the information reply (empty when none came).
  void GetCalibration(QString expectedDigest);
  // The file must be downloaded: the tray animates, "Downloading calibration..." is logged.
  void DownloadStarted();
  // The calibration file is in place and valid; `downloaded` when it was
  // fetched now rather than found.
  void HaveCalibration(bool downloaded);
  // The download failed with this reply type (0 when a file came but failed
  // the check): error box, Recalibrate, exit status 1. No file is left.
  void DownloadFailed(int replyType);

 public slots:
  void ReplyReceived(int requestType, int replyType);
  void GetCalibrationSlot(const QString& expectedDigest);

 private:
  NetworkManager* manager_;
  QString digest_;
  bool downloading_ = false;
};
