/*
 * Turns a bare program name into an absolute path, checks that it is an executable file and starts
 * it detached, or passes an existing local file to the desktop's opener. Failures come back as
 * false, and Start adds a reason text. Callers reach both through one shared launcher, created on
 * first use; its mutex guards the pointer, not the calls made through it.
 */
#include "app/platform/ProgramLauncher.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <mutex>

DetachedProgramLauncher::DetachedProgramLauncher(QString folder) : folder_(std::move(folder)) {}

QString DetachedProgramLauncher::PathOf(const QString& name) const {
  QString folder = folder_;
  if (folder.isEmpty()) folder = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
  return QFileInfo(folder + "/" + name).absoluteFilePath();
}

bool DetachedProgramLauncher::Start(const QString& name, QString& reason) {
  // A slash could lead out of the folder: "../x" would join to "<folder>/../x".
  if (name.isEmpty() || name.contains('/')) {
    reason = "\"" + name + "\" is no program name.";
    return false;
  }
  const QString path = PathOf(name);
  const QFileInfo info(path);
  if (!info.exists()) {
    reason = path + " does not exist.";
    return false;
  }
  if (!info.isFile() || !info.isExecutable()) {
    reason = path + " is not an executable file.";
    return false;
  }
  QProcess process;
  process.setProgram(path);
  process.setArguments(QStringList());
  if (!process.startDetached()) {
    reason = path + ": " + process.errorString();
    return false;
  }
  return true;
}

bool DetachedProgramLauncher::OpenFile(const QString& path) {
  const QFileInfo info(path);
  if (path.isEmpty() || !info.isFile()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

namespace {
std::mutex g_launcherLock;
std::unique_ptr<ProgramLauncher> g_launcher;
}  // namespace

ProgramLauncher& GetProgramLauncher() {
  std::lock_guard<std::mutex> lock(g_launcherLock);
  if (!g_launcher) g_launcher = std::make_unique<DetachedProgramLauncher>();
  return *g_launcher;
}

void SetProgramLauncher(std::unique_ptr<ProgramLauncher> launcher) {
  std::lock_guard<std::mutex> lock(g_launcherLock);
  // This destroys the previous launcher, so a reference obtained earlier from GetProgramLauncher
  // must not be used afterwards.
  g_launcher = std::move(launcher);
}
