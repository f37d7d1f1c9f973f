/*
 * Carries a bug report from the form to its last upload as a chain of signals and answer slots,
 * without touching the network itself. SendBugReport emits the first request; each answer slot
 * then moves uploadState_ on and emits the next one, until ResetBugReporter or Fail ends the
 * chain. active_ tells whether an answer still counts, and uploadState_ tells which upload a
 * granted slot is meant for. Because a slot may run inside an emit, active_ is tested again after
 * some of them. Recordings and tracking frames come from the DiagnosticsSource, which is fetched
 * anew through the hook since it can be null at times.
 */
#include "app/BugReporter.h"

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "app/AppTexts.h"
#include "app/LocalPaths.h"
#include "app/MessageBoxes.h"
#include "app/ProgressBars.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigStore.h"
#include "runtime/Logging.h"
#include "runtime/SystemUtilities.h"
#include "runtime/Version.h"
#include "service/Controller.h"

namespace {

// With a limit of 2000 ms this makes 40 timer ticks before WaitForRecordingEnd gives up.
constexpr int kCloseWaitStepMs = 50;

// Shifts the value out lowest byte first, so the result does not depend on the machine's byte
// order: 258 (0x102) becomes 02 01 00 00.
void AppendLittleEndian32(QByteArray& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.append(char((value >> (8 * i)) & 0xFF));
}

}  // namespace

// ---------------------------------------------------------------------------
// The controller as the source of diagnostics.

bool ControllerDiagnostics::StartRecording(const std::string& path) {
  DumpWriter* writer = controller_.GetDumpWriter();
  // Both are needed: the writer makes the dump, and the pipeline holds the tracking frames sent
  // along with it.
  if (writer == nullptr || controller_.GetPipeline() == nullptr) return false;
  // A frame dump of its own (the command loop's, say) is not taken over.
  if (writer->GetMode() == kDumpModeFrames) return false;
  controller_.ToggleRecording(path);
  // Whether the recording started is read from the writer's mode after the toggle, so a refused
  // start is reported as false.
  return writer->GetMode() == kDumpModeFrames;
}

void ControllerDiagnostics::StopRecording() { controller_.ToggleRecording(std::string()); }

// Compares the path as well as the open flag, so a dump being written to another file does not
// hold up this upload. The comparison is exact: the path must be spelled as it was at the start.
bool ControllerDiagnostics::RecordingClosed(const std::string& path) {
  DumpWriter* writer = controller_.GetDumpWriter();
  if (writer == nullptr) return true;
  return !(writer->IsFileOpen() && writer->GetCurrentPath() == path);
}

std::vector<Vorn::Message::Frame> ControllerDiagnostics::CapturedFrames() {
  Pipeline* pipeline = controller_.GetPipeline();
  // Without a pipeline the empty list makes SendAPIData skip the frames instead of failing the
  // report.
  return pipeline != nullptr ? pipeline->CapturedFrames() : std::vector<Vorn::Message::Frame>();
}

void ControllerDiagnostics::ClearCapturedFrames() {
  if (Pipeline* pipeline = controller_.GetPipeline()) pipeline->ClearCapturedFrames();
}

// A single frame of 5 encoded bytes gives 4 + 4 + 5 + 4 = 17 bytes; an empty list gives the 8
// bytes of the two marks.
QByteArray BuildApiDataBody(const std::vector<Vorn::Message::Frame>& frames) {
  QByteArray body("FAPI");
  for (const Vorn::Message::Frame& frame : frames) {
    const size_t size = MessageByteSize(frame);
    AppendLittleEndian32(body, static_cast<uint32_t>(size));
    // Remembers where the encoding starts. The body is enlarged first and the frame written
    // straight into it, so data() has to be taken after the resize, which may move the buffer.
    const qsizetype at = body.size();
    body.resize(at + qsizetype(size));
    // Cuts back to before the length, not just the encoding. A length left without its frame would
    // make a reader take the following bytes for one.
    if (!SerializeMessageToArray(frame, body.data() + at, size)) body.truncate(at - 4);
  }
  body.append("ENDD");
  return body;
}

// Looks at the last four bytes alone, so a 10-byte file is read from offset 6. A file that cannot
// be opened or is shorter than the mark counts as not ended.
bool DumpFileEnded(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() < 4) return false;
  if (!file.seek(file.size() - 4)) return false;
  return file.read(4) == "ENDD";
}

// ---------------------------------------------------------------------------
// The dialog.

