#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QProgressDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTextDocument>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "app/NetworkManager.h"
#include "app/ProgressBars.h"
#include "app/ReleaseNotesView.h"
#include "tests/app/WebServiceTestSupport.h"

namespace {

using fixtures::FakeRoute;
using fixtures::FakeWebService;

constexpr const char* kDeviceId = "RIG-05-S00001";

struct Answer {
  int requestType = -1;
  int replyType = -1;
  QByteArray body;
};

// Records every ReplyReceived with the body of the reply it reports.
class AnswerLog {
 public:
  explicit AnswerLog(NetworkManager& manager) {
    QObject::connect(&manager, &NetworkManager::ReplyReceived, &context_,
                     [this, &manager](int request, int reply) {
                       Answer a{request, reply, {}};
                       if (QNetworkReply* r = manager.GetReply(); r && r->isOpen()) a.body = r->readAll();
                       answers.push_back(a);
                     });
  }
  bool WaitFor(size_t count, int timeoutMs = 10000) {
    return apptest::WaitUntil([&] { return answers.size() >= count; }, timeoutMs);
  }
  std::vector<Answer> answers;

 private:
  QObject context_;
};

QByteArray Sha256Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

class NetworkManagerTest : public apptest::WebServiceTest {};

TEST_F(NetworkManagerTest, UpdateCheckReplyTypes) {
  const auto& certs = fixtures::Certificates();
  struct Case {
    const char* name;
    fixtures::ServerIdentity identity;
    FakeRoute route;
    bool routed;  // false: no route, the fake answers 404
    int timeoutMs;
    int replyType;
    bool reachesService;
  };
  FakeRoute ok;
  ok.body = R"({"build":2234})";
  FakeRoute silent;
  silent.noAnswer = true;
  FakeRoute redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
  const Case cases[] = {
      {"200", certs.Server(), ok, true, 5000, NetworkManager::REPLY_OK, true},
      {"404", certs.Server(), {}, false, 5000, NetworkManager::REPLY_NOT_FOUND, true},
      {"no answer", certs.Server(), silent, true, 1500, QNetworkReply::TimeoutError + 5, true},
      {"untrusted CA", certs.Untrusted(), ok, true, 5000, QNetworkReply::SslHandshakeFailedError + 5, false},
      {"another name", certs.OtherName(), ok, true, 5000, QNetworkReply::SslHandshakeFailedError + 5, false},
      {"302", certs.Server(), redirect, true, 5000, NetworkManager::REPLY_REDIRECT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebService fake(c.identity);
    ASSERT_TRUE(fake.Listening());
    if (c.routed) fake.SetRoute("/updates/latest", c.route);
    UseService(fake);
    SetConfigValue("web_service_timeout_ms", Value(c.timeoutMs), false);
    NetworkManager manager;
    AnswerLog log(manager);
    manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.answers[0].requestType, NetworkManager::NETWORK_UPDATE_CHECK);
    EXPECT_EQ(log.answers[0].replyType, c.replyType);
    if (c.replyType == NetworkManager::REPLY_OK) {
      EXPECT_EQ(log.answers[0].body, ok.body);
    }
    EXPECT_EQ(fake.RequestCount("/updates/latest"), c.reachesService ? 1u : 0u);
  }
}

TEST_F(NetworkManagerTest, ReplyTypeTable) {
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::NoError, 200), 0);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::NoError, 204), 0);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::NoError, 302), 1);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::AuthenticationRequiredError, 401), 2);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::ContentOperationNotPermittedError, 405), 3);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::ContentNotFoundError, 404), 4);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::TimeoutError, 0), 9);
  EXPECT_EQ(NetworkManager::ReplyTypeFor(QNetworkReply::UnknownContentError, 0), 304);
}

TEST_F(NetworkManagerTest, CalibrationFileIsWrittenOnlyWhenComplete) {
  const QByteArray calibration = QByteArray(3000, 'c') + "ENDD";
  struct Case {
    const char* name;
    FakeRoute route;
    bool routed;
    std::optional<int> replyType;  // none: any failure
    bool fileExpected;
  };
  FakeRoute served;
  served.body = calibration;
  served.chunks = 3;
  served.chunkIntervalMs = 20;
  FakeRoute redirect;
  redirect.status = 302;
  redirect.body = "moved";
  redirect.headers = {{"Location", "https://127.0.0.1:1/x"}};
  FakeRoute cut;
  cut.body = calibration;
  cut.cutShort = true;
  const Case cases[] = {
      {"200", served, true, NetworkManager::REPLY_OK, true},
      {"404", {}, false, NetworkManager::REPLY_NOT_FOUND, false},
      {"302", redirect, true, NetworkManager::REPLY_REDIRECT, false},
      {"cut short", cut, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebService fake(fixtures::Certificates().Server());
    if (c.routed) fake.SetRoute(QByteArray("/calibration/") + kDeviceId, c.route);
    UseService(fake);
    NetworkManager manager;
    manager.SetDeviceId(kDeviceId);
    AnswerLog log(manager);
    manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.answers[0].requestType, NetworkManager::NETWORK_CALIBRATION_FILE);
    if (c.replyType) {
      EXPECT_EQ(log.answers[0].replyType, *c.replyType);
    } else {
      EXPECT_NE(log.answers[0].replyType, NetworkManager::REPLY_OK);
    }
    const std::filesystem::path file = UserFolder() / kDeviceId;
    EXPECT_EQ(std::filesystem::exists(file), c.fileExpected);
    if (c.fileExpected) {
      EXPECT_EQ(QByteArray::fromStdString(fixtures::ReadFile(file)), calibration);
    }
    // Nothing else in the folder, and nothing there still open: no
    // temporary is left, named or unnamed (which no listing shows).
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(UserFolder()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.fileExpected ? std::vector<std::string>{kDeviceId} : std::vector<std::string>{});
    EXPECT_EQ(apptest::OpenFilesIn(UserFolder()).count, 0);
    std::filesystem::remove(file);
  }
}

