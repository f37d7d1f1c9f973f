// Every message box of the tray program goes through ShowMessageBox, so that
// tests can answer the boxes (and see what they said) without a user; and
// the start of a companion program, whose failure the user is told.
//
// Threading: GUI thread only.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

struct MessageBoxRequest {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

using MessageBoxHandler = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;

// Shows a modal box (without a parent unless one is given) and returns the
// answer; Escape and closing the box answer Cancel when the box has it.
QMessageBox::StandardButton ShowMessageBox(const MessageBoxRequest& request, QWidget* parent = nullptr);
// Installs `handler` in place of the real boxes; an empty handler restores them.
void SetMessageBoxHandler(MessageBoxHandler handler);

// Starts the companion program `name` beside the tray program
// (GetProgramLauncher); when it cannot be started, a warning box names it
// and the reason. False then.
bool StartProgramOrWarn(const QString& name);
