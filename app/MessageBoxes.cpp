/*
 * Answers a box through the installed handler when there is one and opens a modal box otherwise; a
 * failed program start is reported the same way.
 */
#include "app/MessageBoxes.h"

#include "app/AppTexts.h"
#include "app/platform/ProgramLauncher.h"

namespace {
// Built at the first call, so a handler can be installed without regard to the order of global
// initialisation.
MessageBoxHandler& Handler() {
  static MessageBoxHandler handler;
  return handler;
}
}  // namespace

QMessageBox::StandardButton ShowMessageBox(const MessageBoxRequest& request, QWidget* parent) {
  if (Handler()) return Handler()(request);
  QMessageBox box(request.icon, request.title, request.text, request.buttons, parent);
  if (request.buttons.testFlag(QMessageBox::Cancel)) box.setEscapeButton(QMessageBox::Cancel);
  if (request.text.startsWith("<")) box.setTextFormat(Qt::RichText);
  const int answer = box.exec();
  return QMessageBox::StandardButton(answer);
}

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }

bool StartProgramOrWarn(const QString& name) {
  QString reason;
  if (GetProgramLauncher().Start(name, reason)) return true;
  ShowMessageBox({QMessageBox::Warning, apptext::kProduct, QString(apptext::kProgramStartFailedText).arg(name, reason),
                  QMessageBox::Ok});
  return false;
}