TEST_F(NetworkManagerTest, CalibrationFileThatCannotBeCreatedIsAReportedFailure) {
  FakeWebService fake(fixtures::Certificates().Server());
  FakeRoute served;
  served.body = "calibrationENDD";
  fake.SetRoute(QByteArray("/calibration/") + kDeviceId, served);
  UseService(fake);
  // A folder where the file should go.
  std::filesystem::create_directories(UserFolder() / kDeviceId);
  NetworkManager manager;
  manager.SetDeviceId(kDeviceId);
  AnswerLog log(manager);
  manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.answers[0].requestType, NetworkManager::NETWORK_CALIBRATION_FILE);
  EXPECT_EQ(log.answers[0].replyType, QNetworkReply::UnknownNetworkError + 5);
  apptest::Spin(100);
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(std::filesystem::is_directory(UserFolder() / kDeviceId));
}

// A hostile body far past every cap, streamed only as fast as it is taken.
constexpr qint64 kHostileBytes = qint64(96) << 20;
// What the fake may have handed over before the client stopped taking:
// the cap, and the socket buffers on both sides.
constexpr qint64 kCutOffBytes = qint64(24) << 20;
// Growth of the process's heap far below the hostile body's size.
constexpr qint64 kMemoryBound = qint64(32) << 20;

