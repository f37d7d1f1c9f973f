// MainWindow's part in bug reports: the network manager and the bug
// reporter wired together, and the slots that hand over to the reporter.
#include <QDialog>
#include <QPlainTextEdit>

#include "app/BugReporter.h"
#include "app/MainWindow.h"
#include "app/NetworkManager.h"
#include "service/Controller.h"

// Has to run before the slots further down, which use bugReporter_ without a null test. A second
// call would replace the reporter and connect the manager's signals to the window once more, so
// each answer would be handled twice.
void MainWindow::BuildBugReporter() {
  // A manager made earlier is kept, so the web service flows and the bug reports share one client.
  if (networkManager_ == nullptr) networkManager_ = new NetworkManager;
  BugReporter::Hooks hooks;
  // Asked anew at each use, because the start-up thread stores the controller later than this hook
  // is made. Until then the answer is null. The pointer returned belongs to diagnostics_, not to
  // the caller.
  hooks.source = [this]() -> DiagnosticsSource* {
    Controller* controller = controller_.load();
    if (controller == nullptr) return nullptr;
    // The diagnostics object is built on a reference to one controller, so it is kept while the
    // pointer stays the same and replaced when it changes.
    if (diagnosticsController_ != controller) {
      diagnostics_ = std::make_unique<ControllerDiagnostics>(*controller);
      diagnosticsController_ = controller;
    }
    return diagnostics_.get();
  };
  // Without a log window the text is empty; lines still waiting in earlyLines_ are not in it.
  hooks.logText = [this] { return logWindow_ != nullptr ? logWindow_->toPlainText() : QString(); };
  // A negative code selects an information line, and the code itself is dropped; 0 and above give
  // a warning that carries the code.
  hooks.log = [this](int code, const QString& text) {
    if (code < 0) {
      LogInfo(-1, logClient_, text.toStdString());
    } else {
      LogWarning(-1, code, logClient_, text.toStdString());
    }
  };
  bugReporter_ = new BugReporter(std::move(hooks));

  BugReporter* r = bugReporter_;
  NetworkManager* n = networkManager_;
  // Requests go from the reporter straight to the manager. The answers come back through the
  // window's slots, which pass them on to the reporter.
  connect(r, &BugReporter::RequestBugReportSignal, n, &NetworkManager::RequestBugReport);
  connect(r, &BugReporter::GetDataRequestSignal, n, &NetworkManager::GetDataRequest);
  connect(r, &BugReporter::UploadDataRequestSignal, n, &NetworkManager::UploadDataRequest);
  connect(r, &BugReporter::CancelUploadSignal, n, &NetworkManager::CancelUpload);
  connect(n, &NetworkManager::UploadURLsReceived, this, &MainWindow::BugReportResponseReceived);
  connect(n, &NetworkManager::GetDataResponseReceived, this, &MainWindow::UploadInfoResponseReceived);
  connect(n, &NetworkManager::UploadProgress, this, &MainWindow::BugUploadProgress);
  connect(n, &NetworkManager::UploadError, this, &MainWindow::BugReportUploadError);
  connect(n, &NetworkManager::APIDataUploaded, this, &MainWindow::APIDataUploaded);
  connect(n, &NetworkManager::DiagnosticDataUploaded, this, &MainWindow::DiagnosticDataUploaded);
}

// Does nothing when no reporter has been built, so it can be called at any stage of the window's
// life.
void MainWindow::HideBugReporter() {
  if (bugReporter_ != nullptr) bugReporter_->Dialog()->hide();
}

void MainWindow::ShowBugReporter() { bugReporter_->ShowBugReporter(); }
void MainWindow::StartRecordingBug() { bugReporter_->StartRecordingBug(); }
void MainWindow::FinishRecordingBug() { bugReporter_->FinishRecordingBug(); }
void MainWindow::ToggleDiagnostics(const QString& path) { bugReporter_->ToggleDiagnostics(path); }
void MainWindow::BugReportSendSlot() { bugReporter_->BugReportSendSlot(); }
void MainWindow::SendBugReport(const QString& reason, const QString& details, bool includeApi) {
  bugReporter_->SendBugReport(reason, details, includeApi);
}
void MainWindow::BugReportResponseReceived() { bugReporter_->BugReportResponseReceived(); }
void MainWindow::UploadInfoResponseReceived(bool success) {
  bugReporter_->UploadInfoResponseReceived(success);
}
void MainWindow::SendAPIData() { bugReporter_->SendAPIData(); }
void MainWindow::APIDataUploaded() { bugReporter_->APIDataUploaded(); }
void MainWindow::SendDiagnosticData() { bugReporter_->SendDiagnosticData(); }
void MainWindow::DiagnosticDataUploaded() { bugReporter_->DiagnosticDataUploaded(); }
void MainWindow::BugReportUploadError(QNetworkReply::NetworkError error) {
  bugReporter_->BugReportUploadError(error);
}
void MainWindow::BugUploadProgress(qint64 bytesSent, qint64 bytesTotal) {
  bugReporter_->BugUploadProgress(bytesSent, bytesTotal);
}
void MainWindow::ResetBugReporter() { bugReporter_->ResetBugReporter(); }
void MainWindow::AutoDumpSavedSlot(const QString& path) { bugReporter_->AutoDumpSavedSlot(path); }
void MainWindow::ToggleAutoSendReports(bool autoSend) { bugReporter_->ToggleAutoSendReports(autoSend); }