BugReporter::BugReporter(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
  // The same key that ToggleAutoSendReports stores, so the user's choice outlasts a restart.
  LoadAttribute("auto_send_bug_reports", autoSend_);
  BuildDialog();
  recordTimer_ = new QTimer(this);
  recordTimer_->setSingleShot(true);
  recordTimer_->setInterval(kRecordingMs);
  connect(recordTimer_, &QTimer::timeout, this, &BugReporter::FinishRecordingBug);
  closeWait_ = new QTimer(this);
  // Unlike the recording timer this one repeats, so the ways out of WaitForRecordingEnd have to
  // stop it.
  closeWait_->setInterval(kCloseWaitStepMs);
  connect(closeWait_, &QTimer::timeout, this, &BugReporter::WaitForRecordingEnd);
  // Sender and receiver live in the same thread, so the slot runs inside the emit.
  // StartRecordingBug depends on that: it reads recordingStarted_ directly after emitting, and a
  // queued connection would make every start look refused.
  connect(this, &BugReporter::ToggleDiagnosticsSignal, this, &BugReporter::ToggleDiagnostics);
}

// The dialog is created without a parent, so nothing else deletes it; its widgets go with it. The
// timers are children of this object.
BugReporter::~BugReporter() { delete dialog_; }

void BugReporter::BuildDialog() {
  dialog_ = new QDialog(nullptr);
  dialog_->setWindowTitle(apptext::kBugReportTitle);
  auto* grid = new QGridLayout(dialog_);

  auto* instructions = new QGroupBox(apptext::kBugInstructionsGroup);
  auto* instructionsLayout = new QVBoxLayout(instructions);
  auto* text = new QLabel(apptext::kBugInstructions);
  text->setTextFormat(Qt::RichText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignJustify);
  instructionsLayout->addWidget(text);
  grid->addWidget(instructions, 0, 0);

  auto* information = new QGroupBox(apptext::kBugInformationGroup);
  auto* form = new QFormLayout(information);
  form->addRow(apptext::kBugOperatingSystem, new QLabel(QString::fromStdString(SystemVersionText())));
  form->addRow(apptext::kProduct, new QLabel(QString::fromLatin1(vorn_version::kVersionText)));
  reasonBox_ = new QComboBox;
  // Adds the reasons in array order, so the combo box index equals the array position that
  // recordingReasons_ refers to.
  for (const char* reason : apptext::kBugReasons) reasonBox_->addItem(reason);
  auto* reasonRow = new QHBoxLayout;
  reasonRow->addWidget(reasonBox_);
  reasonRow->addStretch();
  form->addRow(apptext::kBugReason, reasonRow);
  detailsEdit_ = new QPlainTextEdit;
  detailsEdit_->setTabChangesFocus(true);  // Tab goes on through the form
  form->addRow(apptext::kBugDetails, detailsEdit_);
  statusLabel_ = new QLabel;
  recordButton_ = new QPushButton(apptext::kBugRecord);
  sendButton_ = new QPushButton(apptext::kBugSend);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(statusLabel_);
  buttons->addStretch();
  buttons->addWidget(recordButton_);
  buttons->addWidget(sendButton_);
  form->addRow(buttons);
  progressLabel_ = new QLabel(apptext::kBugUploadProgress);
  progressBar_ = new QProgressBar;
  progressBar_->setTextVisible(false);
  form->addRow(progressLabel_, progressBar_);
  // The progress row stays hidden until an upload slot has been granted; Fail and ResetBugReporter
  // hide it again.
  progressLabel_->hide();
  progressBar_->hide();
  grid->addWidget(information, 1, 0);

  connect(recordButton_, &QPushButton::clicked, this, &BugReporter::StartRecordingBug);
  connect(sendButton_, &QPushButton::clicked, this, &BugReporter::BugReportSendSlot);
}

void BugReporter::SetUploadState(int state) {
  // Stored before the signal, so a slot that asks GetUploadState sees the new value.
  uploadState_ = state;
  emit UploadStateChanged(state);
}

// Leaves the send button out, because during a user report it must stay usable as "Cancel".
void BugReporter::SetInputsEnabled(bool enabled) {
  recordButton_->setEnabled(enabled);
  reasonBox_->setEnabled(enabled);
  detailsEdit_->setEnabled(enabled);
}

void BugReporter::ShowBugReporter() {
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
  // The inputs are disabled while recording or sending, and a disabled widget cannot take the
  // focus.
  if (reasonBox_->isEnabled()) reasonBox_->setFocus();
}

// ---------------------------------------------------------------------------
// Recording.

