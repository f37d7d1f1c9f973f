// The network manager's bug-report exchange against the fake web service
// over HTTPS: the forms as the service and the storage form read them, one
// answer per step (success, or one UploadError), nothing sent after a
// failure, and the address rule for every address the service hands out.
#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QTemporaryFile>

#include "app/NetworkManager.h"
#include "tests/app/WebServiceTestSupport.h"

namespace {

using fixtures::FakeRoute;
using fixtures::FakeWebService;

// Every signal of the exchange, in order.
class ExchangeLog {
 public:
  // Turns each answer signal into a short word, so that a test can compare a whole exchange with
  // one list. Progress is kept out of that list, because the number of progress signals depends on
  // how the network splits the body.
  explicit ExchangeLog(NetworkManager& manager) {
    QObject::connect(&manager, &NetworkManager::UploadURLsReceived, &context_,
                     [this] { events.push_back("urls"); });
    QObject::connect(&manager, &NetworkManager::GetDataResponseReceived, &context_,
                     [this](bool ok) { events.push_back(ok ? "slot" : "slot failed"); });
    QObject::connect(&manager, &NetworkManager::APIDataUploaded, &context_,
                     [this] { events.push_back("api data"); });
    QObject::connect(&manager, &NetworkManager::DiagnosticDataUploaded, &context_,
                     [this] { events.push_back("diagnostics"); });
    QObject::connect(&manager, &NetworkManager::UploadError, &context_,
                     [this](QNetworkReply::NetworkError e) {
                       events.push_back("error");
                       errors.push_back(e);
                     });
    QObject::connect(&manager, &NetworkManager::UploadProgress, &context_,
                     [this](qint64 sent, qint64) { mostSent = std::max(mostSent, sent); });
  }
  // Counts all events since the log was made, not new ones, so callers pass a running total: 1
  // after the report, 2 after the slot, 3 after the upload. It returns at once when that many are
  // already there.
  bool WaitFor(size_t count, int timeoutMs = 10000) {
    return apptest::WaitUntil([&] { return events.size() >= count; }, timeoutMs);
  }
  std::vector<std::string> events;
  std::vector<QNetworkReply::NetworkError> errors;
  // Stays -1 until a first progress signal, which tells "no progress" from "0 bytes sent".
  qint64 mostSent = -1;

 private:
  // The receiver of every connection above. Being the last member it is destroyed first, which
  // cuts the connections before the vectors that the lambdas write to are gone.
  QObject context_;
};

QByteArray Json(const QString& text) { return text.toUtf8(); }

class BugReportExchangeTest : public apptest::WebServiceTest {
 protected:
  void SetUp() override {
    WebServiceTest::SetUp();
    NewFake();
  }
  // A fresh fake (and record), which the settings point at.
  void NewFake() {
    // Replacing the fake drops its routes and recorded requests, so a test that loops over cases
    // counts from zero in each. Routes have to be set again afterwards.
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    ASSERT_TRUE(fake_->Listening());
    UseService(*fake_);
  }
  // Gives every step a good answer. Tests that want one step to fail call this first and then
  // replace that step's route.
  void RouteAll() { apptest::RouteBugReportExchange(*fake_); }
  void Report(NetworkManager& manager) {
    // The texts hold a slash, letters outside ASCII and a line break, to show that form values
    // arrive unescaped and as UTF-8.
    manager.RequestBugReport(QStringLiteral("Jumpy/noisy tracking"),
                             QStringLiteral("Zittern \u2013 \u00fcberall"), QStringLiteral("Linux 6.1"),
                             QStringLiteral("0.7.3 (build 2234)"), QStringLiteral("line one\nline two"));
  }

  // The report, then the API data's upload slot: two answers.
  void ReportThenSlot(NetworkManager& manager, ExchangeLog& log) {
    Report(manager);
    ASSERT_TRUE(log.WaitFor(1));
    manager.GetDataRequest(NetworkManager::UPLOAD_API_DATA);
    ASSERT_TRUE(log.WaitFor(2));
  }

