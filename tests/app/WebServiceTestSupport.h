// Shared pieces of the web-service client's tests: the Qt application,
// settings pointing at a fake web service, waiting on the event loop, and
// what the process holds meanwhile (its heap, its open files).
#pragma once

#include <malloc.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

// The sanitizers' allocators keep their own count (their header is not
// shipped with g++).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_TEST_SANITIZER_ALLOCATOR 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/Value.h"
#include "tests/fixtures/FakeWebService.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/TestCertificates.h"

namespace apptest {

// The test program's one GUI application (made by the test environment);
// made here, offscreen, only where no environment did.
inline QApplication& App() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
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

// The bytes the process's heap holds for live allocations: the allocator's
// own count (under a sanitizer its allocator's, which leaves out the freed
// memory AddressSanitizer keeps in quarantine). Unlike the resident size, it does
// not depend on what the allocator keeps cached.
inline qint64 HeapBytesInUse() {
#if defined(VORN_TEST_SANITIZER_ALLOCATOR)
  return qint64(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return qint64(info.uordblks + info.hblkhd);
#endif
}

// The files this process holds open in `folder` (its own entries, and
// unnamed or deleted temporaries made there, which no directory listing
// shows) and their sizes in all.
struct OpenFiles {
  int count = 0;
  qint64 bytes = 0;
};
inline OpenFiles OpenFilesIn(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  OpenFiles open;
  std::error_code ec;
  const std::string prefix = fs::weakly_canonical(folder, ec).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (linkError || target.rfind(prefix, 0) != 0) continue;
    ++open.count;
    std::error_code sizeError;
    const auto size = fs::file_size(entry.path(), sizeError);  // follows the link to the open file
    if (!sizeError) open.bytes += qint64(size);
  }
  return open;
}

// The most heap and the most bytes open in a folder seen by Sample().
class UsageWatch {
 public:
  explicit UsageWatch(std::filesystem::path folder = {}) : folder_(std::move(folder)) {
    baseline_ = HeapBytesInUse();
  }
  void Sample() {
    peakHeap_ = std::max(peakHeap_, HeapBytesInUse());
    if (!folder_.empty()) peakOpenBytes_ = std::max(peakOpenBytes_, OpenFilesIn(folder_).bytes);
  }
  // How far the heap grew above what it held at the start.
  qint64 HeapGrowth() const { return std::max<qint64>(0, peakHeap_ - baseline_); }
  qint64 PeakOpenBytes() const { return peakOpenBytes_; }

 private:
  std::filesystem::path folder_;
  qint64 baseline_ = 0;
  qint64 peakHeap_ = 0;
  qint64 peakOpenBytes_ = 0;
};

// The web-service settings, a user folder of its own and the Qt application.
class WebServiceTest : public ::testing::Test {
 protected:
  // Before any widget member of a derived fixture.
  WebServiceTest() { App(); }

  void SetUp() override {
    RegisterConfigDefaults();
    if (const char* old = std::getenv("XDG_DATA_HOME")) savedDataHome_ = old;
    setenv("XDG_DATA_HOME", userRoot_.path().c_str(), 1);
    SetConfigValue("web_service_ca_file", Value(fixtures::Certificates().CaFile()), false);
    SetConfigValue("web_service_timeout_ms", Value(5000), false);
  }

  void TearDown() override {
    if (savedDataHome_.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", savedDataHome_.c_str(), 1);
  }

  // `fake`: a fixtures::FakeWebService or a FakeWebServiceThread.
  template <typename Fake>
  void UseService(Fake& fake) {
    SetConfigValue("web_service_url", Value(fake.BaseUrl().toStdString()), false);
  }

  // The folder calibration files land in.
  std::filesystem::path UserFolder() const { return userRoot_ / "Vornex"; }

  fixtures::TempDir userRoot_;
  std::string savedDataHome_;
};

// Routes for a whole bug-report exchange at `fake`: the report's answer names
// the slots "/slots/api" and "/slots/diagnostics", each slot names the upload
// form "/upload" with the prefix "api/" or "diagnostics/" and the policy,
// signature and access key "POLICY-", "SIGNATURE-" and "ACCESS-" followed by
// that prefix; the form answers 200. `fake`: a fixtures::FakeWebService or
// a FakeWebServiceThread.
template <typename Fake>
fixtures::FakeRoute BugReportSlotRoute(Fake& fake, const char* prefix) {
  fixtures::FakeRoute slot;
  slot.body = QStringLiteral(R"({"policy":"POLICY-%1","signature":"SIGNATURE-%1","acl":"private",)"
                             R"("url":"%2","access_key":"ACCESS-%1","prefix":"%1"})")
                  .arg(QString::fromLatin1(prefix), fake.Url("upload"))
                  .toUtf8();
  return slot;
}
template <typename Fake>
void RouteBugReportExchange(Fake& fake) {
  fixtures::FakeRoute report;
  report.body = QStringLiteral(R"({"api_request":"%1","diagnostics_request":"%2"})")
                    .arg(fake.Url("slots/api"), fake.Url("slots/diagnostics"))
                    .toUtf8();
  fake.SetRoute("/bug_reports", report);
  fake.SetRoute("/slots/api", BugReportSlotRoute(fake, "api/"));
  fake.SetRoute("/slots/diagnostics", BugReportSlotRoute(fake, "diagnostics/"));
  fake.SetRoute("/upload", fixtures::FakeRoute());
}

}  // namespace apptest