TEST_F(NetworkManagerTest, AnOversizedCalibrationKeepsNothingAndStaysBounded) {
  const QByteArray path = QByteArray("/calibration/") + kDeviceId;
  struct Case {
    const char* name;
    int status;
    qint64 announced;  // as FakeRoute::announcedLength
  };
  const Case cases[] = {
      {"announced", 200, -1},
      {"endless", 200, -2},
      {"404 with an endless page", 404, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebService fake(fixtures::Certificates().Server());
    FakeRoute route;
    route.status = c.status;
    route.streamBytes = kHostileBytes;
    route.announcedLength = c.announced;
    fake.SetRoute(path, route);
    UseService(fake);
    NetworkManager manager;
    manager.SetDeviceId(kDeviceId);
    AnswerLog log(manager);
    apptest::UsageWatch usage(UserFolder());
    manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
    ASSERT_TRUE(apptest::WaitUntil(
        [&] {
          usage.Sample();
          return !log.answers.empty();
        },
        60000));
    EXPECT_NE(log.answers[0].replyType, NetworkManager::REPLY_OK);
    if (c.status == 200) {
      EXPECT_EQ(log.answers[0].replyType, QNetworkReply::UnknownContentError + 5);
    }
    EXPECT_LE(usage.PeakOpenBytes(), NetworkManager::kMaxCalibrationBytes + (512 << 10));
    EXPECT_LT(usage.HeapGrowth(), kMemoryBound);
    EXPECT_LT(fake.BytesSent(path), kCutOffBytes) << "the transfer was cut off";
    EXPECT_FALSE(std::filesystem::exists(UserFolder() / kDeviceId));
    EXPECT_EQ(apptest::OpenFilesIn(UserFolder()).count, 0);
  }
}

// Every signal of the manager, as text, in order.
class Outcomes {
 public:
  explicit Outcomes(NetworkManager& manager) {
    auto add = [this](const std::string& e) { events.push_back(e); };
    QObject::connect(&manager, &NetworkManager::ReplyReceived, &context_, [add](int request, int reply) {
      add("reply " + std::to_string(request) + " " + std::to_string(reply));
    });
    QObject::connect(&manager, &NetworkManager::ReleaseNotesLoaded, &context_,
                     [add](bool ok) { add(ok ? "notes" : "notes failed"); });
    QObject::connect(&manager, &NetworkManager::UpdateDownloadFinished, &context_,
                     [add](const QString&) { add("installer"); });
    QObject::connect(&manager, &NetworkManager::UpdateDownloadFailed, &context_,
                     [add] { add("installer failed"); });
    QObject::connect(&manager, &NetworkManager::UploadURLsReceived, &context_, [add] { add("urls"); });
    QObject::connect(&manager, &NetworkManager::GetDataResponseReceived, &context_,
                     [add](bool ok) { add(ok ? "slot" : "slot failed"); });
    QObject::connect(&manager, &NetworkManager::APIDataUploaded, &context_, [add] { add("api data"); });
    QObject::connect(&manager, &NetworkManager::UploadError, &context_,
                     [add](QNetworkReply::NetworkError e) { add("upload error " + std::to_string(int(e))); });
  }
  bool WaitFor(size_t count, const std::function<void()>& sample = {}, int timeoutMs = 30000) {
    return apptest::WaitUntil(
        [&] {
          if (sample) sample();
          return events.size() >= count;
        },
        timeoutMs);
  }
  bool Has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<std::string> events;

 private:
  QObject context_;
};

// Drives a manager to the step of the bug-report exchange named by `path`
// ("/bug_reports", "/slots/api" or "/upload") and sends it.
void StartExchangeAt(NetworkManager& manager, Outcomes& outcomes, const QByteArray& path) {
  manager.RequestBugReport("Other (see below)", "d", "Linux", "0.7.3 (build 2234)", "log");
  if (path == "/bug_reports") return;
  ASSERT_TRUE(outcomes.WaitFor(1));
  ASSERT_EQ(outcomes.events.back(), "urls");
  manager.GetDataRequest(NetworkManager::UPLOAD_API_DATA);
  if (path == "/slots/api") return;
  ASSERT_TRUE(outcomes.WaitFor(2));
  ASSERT_EQ(outcomes.events.back(), "slot");
  manager.UploadDataRequest("FAPIENDD", nullptr, NetworkManager::UPLOAD_API_DATA);
}

const QString kUnusedSha256 = QString(64, QLatin1Char('0'));


// Each kind of answer the manager takes meets an answer past its cap: the
// transfer stops there, with its failure, and memory stays bounded. The
// service runs on a thread of its own, and the manager's thread stalls once
// the answer has begun, as on a loaded machine: what is read meanwhile is
// bounded by the reply's read buffer, not by how soon the manager looks.
TEST_F(NetworkManagerTest, EveryKindOfAnswerIsCapped) {
  fixtures::TempDir downloads;
  const QString folder = QString::fromStdString(downloads.path().string()) + "/";
  ReleaseNotesView view;
  const QByteArray id(kDeviceId);
  const int tooLarge = QNetworkReply::UnknownContentError + 5;
  struct Case {
    const char* name;
    QByteArray path;
    qint64 announced;  // as FakeRoute::announcedLength
    std::string outcome;
  };
  const Case cases[] = {
      {"update check", "/updates/latest", -2, "reply 5 " + std::to_string(tooLarge)},
      {"calibration digest", "/calibration/" + id + ".md5", -2, "reply 7 " + std::to_string(tooLarge)},
      {"calibration file", "/calibration/" + id, -2, "reply 6 " + std::to_string(tooLarge)},
      {"release notes", "/notes.html", -2, "notes failed"},
      // The installer's cap is 1 GiB: announced, not sent.
      {"installer", "/setup.run", NetworkManager::kMaxInstallerBytes + 1, "installer failed"},
      {"report answer", "/bug_reports", -2, "upload error 299"},
      {"upload slot", "/slots/api", -2, "upload error 299"},
      {"upload answer", "/upload", -2, "upload error 299"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::FakeWebServiceThread fake(fixtures::Certificates().Server());
    apptest::RouteBugReportExchange(fake);
    FakeRoute hostile;
    hostile.streamBytes = kHostileBytes;
    hostile.announcedLength = c.announced;
    fake.SetRoute(c.path, hostile);
    UseService(fake);
    NetworkManager manager;
    manager.SetDeviceId(kDeviceId);
    manager.SetMessageHandler([](const QString&, const QString&) {});
    Outcomes outcomes(manager);
    apptest::UsageWatch usage;
    const size_t before = c.path.startsWith("/slots") ? 1 : c.path == "/upload" ? 2 : 0;
    if (c.path == "/updates/latest") {
      manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
    } else if (c.path.endsWith(".md5")) {
      manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_INFO);
    } else if (c.path.startsWith("/calibration/")) {
      manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
    } else if (c.path == "/notes.html") {
      manager.LoadReleaseNotes(QUrl(fake.Url("notes.html")), &view);
    } else if (c.path == "/setup.run") {
      ASSERT_TRUE(manager.DownloadFile(QUrl(fake.Url("setup.run")), folder, kUnusedSha256));
    } else {
      StartExchangeAt(manager, outcomes, c.path);
    }
    // Once the answer has begun, the manager's thread stalls until the
    // service stops getting its bytes away (the network thread holds back)
    // or has sent past the cut-off (nothing holds it back).
    bool stalled = false;
    const auto sample = [&] {
      usage.Sample();
      if (stalled || fake.BytesSent(c.path) == 0) return;
      stalled = true;
      qint64 sent = fake.BytesSent(c.path);
      for (int unchanged = 0, waited = 0; unchanged < 3 && sent < kCutOffBytes && waited < 100; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const qint64 now = fake.BytesSent(c.path);
        unchanged = now == sent ? unchanged + 1 : 0;
        sent = now;
      }
      usage.Sample();  // what came meanwhile, before it is handled
    };
    ASSERT_TRUE(outcomes.WaitFor(before + 1, sample, 60000));
    EXPECT_EQ(outcomes.events.back(), c.outcome);
    EXPECT_LT(fake.BytesSent(c.path), kCutOffBytes) << "the transfer was cut off";
    EXPECT_LT(usage.HeapGrowth(), kMemoryBound);
    EXPECT_FALSE(manager.UploadRunning());
    EXPECT_FALSE(manager.DownloadRunning());
  }
  EXPECT_TRUE(QDir(QString::fromStdString(downloads.path().string())).isEmpty());
  EXPECT_TRUE(!std::filesystem::exists(UserFolder()) || std::filesystem::is_empty(UserFolder()));
}

// A server that trickles a byte every 100 ms never falls silent for the
// time-out (1 s), yet every request ends at its deadline as a time-out, and
// the installer, which has none, at its minimum rate.
TEST_F(NetworkManagerTest, TricklingAnswersEndAtTheirDeadline) {
  SetConfigValue("web_service_timeout_ms", Value(1000), false);
  FakeWebService fake(fixtures::Certificates().Server());
  apptest::RouteBugReportExchange(fake);
  FakeRoute trickle;
  trickle.streamBytes = 100000;  // 10000 s at this pace
  trickle.trickleMs = 100;
  trickle.announcedLength = -2;
  const QByteArray paths[] = {"/updates/latest", QByteArray("/calibration/") + kDeviceId, "/notes.html",
                              "/setup.run", "/bug_reports"};
  for (const QByteArray& path : paths) fake.SetRoute(path, trickle);
  UseService(fake);
  fixtures::TempDir downloads;
  ReleaseNotesView view;
  const int timedOut = QNetworkReply::TimeoutError + 5;
  {
    // All at once: they do not wait for each other.
    NetworkManager manager;
    manager.SetDeviceId(kDeviceId);
    manager.SetMessageHandler([](const QString&, const QString&) {});
    Outcomes outcomes(manager);
    manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
    manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
    manager.LoadReleaseNotes(QUrl(fake.Url("notes.html")), &view);
    ASSERT_TRUE(manager.DownloadFile(QUrl(fake.Url("setup.run")),
                                     QString::fromStdString(downloads.path().string()) + "/", kUnusedSha256));
    StartExchangeAt(manager, outcomes, "/bug_reports");
    ASSERT_TRUE(outcomes.WaitFor(5));
    EXPECT_TRUE(outcomes.Has("reply 5 " + std::to_string(timedOut)));
    EXPECT_TRUE(outcomes.Has("reply 6 " + std::to_string(timedOut)));
    EXPECT_TRUE(outcomes.Has("notes failed"));
    EXPECT_TRUE(outcomes.Has("installer failed"));
    EXPECT_TRUE(outcomes.Has("upload error " + std::to_string(int(QNetworkReply::TimeoutError))));
    for (const QByteArray& path : paths) {
      EXPECT_GT(fake.BytesSent(path), 0) << path.toStdString() << ": the trickle had begun";
    }
  }
  {
    // The storage form's answer.
    apptest::RouteBugReportExchange(fake);
    fake.SetRoute("/upload", trickle);
    NetworkManager manager;
    Outcomes outcomes(manager);
    StartExchangeAt(manager, outcomes, "/upload");
    ASSERT_TRUE(outcomes.WaitFor(3));
    EXPECT_EQ(outcomes.events.back(), "upload error " + std::to_string(int(QNetworkReply::TimeoutError)));
  }
  EXPECT_TRUE(QDir(QString::fromStdString(downloads.path().string())).isEmpty());
  EXPECT_FALSE(std::filesystem::exists(UserFolder() / kDeviceId));
}

TEST_F(NetworkManagerTest, SettingsLoadedAfterConstructionApply) {
  SetConfigValue("web_service_url", Value(std::string("https://service.vornex.example/")), false);
  SetConfigValue("web_service_ca_file", Value(std::string("")), false);
  NetworkManager manager;  // made before the user's configuration is read
  EXPECT_FALSE(manager.SslConfiguration().caCertificates().contains(fixtures::Certificates().Ca()));
  FakeWebService fake(fixtures::Certificates().Server());
  FakeRoute ok;
  ok.body = "{}";
  fake.SetRoute("/updates/latest", ok);
  UseService(fake);
  SetConfigValue("web_service_ca_file", Value(fixtures::Certificates().CaFile()), false);
  AnswerLog log(manager);
  manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.answers[0].replyType, NetworkManager::REPLY_OK);
  EXPECT_EQ(fake.RequestCount("/updates/latest"), 1u);
}