void BugReporter::StartRecordingBug() {
  if (hooks_.source() == nullptr) {
    statusLabel_->setText(apptext::kBugRecordingUnavailable);
    return;
  }
  // Holds off automatic reports from here on. It stays set after the recording finishes, so a kept
  // recording is protected until ResetBugReporter clears it.
  reportInProgress_ = true;
  sendButton_->setEnabled(false);
  SetInputsEnabled(false);
  recordTimer_->start();
  statusLabel_->setText(apptext::kBugRecording);
  if (!recordingPath_.isEmpty()) {
    // The older recording goes: a report carries only the latest one.
    RemoveFileIfExists(LocalPath(recordingPath_));
    recordingExists_ = false;
  }
  recordingPath_ = QtPath(UserFilePath(TimestampedName("Bug_", ".bin")));
  // Cleared first so that a true left from an earlier recording is not taken for the answer to
  // this start.
  recordingStarted_ = false;
  emit ToggleDiagnosticsSignal(recordingPath_);
  // Undoes the preparations above. The path is forgotten too, since no recording belongs to it.
  if (!recordingStarted_) {
    recordTimer_->stop();
    reportInProgress_ = false;
    recordingPath_.clear();
    sendButton_->setEnabled(true);
    SetInputsEnabled(true);
    statusLabel_->setText(apptext::kBugRecordingUnavailable);
  }
}

void BugReporter::ToggleDiagnostics(const QString& path) {
  DiagnosticsSource* source = hooks_.source();
  if (source == nullptr) {
    recordingStarted_ = false;
    return;
  }
  // The log hook may be unset, and calling an empty std::function throws. A code below zero marks
  // an information line.
  if (hooks_.log) hooks_.log(-1, apptext::kLogToggleDiagnostics);
  if (path.isEmpty()) {
    source->StopRecording();
  } else {
    recordingStarted_ = source->StartRecording(LocalPath(path));
  }
}

void BugReporter::FinishRecordingBug() {
  recordTimer_->stop();
  // Ignores a finish when no recording was begun or a reset has already dropped its path.
  if (!reportInProgress_ || recordingPath_.isEmpty()) return;
  sendButton_->setEnabled(true);
  SetInputsEnabled(true);
  emit ToggleDiagnosticsSignal(QString());
  // Asks just whether the file is there. The writer may still be completing it, which is why
  // WaitForRecordingEnd checks again before the upload.
  recordingExists_ = !recordingPath_.isEmpty() && QFile::exists(recordingPath_);
  statusLabel_->setText(recordingExists_ ? apptext::kBugRecordingFinished
                                         : apptext::kBugRecordingUnavailable);
}

// Looks at the disk again on each call, since the file can vanish between the recording and the
// press of "Send".
bool BugReporter::RecordingOnDisk() const {
  return recordingExists_ && !recordingPath_.isEmpty() && QFile::exists(recordingPath_);
}

// ---------------------------------------------------------------------------
// Sending.

void BugReporter::BugReportSendSlot() {
  if (uploadState_ != kIdle || active_) {
    // The button reads "Cancel" while a user report is under way.
    cancelling_ = true;
    emit CancelUploadSignal();
    // An error reported during the emit has already reset the dialog through BugReportUploadError,
    // which sees cancelling_ and shows no warning. If none came, the reset is done here.
    if (active_) ResetBugReporter();
    cancelling_ = false;
    return;
  }
  const int reason = reasonBox_->currentIndex();
  const bool needsRecording =
      std::find(recordingReasons_.begin(), recordingReasons_.end(), reason) != recordingReasons_.end();
  if (needsRecording && !RecordingOnDisk()) {
    ShowMessageBox({QMessageBox::Warning, apptext::kProduct, apptext::kBugRecordFirst, QMessageBox::Ok});
    return;
  }
  // A recording goes along even when the reason does not demand one; an empty path means there is
  // nothing to upload after the frames.
  uploadPath_ = RecordingOnDisk() ? recordingPath_ : QString();
  SetUploadState(kSending);
  SendBugReport(reasonBox_->currentText(), detailsEdit_->toPlainText(), true);
  sendButton_->setText(apptext::kBugCancel);
}