  std::unique_ptr<FakeWebService> fake_;
};

// Walks through the exchange one answer at a time: report, slot and upload for the API data, then
// slot and upload for the diagnostics. Each request is checked at the fake before the next is
// made, so back() is the request of the step just finished.
TEST_F(BugReportExchangeTest, AWholeExchangeSendsFormDataInOrder) {
  RouteAll();
  NetworkManager manager;
  ExchangeLog log(manager);

  Report(manager);
  ASSERT_TRUE(log.WaitFor(1));
  ASSERT_EQ(log.events.back(), "urls");
  {
    ASSERT_EQ(fake_->Requests().size(), 1u);
    const fixtures::RecordedRequest& r = fake_->Requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Path(), "/bug_reports");
    const fixtures::MultipartBody form = r.Form();
    ASSERT_TRUE(form.ok) << r.body.left(400).toStdString();
    EXPECT_EQ(form.mediaType, "multipart/form-data");
    EXPECT_EQ(form.Names(), (QList<QByteArray>{"reason", "details", "os_version", "vorn_version", "log"}));
    const QByteArray values[] = {"Jumpy/noisy tracking",
                                 QStringLiteral("Zittern \u2013 \u00fcberall").toUtf8(), "Linux 6.1",
                                 "0.7.3 (build 2234)", "line one\nline two"};
    for (size_t i = 0; i < form.parts.size(); ++i) {
      EXPECT_EQ(form.parts[i].body, values[i]) << form.parts[i].name.toStdString();
      // A text field carries its name and nothing else; a content type on it would fail here.
      EXPECT_EQ(form.parts[i].headers.keys(), (QList<QByteArray>{"content-disposition"}));
      EXPECT_EQ(form.parts[i].headers.value("content-disposition"),
                "form-data; name=\"" + form.parts[i].name + "\"");
    }
  }

  manager.GetDataRequest(NetworkManager::UPLOAD_API_DATA);
  ASSERT_TRUE(log.WaitFor(2));
  ASSERT_EQ(log.events.back(), "slot");
  EXPECT_EQ(fake_->Requests().back().method, "GET");
  EXPECT_EQ(fake_->Requests().back().Path(), "/slots/api");

