// The signals that ask the tray program to end (SIGTERM, which a desktop
// logout sends; SIGINT, a terminal's Ctrl-C; SIGHUP, a terminal that goes),
// turned into a Qt signal on the GUI thread, so that they take the same
// orderly way out as the menu's Exit. The handler does nothing but write the
// signal's number into a pipe whose read end a socket notifier watches.
//
// Threading: built, used and destroyed on the GUI thread; the handler runs on
// whichever thread the kernel picks. One object at a time per process.
#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

class ExitSignals : public QObject {
  Q_OBJECT
 public:
  explicit ExitSignals(QObject* parent = nullptr);
  // Puts the handlers found at construction back and closes the pipe.
  ~ExitSignals() override;
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // False when the pipe could not be made (the signals then keep their
  // earlier handlers).
  bool Installed() const { return notifier_ != nullptr; }
  // The number of the first signal received since construction, 0 before
  // one came; known at once on any thread, before the event loop delivers
  // it (a start that waits for an ending instance asks it).
  int Received() const;

 signals:
  // Once per signal received, on the GUI thread.
  void ExitRequested(int signalNumber);

 private:
  void Drain();

  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[3] = {};
};