void BugReporter::SendBugReport(const QString& reason, const QString& details, bool includeApi) {
  // A user report can be cancelled at every step: "Send" stays enabled.
  sendButton_->setEnabled(includeApi);
  SetInputsEnabled(false);
  const QString os = QString::fromStdString(SystemVersionText());
  const QString version = QString::fromLatin1(vorn_version::kVersionText);
  const QString log = hooks_.logText ? hooks_.logText() : QString();
  // Also remembers whose report this is: true marks a user report, and Fail and
  // DiagnosticDataUploaded decide by it whether to tell the user.
  includeApiData_ = includeApi;
  // Must be set before the request goes out, because the answer slots drop whatever arrives while
  // it is false.
  active_ = true;
  emit RequestBugReportSignal(reason, details, os, version, log);
  // If the request failed within the emit, the report is over and the state is idle again; setting
  // it here regardless would leave it stuck at 2.
  if (active_) SetUploadState(kReportRequested);
}

void BugReporter::BugReportResponseReceived() {
  if (!active_) return;
  if (includeApiData_) {
    // The state goes first because UploadInfoResponseReceived chooses the upload by it: 3 leads to
    // the frames, 5 to the recording. The signal's argument names the same choice, 0 for frames
    // and 1 for the recording.
    SetUploadState(kApiDataNext);
    emit GetDataRequestSignal(0);
  } else {
    SetUploadState(kDiagnosticsNext);
    emit GetDataRequestSignal(1);
  }
}

void BugReporter::UploadInfoResponseReceived(bool success) {
  if (!active_) return;
  if (!success) {
    Fail(apptext::kBugNoUploadSlot);
    return;
  }
  progressLabel_->show();
  progressBar_->show();
  if (uploadState_ == kApiDataNext) {
    SendAPIData();
  } else if (uploadState_ == kDiagnosticsNext) {
    SendDiagnosticData();
  }
}

void BugReporter::SendAPIData() {
  if (!active_) return;
  // Without a controller there are no frames: the report goes on with the
  // recording alone, as after a recording that caught none.
  DiagnosticsSource* source = hooks_.source();
  const std::vector<Vorn::Message::Frame> frames =
      source != nullptr ? source->CapturedFrames() : std::vector<Vorn::Message::Frame>();
  // With nothing to upload no APIDataUploaded will follow, so the slot for the recording is
  // requested here and the state goes from 3 straight to 5.
  if (frames.empty()) {
    SetUploadState(kDiagnosticsNext);
    emit GetDataRequestSignal(1);
    return;
  }
  emit UploadDataRequestSignal(BuildApiDataBody(frames), nullptr, 0);
}

void BugReporter::APIDataUploaded() {
  if (!active_) return;
  SetUploadState(kApiDataUploaded);
  emit GetDataRequestSignal(1);
  // State 5 is what lets the next granted slot reach SendDiagnosticData. It is not set if the
  // request has already ended the report.
  if (active_) SetUploadState(kDiagnosticsNext);
}

void BugReporter::SendDiagnosticData() {
  if (!active_) return;
  if (uploadPath_.isEmpty()) {
    // A report without a recording ends here.
    ResetBugReporter();
    return;
  }
  closeWaitTicks_ = 0;
  // The first check is made at once, so a recording that has already ended is uploaded without
  // waiting for a tick.
  WaitForRecordingEnd();
}

void BugReporter::WaitForRecordingEnd() {
  // A cancel or failure may have ended the report between two ticks.
  if (!active_) {
    closeWait_->stop();
    return;
  }
  if (!QFile::exists(uploadPath_)) {
    closeWait_->stop();
    Fail(apptext::kBugRecordingUnreadable);
    return;
  }
  DiagnosticsSource* source = hooks_.source();
  // Both signs are needed: the writer has let go of the file, and the end mark has reached the
  // disk. Without a source the end mark alone decides.
  const bool closed =
      (source == nullptr || source->RecordingClosed(LocalPath(uploadPath_))) && DumpFileEnded(uploadPath_);
  if (closed) {
    closeWait_->stop();
    UploadRecording();
    return;
  }
  // The first check runs with a count of 0; the one with a count of 40 gives 40 * 50 = 2000 and
  // ends the wait.
  if (closeWaitTicks_ * kCloseWaitStepMs >= kRecordingCloseWaitMs) {
    closeWait_->stop();
    Fail(apptext::kBugRecordingNotEnded);
    return;
  }
  ++closeWaitTicks_;
  if (!closeWait_->isActive()) closeWait_->start();
}

void BugReporter::UploadRecording() {
  auto* file = new QFile(uploadPath_);
  if (!file->open(QIODevice::ReadOnly)) {
    // Nobody has taken the file over yet, so it is freed here.
    delete file;
    Fail(apptext::kBugRecordingUnreadable);
    return;
  }
  // The network manager takes the file over.
  emit UploadDataRequestSignal(QByteArray(), file, 1);
}

