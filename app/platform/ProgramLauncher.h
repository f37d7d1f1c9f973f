// Starting the system's companion programs ("Handview", "Recalibrate",
// "Screenfit") from the tray program: by absolute path beside the tray
// program's own executable, detached, without arguments, never through a
// shell or the search path; and handing a local file (a downloaded
// installer) to the desktop. Tests install a fake that records the calls.
#pragma once

#include <QString>
#include <memory>

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Starts the program named `name` (no folder, no extension); false, with
  // what went wrong in `reason`, when it could not be started.
  virtual bool Start(const QString& name, QString& reason) = 0;
  // Hands the local file at `path` to the desktop to open; false when the
  // desktop refused it.
  virtual bool OpenFile(const QString& path) = 0;
};

// Starts `<folder>/<name>`; `folder` empty: the folder of the running
// executable.
class DetachedProgramLauncher : public ProgramLauncher {
 public:
  explicit DetachedProgramLauncher(QString folder = QString());
  bool Start(const QString& name, QString& reason) override;
  // QDesktopServices::openUrl of the file's local address.
  bool OpenFile(const QString& path) override;
  // The absolute path that Start runs for `name`.
  QString PathOf(const QString& name) const;

 private:
  QString folder_;
};

// The process-wide launcher (a DetachedProgramLauncher until replaced).
ProgramLauncher& GetProgramLauncher();
// Replaces the process-wide launcher (null restores the default); for tests.
void SetProgramLauncher(std::unique_ptr<ProgramLauncher> launcher);
