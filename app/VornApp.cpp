#include "app/VornApp.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "Vorn/Vorn.h"
#include "app/MainWindow.h"
#include "app/RedirectStream.h"
#include "app/platform/ExitSignals.h"
#include "app/platform/InstanceGuard.h"
#include "app/plugins/LegacyListener.h"
#include "runtime/Logging.h"

namespace {

// Ends the process without running static destructors: threads of the
// client library and of the link table may still be winding down.
[[noreturn]] void EndProcess(int code) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int RunVornApp(int argc, char** argv) {
  // Standard output and the runtime's console lines are kept from the first
  // line on for the log window, which the main window builds later: the
  // plug-in host's lines and the plug-ins' own come before it. Until then
  // they also reach the terminal.
  auto startupOutput = std::make_unique<RedirectStream>(std::cout, nullptr);
  startupOutput->CaptureConsoleLines();

  // The overlays and the foreground-window query need X11: the xcb platform
  // unless the caller chose another.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  auto* application = new QApplication(argc, argv);  // lives until the process ends
  QApplication::setQuitOnLastWindowClosed(false);

  // SIGTERM, SIGINT and SIGHUP end the program as Exit does; a signal that
  // comes before the event loop runs is taken when it starts. Installed
  // before the guard: a signal while the start waits for an ending instance
  // ends the start at once, before it loads anything.
  auto* exitSignals = new ExitSignals(application);
  auto* guard = new InstanceGuard(QString(), application);
  if (guard->IsOtherInstanceRunning([exitSignals] { return exitSignals->Received() != 0; })) EndProcess(0);
  if (const int signalNumber = exitSignals->Received(); signalNumber != 0) {
    std::fprintf(stderr, "VornApp: ending on signal %d\n", signalNumber);
    guard->Release();
    EndProcess(0);
  }

  int code = 0;
  {
    // The plug-in host, from the user folder's "plugins.json": only a
    // process that passed the guard loads plug-ins (their "init" runs here),
    // and its overlay windows need the GUI application. On the way out the
    // client controller goes first, so that its threads no longer call the
    // listener when the listener calls every plug-in's "destroy".
    // Its plug-ins' checks end at once on an exit signal, and the program
    // then ends before it goes on: no window, no client, no more "init".
    auto listener =
        std::make_unique<LegacyListener>([exitSignals] { return exitSignals->Received() != 0; });
    if (const int signalNumber = exitSignals->Received(); signalNumber != 0) {
      std::fprintf(stderr, "VornApp: ending on signal %d\n", signalNumber);
      listener.reset();  // "destroy" of the plug-ins loaded before the signal
      guard->Release();
      EndProcess(0);
    }
    auto client = std::make_unique<Vorn::Controller>(*listener);
    auto* window = new MainWindow(std::move(startupOutput));
    // The socket goes first on every way out, so a start made while this
    // instance ends waits for it (on the instance lock) instead of taking it
    // for a running one.
    QObject::connect(window, &MainWindow::ExitStarted, guard, &InstanceGuard::Release);
    QObject::connect(exitSignals, &ExitSignals::ExitRequested, window, [window](int signalNumber) {
      std::fprintf(stderr, "VornApp: ending on signal %d\n", signalNumber);
      window->Exit();
    });
    // Without a system tray the settings window stands in for the icon.
    window->WatchSystemTray();
    code = window->Exiting() ? window->ExitCode() : application->exec();
    window->ExitWithCode(code);  // the orderly stop, when the loop ended otherwise
    code = window->ExitCode();
    client.reset();
    listener.reset();
  }
  guard->Release();
  StopLogging();
  EndProcess(code);
}
