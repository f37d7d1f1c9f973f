// Shared pieces of the tray library's tests: the Qt application (offscreen),
// settings pointing at a fake web service, and waiting on the event loop.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Value.h"
#include "tests/fixtures/FakeWebService.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/TestCertificates.h"

namespace apptest {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until `done` holds or `timeoutMs` passed; returns `done()`.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Runs the event loop for `ms`.
inline void Spin(int ms) {
  WaitUntil([] { return false; }, ms);
}

// The web-service settings, a user folder of its own and the Qt application.
class WebServiceTest : public ::testing::Test {
 protected:
  // Before any widget member of a derived fixture.
  WebServiceTest() { App(); }

  void SetUp() override {
    RegisterConfigDefaults();
    setenv("XDG_DATA_HOME", userRoot_.path().c_str(), 1);
    SetConfigValue("web_service_ca_file", Value(fixtures::Certificates().CaFile()), false);
    SetConfigValue("web_service_timeout_ms", Value(5000), false);
  }

  void UseService(const fixtures::FakeWebService& fake) {
    SetConfigValue("web_service_url", Value(fake.BaseUrl().toStdString()), false);
  }

  // The folder calibration files land in.
  std::filesystem::path UserFolder() const { return userRoot_ / "Vornex"; }

  fixtures::TempDir userRoot_;
};

}  // namespace apptest