void BugReporter::DiagnosticDataUploaded() {
  if (!active_) return;
  const bool user = includeApiData_;
  // Done before the reset, which clears uploadPath_. For an automatic report this is where its
  // dump is deleted; after a failure the dump stays on disk.
  RemoveFileIfExists(LocalPath(uploadPath_));
  ResetBugReporter();
  if (user && hooks_.log) hooks_.log(-1, apptext::kLogBugReportSent);
}

void BugReporter::BugReportUploadError(QNetworkReply::NetworkError error) {
  if (!active_) return;
  if (cancelling_) {
    ResetBugReporter();
    return;
  }
  Fail(FailureReason(error));
}

void BugReporter::BugUploadProgress(qint64 bytesSent, qint64 bytesTotal) {
  ShowProgress(progressBar_, bytesSent, bytesTotal);
}

QString BugReporter::FailureReason(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::TimeoutError:
      return apptext::kBugTimedOut;
    case QNetworkReply::UnknownContentError:
      return apptext::kBugBadAnswer;
    case QNetworkReply::ProtocolUnknownError:
      return apptext::kBugBadAddress;
    case QNetworkReply::SslHandshakeFailedError:
      return apptext::kBugCertificate;
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::AuthenticationRequiredError:
      return apptext::kBugRefused;
    case QNetworkReply::ContentNotFoundError:
      return apptext::kBugRecordingUnreadable;
    default:
      // Errors without a text of their own are shown by number, so a report from a user can still
      // be told apart.
      return QString(apptext::kBugNetworkError).arg(int(error));
  }
}

void BugReporter::Fail(const QString& reason) {
  const bool user = includeApiData_;
  closeWait_->stop();
  if (hooks_.log) hooks_.log(EC_BAD_REPORT, QString(apptext::kLogBugReportFailed).arg(reason));
  // An automatic report was not started by the user, so its failure stays in the log and raises no
  // box.
  if (!user) {
    ResetBugReporter();
    return;
  }
  // The dialog stays as the user left it, ready for another try with the
  // same reason, details and recording.
  active_ = false;
  // Forgets just the path of this attempt. recordingPath_ and recordingExists_ are kept, and the
  // next "Send" finds the recording through them.
  uploadPath_.clear();
  progressLabel_->hide();
  progressBar_->hide();
  SetUploadState(kIdle);
  sendButton_->setText(apptext::kBugSend);
  sendButton_->setEnabled(true);
  SetInputsEnabled(true);
  statusLabel_->clear();
  sendButton_->setFocus();
  ShowMessageBox({QMessageBox::Warning, apptext::kProduct, QString(apptext::kBugFailedText).arg(reason),
                  QMessageBox::Ok});
}

void BugReporter::ResetBugReporter() {
  // Drops the captured frames so that a later report does not send those of this one.
  if (DiagnosticsSource* source = hooks_.source()) source->ClearCapturedFrames();
  // The reset forgets the recording, and so deletes it: a later report
  // uploads only a recording of its own.
  if (!recordingPath_.isEmpty()) RemoveFileIfExists(LocalPath(recordingPath_));
  recordingPath_.clear();
  recordingExists_ = false;
  reportInProgress_ = false;
  active_ = false;
  uploadPath_.clear();
  closeWait_->stop();
  progressLabel_->hide();
  progressBar_->hide();
  dialog_->hide();
  // Emitted after active_ and the paths are cleared, so a slot reacting to the idle state finds
  // Busy() false.
  SetUploadState(kIdle);
  sendButton_->setText(apptext::kBugSend);
  sendButton_->setEnabled(true);
  SetInputsEnabled(true);
  statusLabel_->clear();
  detailsEdit_->clear();
}

// ---------------------------------------------------------------------------
// Automatic reports.

void BugReporter::AutoDumpSavedSlot(const QString& path) {
  // Never over a user's report: not while one is recorded, sent or kept.
  if (!autoSend_ || reportInProgress_ || uploadState_ != kIdle || active_ || path.isEmpty()) return;
  // Set before SendBugReport because the path is read later, once a slot for the recording is
  // granted. Passing false for the frames takes the report from state 2 directly to 5.
  uploadPath_ = path;
  SendBugReport(QString::fromLatin1(apptext::kAutoReportReason),
                QString::fromLatin1(apptext::kAutoReportDetails), false);
}

void BugReporter::ToggleAutoSendReports(bool autoSend) {
  // Applies from the next dump on; an automatic report already under way is not stopped.
  autoSend_ = autoSend;
  SetConfigValue("auto_send_bug_reports", Value(autoSend), true);
  SaveConfig("configuration");
}