TEST_F(NetworkManagerTest, UnknownKindSendsNothing) {
  FakeWebService fake(fixtures::Certificates().Server());
  UseService(fake);
  NetworkManager manager;
  AnswerLog log(manager);
  manager.SendRequest(4);
  manager.SendRequest(8);
  apptest::Spin(300);
  EXPECT_TRUE(log.answers.empty());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(NetworkManagerTest, DeviceIdsEnterTheAddressOnlyWhenPathSafe) {
  FakeWebService fake(fixtures::Certificates().Server());
  UseService(fake);
  NetworkManager manager;
  manager.SetDeviceId(kDeviceId);
  EXPECT_EQ(manager.RequestAddress(NetworkManager::NETWORK_CALIBRATION_INFO).toString(),
            fake.Url("calibration/RIG-05-S00001.md5"));
  EXPECT_EQ(manager.RequestAddress(NetworkManager::NETWORK_CALIBRATION_FILE).toString(),
            fake.Url("calibration/RIG-05-S00001"));
  EXPECT_EQ(manager.RequestAddress(NetworkManager::NETWORK_UPDATE_CHECK).toString(),
            fake.Url("updates/latest"));

  for (const char* id : {"", "../x", "a/b", "RIG 05", "x%2Fy"}) {
    SCOPED_TRACE(id);
    manager.SetDeviceId(id);
    EXPECT_TRUE(manager.RequestAddress(NetworkManager::NETWORK_CALIBRATION_INFO).isEmpty());
    AnswerLog log(manager);
    manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_INFO);
    manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_FILE);
    ASSERT_TRUE(log.WaitFor(2));
    const int expected = QNetworkReply::UnknownNetworkError + 5;
    EXPECT_EQ(log.answers[0].requestType, NetworkManager::NETWORK_CALIBRATION_INFO);
    EXPECT_EQ(log.answers[0].replyType, expected);
    EXPECT_EQ(log.answers[1].requestType, NetworkManager::NETWORK_CALIBRATION_FILE);
    EXPECT_EQ(log.answers[1].replyType, expected);
  }
  apptest::Spin(100);
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(QDir(QString::fromStdString(UserFolder().string())).isEmpty());
}

