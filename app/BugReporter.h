// Bug reports: the "Vorn Bug Report" dialog (a reason, details and a
// three-second diagnostic recording) and the steps that send a report, its
// tracking frames and its recording through the network manager; also the
// automatic report after an automatic dump, when the user allowed those.
// MainWindow owns one and forwards its slots of the same names here.
//
// A report goes: the report form (upload state 2), for a user report an
// upload slot for the API data (3) and the API data, then an upload slot for
// the recording (5) and the recording. Every answer is taken only while a
// report is under way, so a failure or cancel ends it once: a cancelled
// report resets the dialog; a failed user report shows a warning and keeps
// the dialog with its reason, details and recording for another try.
//
// Threading: GUI thread only (AutoDumpSavedSlot is reached queued).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/Vorn.pb.h"

class QComboBox;
class QDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class Controller;

// What a bug report needs of the tracking service.
class DiagnosticsSource {
 public:
  virtual ~DiagnosticsSource() = default;
  // Starts a dump recording into `path` and the capture of tracking frames;
  // false when no recording started.
  virtual bool StartRecording(const std::string& path) = 0;
  // Stops the recording and the frame capture (nothing when none runs).
  virtual void StopRecording() = 0;
  // True once the recording at `path` is no longer written to.
  virtual bool RecordingClosed(const std::string& path) = 0;
  virtual std::vector<Vorn::Message::Frame> CapturedFrames() = 0;
  virtual void ClearCapturedFrames() = 0;
};

// The service's controller as the source of diagnostics.
class ControllerDiagnostics : public DiagnosticsSource {
 public:
  explicit ControllerDiagnostics(Controller& controller) : controller_(controller) {}
  bool StartRecording(const std::string& path) override;
  void StopRecording() override;
  bool RecordingClosed(const std::string& path) override;
  std::vector<Vorn::Message::Frame> CapturedFrames() override;
  void ClearCapturedFrames() override;

 private:
  Controller& controller_;
};

// The API-data body: "FAPI", then per frame its encoded length (32-bit
// little-endian) and its wire encoding, then "ENDD".
QByteArray BuildApiDataBody(const std::vector<Vorn::Message::Frame>& frames);

// True when the file at `path` ends with the dump end "ENDD".
bool DumpFileEnded(const QString& path);

class BugReporter : public QObject {
  Q_OBJECT
 public:
  // Upload states.
  enum UploadState {
    kIdle = 0,
    kSending = 1,
    kReportRequested = 2,
    kApiDataNext = 3,
    kApiDataUploaded = 4,
    kDiagnosticsNext = 5,
  };
  static constexpr int kRecordingMs = 3000;
  // How long an upload waits for the dump writer to end the recording.
  static constexpr int kRecordingCloseWaitMs = 2000;

  struct Hooks {
    // The service's diagnostics; null while there is no controller.
    std::function<DiagnosticsSource*()> source;
    // The log window's whole text.
    std::function<QString()> logText;
    // Info lines (code < 0) and warnings (with their code) of the log.
    std::function<void(int code, const QString& text)> log;
  };

  explicit BugReporter(Hooks hooks, QObject* parent = nullptr);
  ~BugReporter() override;

  // For MainWindow and tests.
  QDialog* Dialog() const { return dialog_; }
  QComboBox* ReasonBox() const { return reasonBox_; }
  QPlainTextEdit* DetailsEdit() const { return detailsEdit_; }
  QLabel* StatusLabel() const { return statusLabel_; }
  QPushButton* RecordButton() const { return recordButton_; }
  QPushButton* SendButton() const { return sendButton_; }
  QProgressBar* ProgressBar() const { return progressBar_; }
  QLabel* ProgressLabel() const { return progressLabel_; }
  int GetUploadState() const { return uploadState_; }
  bool RecordingExists() const { return recordingExists_; }
  const QString& RecordingPath() const { return recordingPath_; }
  bool ReportInProgress() const { return reportInProgress_; }
  bool AutoSend() const { return autoSend_; }
  bool Busy() const { return active_; }

 signals:
  void ToggleDiagnosticsSignal(const QString& path);
  void RequestBugReportSignal(const QString& reason, const QString& details, const QString& osVersion,
                              const QString& productVersion, const QString& log);
  void GetDataRequestSignal(int dataType);
  void UploadDataRequestSignal(const QByteArray& apiData, QFile* file, int dataType);
  void CancelUploadSignal();
  // Every change of the upload state, momentary ones included.
  void UploadStateChanged(int state);

 public slots:
  void ShowBugReporter();
  void StartRecordingBug();
  void FinishRecordingBug();
  void ToggleDiagnostics(const QString& path);
  void BugReportSendSlot();
  void SendBugReport(const QString& reason, const QString& details, bool includeApi);
  void BugReportResponseReceived();
  void UploadInfoResponseReceived(bool success);
  void SendAPIData();
  void APIDataUploaded();
  void SendDiagnosticData();
  void DiagnosticDataUploaded();
  void BugReportUploadError(QNetworkReply::NetworkError error);
  void BugUploadProgress(qint64 bytesSent, qint64 bytesTotal);
  void AutoDumpSavedSlot(const QString& path);
  void ToggleAutoSendReports(bool autoSend);
  void ResetBugReporter();

 private:
  void BuildDialog();
  void SetUploadState(int state);
  void SetInputsEnabled(bool enabled);
  // The recording of this report is on disk (made by the service).
  bool RecordingOnDisk() const;
  // Checks every 50 ms whether the recording was ended, then uploads it.
  void WaitForRecordingEnd();
  void UploadRecording();
  // Ends a report that failed: logged; a user report keeps its dialog and
  // shows the warning, an automatic one resets.
  void Fail(const QString& reason);
  static QString FailureReason(QNetworkReply::NetworkError error);

  Hooks hooks_;
  QDialog* dialog_ = nullptr;
  QComboBox* reasonBox_ = nullptr;
  QPlainTextEdit* detailsEdit_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* recordButton_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* progressLabel_ = nullptr;
  QTimer* recordTimer_ = nullptr;
  QTimer* closeWait_ = nullptr;
  int closeWaitTicks_ = 0;

  std::vector<int> recordingReasons_{0, 2};
  bool recordingExists_ = false;
  QString recordingPath_;
  bool reportInProgress_ = false;
  bool autoSend_ = false;
  int uploadState_ = kIdle;
  bool includeApiData_ = false;
  // A report is under way (from SendBugReport to its end).
  bool active_ = false;
  bool cancelling_ = false;
  // The service answered the last start of a recording with one.
  bool recordingStarted_ = false;
  // The file this report uploads: the user's recording or the automatic dump.
  QString uploadPath_;
};