  // 4 + 5000 + 4 = 5008 bytes, handed over in memory with no file. The diagnostics further down go
  // the other way, as an open file with an empty byte array.
  const QByteArray apiData = QByteArray("FAPI") + QByteArray(5000, '\x7f') + "ENDD";
  manager.UploadDataRequest(apiData, nullptr, NetworkManager::UPLOAD_API_DATA);
  ASSERT_TRUE(log.WaitFor(3));
  ASSERT_EQ(log.events.back(), "api data");
  // Checks one upload against the slot it should have used. The expected credentials are built
  // from the prefix, so "api/" wants "ACCESS-api/" and a form filled from the other slot's answer
  // would not match.
  auto checkUpload = [](const fixtures::RecordedRequest& r, const char* prefix, const QByteArray& bytes) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Path(), "/upload");
    const fixtures::MultipartBody form = r.Form();
    ASSERT_TRUE(form.ok);
    EXPECT_EQ(form.mediaType, "multipart/form-data") << "a storage form refuses multipart/mixed";
    // The order matters as well as the names: a storage form of this kind ignores fields that
    // follow the file, so "file" has to be last.
    EXPECT_EQ(form.Names(), (QList<QByteArray>{"key", "acl", "success_action_status", "AWSAccessKeyId",
                                               "Policy", "Signature", "Content-Type", "file"}));
    const QByteArray p(prefix);
    const QByteArray values[] = {
        p, "private", "200", "ACCESS-" + p, "POLICY-" + p, "SIGNATURE-" + p, "application/octet-stream"};
    // The first seven parts are plain fields with a single header each. Part 7 is the file, which
    // has a content type of its own and is checked separately.
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(form.parts[i].body, values[i]) << form.parts[i].name.toStdString();
      EXPECT_EQ(form.parts[i].headers.size(), 1);
    }
    EXPECT_EQ(form.parts[7].headers.value("content-type"), "application/octet-stream");
    EXPECT_EQ(form.parts[7].body, bytes);
  };
  checkUpload(fake_->Requests().back(), "api/", apiData);
  // The total is that of the whole multipart body, boundaries and fields included, so it is larger
  // than the 5008 bytes of data.
  EXPECT_EQ(log.mostSent, fake_->Requests().back().body.size()) << "progress reaches the whole body";

  manager.GetDataRequest(NetworkManager::UPLOAD_DIAGNOSTICS);
  ASSERT_TRUE(log.WaitFor(4));
  ASSERT_EQ(log.events.back(), "slot");
  EXPECT_EQ(fake_->Requests().back().Path(), "/slots/diagnostics");

  fixtures::TempDir folder;
  const QString path = QString::fromStdString((folder / "Bug_1.bin").string());
  QByteArray recording = "HEAD";
  // 7 and 256 share no factor, so the low byte runs through all 256 values before it repeats (i =
  // 37 gives 259, stored as 3). Zero bytes and line breaks are thus among the data, and a
  // text-mode or zero-terminated read would show.
  for (int i = 0; i < 70000; ++i) recording.append(char(i * 7));
  recording += "ENDD";
  {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(recording);
  }
  // QPointer turns null when the file object is deleted, which is how the test sees that the
  // manager, and not the caller, disposes of it.
  QPointer<QFile> file = new QFile(path);
  ASSERT_TRUE(file->open(QIODevice::ReadOnly));
  manager.UploadDataRequest(QByteArray(), file, NetworkManager::UPLOAD_DIAGNOSTICS);
  ASSERT_TRUE(log.WaitFor(5));
  ASSERT_EQ(log.events.back(), "diagnostics");
  checkUpload(fake_->Requests().back(), "diagnostics/", recording);
  // Waits instead of checking at once, as the file may be deleted only after the success signal.
  EXPECT_TRUE(apptest::WaitUntil([&] { return file.isNull(); }, 2000)) << "the upload file is released";
  EXPECT_FALSE(manager.UploadRunning());
  EXPECT_EQ(log.events, (std::vector<std::string>{"urls", "slot", "api data", "slot", "diagnostics"}));
}