TEST_F(NetworkManagerTest, BaseAddressThatBreaksTheRuleSendsNothing) {
  for (const char* base : {"http://service.vornex.example/", "file:///tmp/", "ftp://127.0.0.1/",
                           "https://user:password@127.0.0.1/", "relative/", "null"}) {
    SCOPED_TRACE(base);
    SetConfigValue("web_service_url", Value(std::string(base)), false);
    NetworkManager manager;
    manager.SetDeviceId(kDeviceId);
    AnswerLog log(manager);
    manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.answers[0].replyType, QNetworkReply::ProtocolUnknownError + 5);
    EXPECT_EQ(manager.GetReply(), nullptr);  // no reply was ever made
  }
}

TEST_F(NetworkManagerTest, OverlappingRequestsGetTheirOwnAnswers) {
  FakeWebService fake(fixtures::Certificates().Server());
  FakeRoute update;
  update.body = R"({"build":2235})";
  update.delayMs = 400;
  FakeRoute digest;
  digest.body = "0123456789abcdef0123456789abcdef\n";
  fake.SetRoute("/updates/latest", update);
  fake.SetRoute(QByteArray("/calibration/") + kDeviceId + ".md5", digest);
  UseService(fake);
  NetworkManager manager;
  manager.SetDeviceId(kDeviceId);
  AnswerLog log(manager);
  manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
  manager.SendRequest(NetworkManager::NETWORK_CALIBRATION_INFO);
  ASSERT_TRUE(log.WaitFor(2));
  std::map<int, Answer> byKind;
  for (const Answer& a : log.answers) byKind[a.requestType] = a;
  EXPECT_EQ(byKind[NetworkManager::NETWORK_UPDATE_CHECK].body, update.body);
  EXPECT_EQ(byKind[NetworkManager::NETWORK_UPDATE_CHECK].replyType, 0);
  EXPECT_EQ(byKind[NetworkManager::NETWORK_CALIBRATION_INFO].body, digest.body);
  EXPECT_EQ(byKind[NetworkManager::NETWORK_CALIBRATION_INFO].replyType, 0);
  // The quick answer came first although it was asked second.
  EXPECT_EQ(log.answers[0].requestType, NetworkManager::NETWORK_CALIBRATION_INFO);
}

TEST_F(NetworkManagerTest, CaFileStaysWithTheManager) {
  FakeWebService fake(fixtures::Certificates().Server());
  UseService(fake);
  NetworkManager manager;
  const QSslCertificate ca = fixtures::Certificates().Ca();
  ASSERT_FALSE(ca.isNull());
  EXPECT_TRUE(manager.SslConfiguration().caCertificates().contains(ca));
  EXPECT_FALSE(QSslConfiguration::defaultConfiguration().caCertificates().contains(ca));
  EXPECT_EQ(manager.SslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST_F(NetworkManagerTest, SystemProxyForTheManagerOnlyAndNeverForLoopback) {
  FakeWebService fake(fixtures::Certificates().Server());
  FakeRoute ok;
  ok.body = "{}";
  fake.SetRoute("/updates/latest", ok);
  UseService(fake);
  // A system proxy that does not exist.
  setenv("https_proxy", "http://127.0.0.1:9/", 1);
  setenv("http_proxy", "http://127.0.0.1:9/", 1);
  NetworkManager manager;
  QNetworkProxyFactory* factory = manager.AccessManager()->proxyFactory();
  ASSERT_NE(factory, nullptr);
  const QList<QNetworkProxy> remote =
      factory->queryProxy(QNetworkProxyQuery(QUrl("https://service.vornex.example/updates/latest")));
  ASSERT_FALSE(remote.isEmpty());
  EXPECT_EQ(remote[0].port(), 9);
  for (const char* url : {"https://127.0.0.1:1/", "http://localhost/", "http://[::1]/"}) {
    SCOPED_TRACE(url);
    const QList<QNetworkProxy> direct = factory->queryProxy(QNetworkProxyQuery(QUrl(url)));
    ASSERT_EQ(direct.size(), 1);
    EXPECT_EQ(direct[0].type(), QNetworkProxy::NoProxy);
  }
  AnswerLog log(manager);
  manager.SendRequest(NetworkManager::NETWORK_UPDATE_CHECK);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.answers[0].replyType, NetworkManager::REPLY_OK);
  unsetenv("https_proxy");
  unsetenv("http_proxy");
}

TEST_F(NetworkManagerTest, InstallerFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/downloads/VornSetup-2235.exe", "VornSetup-2235.exe"},
      {"https://h/downloads/Vorn%20Setup!.exe", "VornSetup.exe"},
      {"https://h/a/..%2F..%2Fevil.sh", "....evil.sh"},
      {"https://h/a%2Fb", "ab"},
      {"https://h/%2E%2E", "installer"},
      {"https://h/.", "installer"},
      {"https://h/", "installer"},
      {"https://h/%E2%82%AC", "installer"},
      {"https://h/setup_v1.run?x=1", "setup_v1.run"},
  };
  for (const auto& [url, name] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(NetworkManager::InstallerFileName(QUrl::fromEncoded(url)), QString::fromUtf8(name));
  }
}

// The update download: into a new private folder, checked, or nothing left.
class UpdateDownloadTest : public NetworkManagerTest {
 protected:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    UseService(*fake_);
    manager_ = std::make_unique<NetworkManager>();
    manager_->SetMessageHandler(
        [this](const QString& title, const QString& text) { messages_.push_back(title + ": " + text); });
    QObject::connect(manager_.get(), &NetworkManager::UpdateDownloadFinished, &context_,
                     [this](const QString& file) { finished_.push_back(file); });
    QObject::connect(manager_.get(), &NetworkManager::UpdateDownloadFailed, &context_, [this] { ++failed_; });
  }

  QString Folder() const { return QString::fromStdString(downloads_.path().string()) + "/"; }
  size_t FolderEntries() const {
    return QDir(Folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
  }
  bool WaitDone() {
    return apptest::WaitUntil([this] { return !manager_->DownloadRunning(); });
  }

  const QByteArray installer_ = QByteArray(200000, 'i') + "installer end";
  fixtures::TempDir downloads_;
  std::unique_ptr<FakeWebService> fake_;
  std::unique_ptr<NetworkManager> manager_;
  QObject context_;
  std::vector<QString> messages_;
  std::vector<QString> finished_;
  int failed_ = 0;
};

TEST_F(UpdateDownloadTest, VerifiedInstallerLandsInAPrivateFolder) {
  FakeRoute route;
  route.body = installer_;
  route.chunks = 4;
  route.chunkIntervalMs = 20;
  fake_->SetRoute("/downloads/Vorn%20Setup!.exe", route);
  ASSERT_TRUE(manager_->DownloadFile(QUrl(fake_->Url("downloads/Vorn%20Setup!.exe")), Folder(),
                                     QString::fromLatin1(Sha256Hex(installer_).toUpper())));
  EXPECT_TRUE(manager_->ProgressDialog()->isVisible());
  EXPECT_EQ(manager_->ProgressDialog()->labelText(), "Downloading update...");
  EXPECT_EQ(manager_->ProgressDialog()->windowTitle(), "Vorn Software");
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(manager_->ProgressDialog()->isVisible());
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_TRUE(messages_.empty());
  const QFileInfo file(finished_[0]);
  EXPECT_EQ(file.fileName(), "VornSetup.exe");
  EXPECT_EQ(QDir(file.absolutePath() + "/..").canonicalPath() + "/", QDir(Folder()).canonicalPath() + "/");
  QFile bytes(finished_[0]);
  ASSERT_TRUE(bytes.open(QIODevice::ReadOnly));
  EXPECT_EQ(bytes.readAll(), installer_);
  EXPECT_EQ(std::filesystem::status(file.absolutePath().toStdString()).permissions(),
            std::filesystem::perms::owner_all);
  // The folder stays after the manager goes: the installer runs from it.
  manager_.reset();
  EXPECT_TRUE(QFileInfo::exists(finished_[0]));
}

TEST_F(UpdateDownloadTest, AnythingButACompleteMatching200LeavesNothing) {
  struct Case {
    const char* name;
    FakeRoute route;
    QByteArray sha256;
  };
  FakeRoute ok;
  ok.body = installer_;
  FakeRoute noContent;
  noContent.status = 204;
  FakeRoute redirect;
  redirect.status = 302;
  redirect.body = installer_;
  redirect.headers = {{"Location", "https://127.0.0.1:1/x"}};
  FakeRoute cut = ok;
  cut.cutShort = true;
  FakeRoute missing;
  missing.status = 404;
  const QByteArray right = Sha256Hex(installer_);
  const Case cases[] = {
      {"wrong digest", ok, Sha256Hex("something else")},
      {"204", noContent, Sha256Hex("")},
      {"302", redirect, right},
      {"cut short", cut, right},
      {"404", missing, right},
      // Without a digest the rest still holds.
      {"204 without a digest", noContent, ""},
      {"302 without a digest", redirect, ""},
      {"cut short without a digest", cut, ""},
      {"404 without a digest", missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    finished_.clear();
    failed_ = 0;
    fake_->SetRoute("/setup.run", c.route);
    ASSERT_TRUE(
        manager_->DownloadFile(QUrl(fake_->Url("setup.run")), Folder(), QString::fromLatin1(c.sha256)));
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(finished_.empty());
    EXPECT_EQ(failed_, 1);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Download Failed: Failed to download update. Please try again.");
    EXPECT_EQ(FolderEntries(), 0u);
  }
}

TEST_F(UpdateDownloadTest, RefusedBeforeSending) {
  const QString sha = QString::fromLatin1(Sha256Hex(installer_));
  fake_->SetRoute("/setup.run", FakeRoute{});
  // A local plain-http service that a remote answer must not reach.
  FakeWebService local{FakeWebService::PlainHttp{}};
  local.SetRoute("/setup.run", FakeRoute::Answer(200, installer_));
  // A digest that is no SHA-256, a remote plain-http address, user info,
  // plain http to loopback under an https service.
  EXPECT_FALSE(manager_->DownloadFile(QUrl(fake_->Url("setup.run")), Folder(), sha.left(63)));
  EXPECT_FALSE(
      manager_->DownloadFile(QUrl(fake_->Url("setup.run")), Folder(), QString(64, QLatin1Char('g'))));
  EXPECT_FALSE(manager_->DownloadFile(QUrl("http://downloads.vornex.example/setup.run"), Folder(), sha));
  EXPECT_FALSE(manager_->DownloadFile(QUrl(QString("https://u:p@127.0.0.1:%1/setup.run").arg(fake_->Port())),
                                      Folder(), sha));
  EXPECT_FALSE(manager_->DownloadFile(QUrl(local.Url("setup.run")), Folder(), sha));
  EXPECT_EQ(messages_.size(), 5u);
  apptest::Spin(100);
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_EQ(local.Connections(), 0);
  EXPECT_EQ(FolderEntries(), 0u);

  // Under a plain-http loopback service (tests, development) it is allowed.
  SetConfigValue("web_service_url", Value(local.BaseUrl().toStdString()), false);
  ASSERT_TRUE(manager_->DownloadFile(QUrl(local.Url("setup.run")), Folder(), sha));
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(local.RequestCount("/setup.run"), 1u);
}

TEST_F(UpdateDownloadTest, CancelLeavesNothingAndSaysNothing) {
  FakeRoute slow;
  slow.body = installer_;
  slow.chunks = 50;
  slow.chunkIntervalMs = 100;
  fake_->SetRoute("/setup.run", slow);
  ASSERT_TRUE(manager_->DownloadFile(QUrl(fake_->Url("setup.run")), Folder(),
                                     QString::fromLatin1(Sha256Hex(installer_))));
  ASSERT_TRUE(apptest::WaitUntil([this] { return manager_->ProgressDialog()->value() > 0; }));
  EXPECT_TRUE(manager_->ProgressDialog()->isVisible());
  auto* cancel = manager_->ProgressDialog()->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), "Cancel");
  cancel->click();
  ASSERT_TRUE(WaitDone());
  apptest::Spin(100);
  EXPECT_FALSE(manager_->ProgressDialog()->isVisible());
  EXPECT_TRUE(finished_.empty());
  EXPECT_EQ(failed_, 0);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(FolderEntries(), 0u);
}