// Each step failing in its own way gives one answer that is not a success,
// and nothing further reaches the fake.
TEST_F(BugReportExchangeTest, EachFailureGivesOneAnswerAndNothingMore) {
  struct Case {
    const char* name;
    QByteArray path;  // the route that fails
    FakeRoute route;
    // Also the number of requests the fake should have seen at the end, since each step sends
    // exactly one: a case failing at step 2 leaves the report and the slot request.
    int step;  // 1 report, 2 slot, 3 upload
    const char* answer;
    QNetworkReply::NetworkError error;
    // The silent cases shorten this to 1500, so that the manager's own timeout comes well before
    // the 10 seconds that WaitFor allows.
    int timeoutMs = 5000;
  };
  const auto route = FakeRoute::Answer;
  FakeRoute silent;
  silent.noAnswer = true;
  // Not every 2xx status is a success: a report answered with 204, or an upload answered with 201
  // or 204, counts as UnknownContentError, and so does a redirect. A slot answer that arrives but
  // cannot be used is different: it gives "slot failed" through the slot's own signal, with no
  // UploadError.
  const Case cases[] = {
      {"report 500", "/bug_reports", route(500, "{}"), 1, "error", QNetworkReply::InternalServerError},
      {"report empty", "/bug_reports", route(200, ""), 1, "error", QNetworkReply::UnknownContentError},
      {"report array", "/bug_reports", route(200, "[1,2]"), 1, "error", QNetworkReply::UnknownContentError},
      {"report 204", "/bug_reports", route(204, ""), 1, "error", QNetworkReply::UnknownContentError},
      {"report 302", "/bug_reports", route(302, "{}"), 1, "error", QNetworkReply::UnknownContentError},
      {"report silent", "/bug_reports", silent, 1, "error", QNetworkReply::TimeoutError, 1500},
      {"slot 500", "/slots/api", route(500, "{}"), 2, "error", QNetworkReply::InternalServerError},
      {"slot array", "/slots/api", route(200, "[]"), 2, "slot failed", QNetworkReply::NoError},
      {"slot without policy", "/slots/api", route(200, R"({"signature":"s","acl":"a","url":"x"})"), 2,
       "slot failed", QNetworkReply::NoError},
      {"upload 403", "/upload", route(403, "denied"), 3, "error", QNetworkReply::ContentAccessDenied},
      {"upload 204", "/upload", route(204, ""), 3, "error", QNetworkReply::UnknownContentError},
      {"upload 201", "/upload", route(201, ""), 3, "error", QNetworkReply::UnknownContentError},
      {"upload silent", "/upload", silent, 3, "error", QNetworkReply::TimeoutError, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewFake();
    RouteAll();
    fake_->SetRoute(c.path, c.route);
    SetConfigValue("web_service_timeout_ms", Value(c.timeoutMs), false);
    NetworkManager manager;
    ExchangeLog log(manager);
    // What the error brings up (a box, which runs its own event loop) finds
    // the step's connection closed.
    int openAtError = -1;
    // Connected after the log, so the log has noted the error before this slot starts to wait. The
    // wait runs inside the signal, and WaitFor above it cannot return until it ends, so
    // openAtError is set by the time it is read.
    QObject::connect(&manager, &NetworkManager::UploadError, &manager, [&] {
      apptest::WaitUntil([&] { return fake_->OpenConnections() == 0; });
      openAtError = fake_->OpenConnections();
    });
    Report(manager);
    ASSERT_TRUE(log.WaitFor(1));
    // The steps before the failing one must succeed, otherwise the case would test the wrong step.
    if (c.step >= 2) {
      ASSERT_EQ(log.events.back(), "urls");
      manager.GetDataRequest(NetworkManager::UPLOAD_API_DATA);
      ASSERT_TRUE(log.WaitFor(2));
    }
    if (c.step >= 3) {
      ASSERT_EQ(log.events.back(), "slot");
      manager.UploadDataRequest("FAPIENDD", nullptr, NetworkManager::UPLOAD_API_DATA);
      ASSERT_TRUE(log.WaitFor(3));
    }
    EXPECT_EQ(log.events.back(), c.answer);
    // The "slot failed" rows have no error to compare, and openAtError stays -1 for them.
    if (c.error != QNetworkReply::NoError) {
      ASSERT_EQ(log.errors.size(), 1u);
      EXPECT_EQ(log.errors[0], c.error);
      EXPECT_EQ(openAtError, 0);
    }
    const size_t requests = fake_->Requests().size();
    const size_t events = log.events.size();
    // Leaves time for a late second answer or a further request, which the counts taken just
    // before would then reveal.
    apptest::Spin(300);
    EXPECT_EQ(log.events.size(), events) << "no second answer";
    EXPECT_EQ(fake_->Requests().size(), requests);
    EXPECT_EQ(size_t(c.step), requests);
    EXPECT_FALSE(manager.UploadRunning());
  }
}

TEST_F(BugReportExchangeTest, CancelAtEachStepGivesOneCancelError) {
  // Each path becomes a QByteArray, so the comparisons below are of text and not of pointers.
  for (const QByteArray path : {"/bug_reports", "/slots/api", "/upload"}) {
    SCOPED_TRACE(path.toStdString());
    NewFake();
    RouteAll();
    FakeRoute silent;
    silent.noAnswer = true;
    // Only the step to be cancelled stays silent; the ones before it answer as usual and lead up
    // to it.
    fake_->SetRoute(path, silent);
    NetworkManager manager;
    ExchangeLog log(manager);
    Report(manager);
    if (path != "/bug_reports") {
      ASSERT_TRUE(log.WaitFor(1));
      manager.GetDataRequest(NetworkManager::UPLOAD_API_DATA);
    }
    if (path == "/upload") {
      ASSERT_TRUE(log.WaitFor(2));
      manager.UploadDataRequest("FAPIENDD", nullptr, NetworkManager::UPLOAD_API_DATA);
    }
    // The request has to be at the fake before the cancel, so that it is one under way that is
    // stopped, not one still waiting to be sent.
    ASSERT_TRUE(apptest::WaitUntil([&] { return fake_->RequestCount(path) == 1; }));
    // 0, 1 or 2 events, depending on the path: the answers of the steps before the cancelled one.
    const size_t before = log.events.size();
    manager.CancelUpload();
    ASSERT_TRUE(log.WaitFor(before + 1));
    ASSERT_EQ(log.events.back(), "error");
    EXPECT_EQ(log.errors.back(), QNetworkReply::OperationCanceledError);
    apptest::Spin(300);
    EXPECT_EQ(log.events.size(), before + 1);
    manager.CancelUpload();  // nothing under way: nothing happens
    apptest::Spin(100);
    EXPECT_EQ(log.events.size(), before + 1);
  }
}

// Addresses from the service's answers obey the address rule under the
// service's own address; a refused one fails its step ("an address that is
// not allowed") and nothing is sent to it.
TEST_F(BugReportExchangeTest, AddressesFromAnswersObeyTheAddressRule) {
  // Listens for real, and its port goes into several refused addresses. The check at the end of
  // the test, that it got no requests, would mean little with a port where nobody listens.
  FakeWebService elsewhere(fixtures::Certificates().Server());
  // A local plain-http service: an https service may not send us there.
  FakeWebService local{FakeWebService::PlainHttp{}};
  apptest::RouteBugReportExchange(local);
  const QString port = QString::number(elsewhere.Port());
  struct Refused {
    QString address;
    QNetworkReply::NetworkError error;  // of the report's answer
  };
  // One row for each reason to refuse: a scheme other than http or https, plain http to another
  // host, a user name in the address, plain http on loopback by number and by name while the
  // service uses https, and a relative address. The empty text counts as a missing member, hence
  // its different error.
  const Refused refused[] = {
      {QStringLiteral("file:///etc/passwd"), QNetworkReply::ProtocolUnknownError},
      {QStringLiteral("http://192.0.2.1:%1/upload").arg(port), QNetworkReply::ProtocolUnknownError},
      {QStringLiteral("https://user:pw@127.0.0.1:%1/upload").arg(port), QNetworkReply::ProtocolUnknownError},
      {local.Url("slots/api"), QNetworkReply::ProtocolUnknownError},
      {QStringLiteral("http://localhost:%1/upload").arg(local.Port()), QNetworkReply::ProtocolUnknownError},
      {QStringLiteral("upload"), QNetworkReply::ProtocolUnknownError},
      {QStringLiteral(""), QNetworkReply::UnknownContentError},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.address.toStdString());
    // The report's "api_request".
    {
      NewFake();
      RouteAll();
      FakeRoute report;
      // Only the first address is bad. The second points at the fake itself, so the error can come
      // from nothing but the first.
      report.body = Json(QStringLiteral(R"({"api_request":"%1","diagnostics_request":"%2"})")
                             .arg(r.address, fake_->Url("slots/diagnostics")));
      fake_->SetRoute("/bug_reports", report);
      NetworkManager manager;
      ExchangeLog log(manager);
      Report(manager);
      ASSERT_TRUE(log.WaitFor(1));
      ASSERT_EQ(log.events, (std::vector<std::string>{"error"}));
      EXPECT_EQ(log.errors[0], r.error);
    }
    // The upload slot's "url".
    {
      NewFake();
      RouteAll();
      FakeRoute slot;
      slot.body = Json(QStringLiteral(R"({"policy":"p","signature":"s","acl":"a","url":"%1",)"
                                      R"("access_key":"k","prefix":"x/"})")
                           .arg(r.address));
      fake_->SetRoute("/slots/api", slot);
      NetworkManager manager;
      ExchangeLog log(manager);
      ReportThenSlot(manager, log);
      // Stops the test if the helper above gave up early, before back() is read.
      ASSERT_EQ(log.events.size(), 2u);
      // An empty address makes the slot answer incomplete, as a missing member would; any other
      // refused address is an error of its own.
      if (r.address.isEmpty()) {
        EXPECT_EQ(log.events.back(), "slot failed");
      } else {
        ASSERT_EQ(log.events.back(), "error");
        EXPECT_EQ(log.errors.back(), QNetworkReply::ProtocolUnknownError);
      }
      // An upload asked anyway has no form to go to.
      manager.UploadDataRequest("FAPIENDD", nullptr, NetworkManager::UPLOAD_API_DATA);
      // The third event is the upload's own error: the refused slot left no form behind, so the
      // upload fails without a request.
      ASSERT_TRUE(log.WaitFor(3));
      EXPECT_EQ(log.events.back(), "error");
      EXPECT_EQ(fake_->RequestCount("/upload"), 0u);
    }
  }
  // A missing member, and a member that is not text, are not the text "null".
  for (const char* body : {R"({"diagnostics_request":"https://127.0.0.1:1/x"})",
                           R"({"api_request":null,"diagnostics_request":"https://127.0.0.1:1/x"})"}) {
    FakeRoute report;
    report.body = body;
    fake_->SetRoute("/bug_reports", report);
    NetworkManager manager;
    ExchangeLog log(manager);
    Report(manager);
    ASSERT_TRUE(log.WaitFor(1));
    ASSERT_EQ(log.events.back(), "error") << body;
    EXPECT_EQ(log.errors.back(), QNetworkReply::UnknownContentError) << body;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  // Stricter than counting requests: not even a connection was opened.
  EXPECT_EQ(local.Connections(), 0);
}

// A service that is itself plain http on loopback (tests, development) may
// name plain-http loopback addresses.
TEST_F(BugReportExchangeTest, APlainLoopbackServiceMayNamePlainLoopbackAddresses) {
  FakeWebService local{FakeWebService::PlainHttp{}};
  apptest::RouteBugReportExchange(local);
  // Points the settings at the plain fake instead of the https one from SetUp, which takes no part
  // here. The rule looks at the service's own address, so the same kind of address that the test
  // before saw refused is accepted now.
  SetConfigValue("web_service_url", Value(local.BaseUrl().toStdString()), false);
  NetworkManager manager;
  ExchangeLog log(manager);
  ReportThenSlot(manager, log);
  manager.UploadDataRequest("FAPIENDD", nullptr, NetworkManager::UPLOAD_API_DATA);
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.events, (std::vector<std::string>{"urls", "slot", "api data"}));
  EXPECT_EQ(local.RequestCount("/upload"), 1u);
}

TEST_F(BugReportExchangeTest, UnknownDataTypesAndABadBaseSendNothing) {
  RouteAll();
  NetworkManager manager;
  ExchangeLog log(manager);
  // 2 is neither of the two upload types. Such calls are dropped without a signal, not even an
  // error, so the log stays empty below.
  manager.GetDataRequest(2);
  manager.UploadDataRequest("x", nullptr, 2);
  // A file handed over with an unknown type is released all the same.
  QPointer<QFile> file = new QFile(QStringLiteral("/dev/null"));
  manager.UploadDataRequest(QByteArray(), file, 2);
  // Checked straight after the call, with no events run in between: the file has to be deleted
  // within the call, and a deferred deletion would not pass.
  EXPECT_TRUE(file.isNull());
  apptest::Spin(200);
  EXPECT_TRUE(log.events.empty());
  EXPECT_TRUE(fake_->Requests().empty());

  // Plain http to a host that is not loopback is refused for the service's own address too. Unlike
  // an unknown type this is reported, as one error, before anything is sent.
  SetConfigValue("web_service_url", Value(std::string("http://192.0.2.1/")), false);
  Report(manager);
  ASSERT_TRUE(log.WaitFor(1));
  ASSERT_EQ(log.events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(log.errors[0], QNetworkReply::ProtocolUnknownError);
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