// The installer has no deadline: from 4 time-outs after its start, what
// came over the last 4 time-outs must average at least 16 KiB/s. With a
// time-out of 1 s, a 1 GiB installer trickled a byte every 100 ms (never
// silent for the time-out) ends soon after those 4 s, and so does a steady
// half of the minimum rate; a steady 64 KiB/s runs on over more than twice
// that span and is kept. They run side by side, one manager each.
TEST_F(UpdateDownloadTest, AnInstallerEndsOnlyWhenItsRateFallsBelowTheMinimum) {
  const int timeoutMs = 1000;
  SetConfigValue("web_service_timeout_ms", Value(timeoutMs), false);
  const qint64 windowMs = qint64(timeoutMs) * NetworkManager::kDeadlineFactor;
  // A piece every 100 ms for 10 s.
  auto steady = [](qint64 bytesPerSecond) {
    FakeRoute route;
    route.body = QByteArray(qsizetype(bytesPerSecond * 10), 's');
    route.chunks = 100;
    route.chunkIntervalMs = 100;
    return route;
  };
  FakeRoute trickle;
  trickle.streamBytes = NetworkManager::kMaxInstallerBytes;  // announced as its length
  trickle.trickleMs = 100;
  struct Case {
    const char* name;
    QByteArray path;
    FakeRoute route;
    bool kept;
  };
  const Case cases[] = {
      {"1 GiB, a byte every 100 ms", "/trickle.run", trickle, false},
      {"steady 8 KiB/s", "/half.run", steady(8 << 10), false},
      {"steady 64 KiB/s", "/steady.run", steady(64 << 10), true},
  };
  struct Run {
    std::unique_ptr<NetworkManager> manager;
    std::optional<qint64> endedMs;
    bool kept = false;
  };
  std::vector<Run> runs(std::size(cases));
  QElapsedTimer clock;
  clock.start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fake_->SetRoute(c.path, c.route);
    Run& run = runs[i];
    run.manager = std::make_unique<NetworkManager>();
    run.manager->SetMessageHandler([](const QString&, const QString&) {});
    QObject::connect(run.manager.get(), &NetworkManager::UpdateDownloadFinished, &context_,
                     [&run, &clock](const QString& file) {
                       run.kept = true;
                       run.endedMs = clock.elapsed();
                       QDir(QFileInfo(file).absolutePath()).removeRecursively();
                     });
    QObject::connect(run.manager.get(), &NetworkManager::UpdateDownloadFailed, &context_,
                     [&run, &clock] { run.endedMs = clock.elapsed(); });
    const QString digest = c.kept ? QString::fromLatin1(Sha256Hex(c.route.body)) : QString();
    ASSERT_TRUE(
        run.manager->DownloadFile(QUrl(fake_->Url(QString::fromLatin1(c.path.mid(1)))), Folder(), digest));
  }
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        return std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.endedMs.has_value(); });
      },
      60000));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i].kept, cases[i].kept) << "ended after " << *runs[i].endedMs << " ms";
    // Never before the grace; a failure soon after it (a check comes every
    // eighth of the span), with room for a loaded machine.
    EXPECT_GE(*runs[i].endedMs, windowMs);
    if (!cases[i].kept) {
      EXPECT_LT(*runs[i].endedMs, 2 * windowMs);
    }
  }
  EXPECT_EQ(FolderEntries(), 0u);
}

TEST_F(UpdateDownloadTest, StalledTransferTimesOut) {
  SetConfigValue("web_service_timeout_ms", Value(1500), false);
  manager_ = std::make_unique<NetworkManager>();
  manager_->SetMessageHandler(
      [this](const QString& title, const QString& text) { messages_.push_back(title + ": " + text); });
  FakeRoute silent;
  silent.noAnswer = true;
  fake_->SetRoute("/setup.run", silent);
  ASSERT_TRUE(manager_->DownloadFile(QUrl(fake_->Url("setup.run")), Folder(),
                                     QString::fromLatin1(Sha256Hex(installer_))));
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(FolderEntries(), 0u);
}

TEST_F(NetworkManagerTest, ReleaseNotesLoadNothingFurtherAndFollowNoLink) {
  FakeWebService fake(fixtures::Certificates().Server());
  UseService(fake);
  FakeRoute notes;
  notes.body = QString(R"(<html><head><link rel="stylesheet" href="%1"><script src="%2"></script></head>
      <body><h1>Build 2235</h1><img src="%3"><p>Faster tracking.</p><a href="%4">more</a></body></html>)")
                   .arg(fake.Url("style.css"), fake.Url("code.js"), fake.Url("picture.png"), fake.Url("more"))
                   .toUtf8();
  fake.SetRoute("/notes.html", notes);
  for (const char* path : {"/style.css", "/code.js", "/picture.png", "/more"})
    fake.SetRoute(path, FakeRoute{});

  NetworkManager manager;
  ReleaseNotesView view;
  view.resize(400, 300);
  view.show();
  std::vector<bool> loaded;
  QObject context;
  QObject::connect(&manager, &NetworkManager::ReleaseNotesLoaded, &context,
                   [&](bool ok) { loaded.push_back(ok); });
  QUrl clicked;
  QObject::connect(&view, &QTextBrowser::anchorClicked, &context, [&](const QUrl& url) { clicked = url; });
  manager.LoadReleaseNotes(QUrl(fake.Url("notes.html")), &view);
  ASSERT_TRUE(apptest::WaitUntil([&] { return !loaded.empty(); }));
  EXPECT_TRUE(loaded[0]);
  EXPECT_TRUE(view.toPlainText().contains("Faster tracking."));

  // Activate the link from the keyboard: Tab to it, Return.
  view.setFocus();
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &tab);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &enter);
  apptest::Spin(500);
  EXPECT_EQ(clicked.toString(), fake.Url("more"));  // the click happened ...
  EXPECT_TRUE(view.source().isEmpty());             // ... and opened nothing
  EXPECT_TRUE(view.toPlainText().contains("Faster tracking."));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].target, "/notes.html");
}

TEST_F(NetworkManagerTest, ReleaseNotesComeOnlyFromAllowedAddresses) {
  FakeWebService fake(fixtures::Certificates().Server());
  UseService(fake);
  FakeWebService local{FakeWebService::PlainHttp{}};
  local.SetRoute("/notes.html", FakeRoute::Answer(200, "<p>local</p>"));
  NetworkManager manager;
  ReleaseNotesView view;
  std::vector<bool> loaded;
  QObject context;
  QObject::connect(&manager, &NetworkManager::ReleaseNotesLoaded, &context,
                   [&](bool ok) { loaded.push_back(ok); });
  manager.LoadReleaseNotes(QUrl(local.Url("notes.html")), &view);
  ASSERT_TRUE(apptest::WaitUntil([&] { return !loaded.empty(); }));
  EXPECT_FALSE(loaded[0]);
  apptest::Spin(100);
  EXPECT_EQ(local.Connections(), 0);
  EXPECT_FALSE(view.toPlainText().contains("local"));
}

// The bar's range is an int: larger transfers are scaled, never clamped.
TEST(ProgressBarTest, ShowsTheTrueShareOfAnySize) {
  QProgressBar bar;
  struct Case {
    qint64 done;
    qint64 total;
  };
  const Case cases[] = {
      {512, 2048},
      {650'000'000, 10'000'000'000},
      {qint64(1) << 40, qint64(1) << 41},
      {(qint64(1) << 31) + 5, (qint64(1) << 31) + 10},
      {qint64(1) << 62, qint64(1) << 62},
      {0, std::numeric_limits<qint64>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    ShowProgress(&bar, c.done, c.total);
    ASSERT_GT(bar.maximum(), 0);
    EXPECT_NEAR(double(bar.value()) / bar.maximum(), double(c.done) / double(c.total), 1e-6);
  }
  ShowProgress(&bar, 512, 2048);
  EXPECT_EQ(bar.maximum(), 2048);
  EXPECT_EQ(bar.value(), 512);
  ShowProgress(&bar, 100, -1);  // size unknown: a busy bar
  EXPECT_EQ(bar.maximum(), 0);
}

TEST_F(NetworkManagerTest, ReleaseNotesReadNoLocalFile) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "secret.png", "private bytes");
  const QUrl local = QUrl::fromLocalFile(QString::fromStdString((dir / "secret.png").string()));
  ReleaseNotesView view;
  view.setHtml(QString("<p>notes</p><img src=\"%1\"><img src=\"secret.png\">").arg(local.toString()));
  for (const QUrl& url : {local, QUrl("secret.png"), QUrl("data:text/plain,abc")}) {
    SCOPED_TRACE(url.toString().toStdString());
    EXPECT_FALSE(view.document()->resource(QTextDocument::ImageResource, url).isValid());
  }
  EXPECT_TRUE(view.toPlainText().contains("notes"));
}

}  // namespace
