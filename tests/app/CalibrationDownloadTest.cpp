/*
 * Checks how a device's calibration file is verified and fetched, against a fake web service. The
 * first tests call the digest parser and the file verifier directly; the rest run the whole flow:
 * the information request brings the expected digest, a file already in the user folder is checked
 * against it, and a missing or mismatching file is downloaded and checked again. The fixture's
 * signal handlers count the outcomes in shared members, and the tests compare those with the files
 * on disk and the requests the service received. Routes and settings must be in place before
 * Start(), which sends the request and waits for an outcome.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "app/CalibrationDownload.h"
#include "app/NetworkManager.h"
#include "tests/app/WebServiceTestSupport.h"

namespace {

using fixtures::FakeRoute;
using fixtures::FakeWebService;

// Serves both as the last part of the service's route and as the name of the stored file.
constexpr const char* kDeviceId = "RIG-05-S00001";

// toHex() gives 32 lower-case digits, so tests of the other case must call toUpper() themselves.
QByteArray Md5Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// The whole body is the expected digest, without the white space around it.
TEST(CalibrationDigestTest, BodyForms) {
  const QByteArray digest = Md5Hex("x");
  struct Case {
    QByteArray body;
    QString expected;
  };
  // Trimming is the parser's whole job here: a digest cut to 31 digits and a login page come back
  // as they are, and white space alone gives an empty string. Refusing such text is left to the
  // comparison with the file.
  const Case cases[] = {
      {digest, QString::fromLatin1(digest)},
      {digest.toUpper() + "\n", QString::fromLatin1(digest.toUpper())},
      {"  " + digest + " \r\n", QString::fromLatin1(digest)},
      {digest.left(31), QString::fromLatin1(digest.left(31))},
      {"<html><body>Please log in</body></html>\n", "<html><body>Please log in</body></html>"},
      {"", ""},
      {" \r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    EXPECT_EQ(CalibrationDigestFromBody(c.body), c.expected);
  }
}

class CalibrationFileTest : public ::testing::Test {
 protected:
  // Writes the file anew for each case, since the verifier deletes an invalid one and the next
  // case needs its own bytes in place.
  QString Write(const QByteArray& bytes) {
    fixtures::WriteFile(dir_ / "calib", bytes.toStdString());
    return QString::fromStdString((dir_ / "calib").string());
  }
  bool Exists() const { return std::filesystem::exists(dir_ / "calib"); }
  fixtures::TempDir dir_;
};

TEST_F(CalibrationFileTest, TailAndDigestDecide) {
  // 104 bytes ending in the tail the verifier asks for, so with these bytes only the digest can
  // make a case fail.
  const QByteArray good = QByteArray(100, 'b') + "ENDD";
  struct Case {
    const char* name;
    QByteArray bytes;
    QString digest;
    bool valid;
  };
  // An empty digest skips the comparison and leaves the tail to decide. The tail alone is not
  // enough either: a file of just the four bytes ENDD is refused, as something must come before
  // them.
  const Case cases[] = {
      {"no digest", good, "", true},
      {"matching digest", good, QString::fromLatin1(Md5Hex(good)), true},
      {"upper-case digest", good, QString::fromLatin1(Md5Hex(good).toUpper()), true},
      {"wrong digest", good, QString::fromLatin1(Md5Hex("other")), false},
      {"a page for a digest", good, "<html>Please log in</html>", false},
      {"exactly ENDD", "ENDD", "", false},
      {"wrong tail", QByteArray(100, 'b') + "ENDX", "", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = Write(c.bytes);
    EXPECT_EQ(VerifyCalibrationFile(path, c.digest), c.valid);
    EXPECT_EQ(Exists(), c.valid);  // an invalid file is deleted
  }
  // A path with no file behind it, or no path at all, is an ordinary false.
  EXPECT_FALSE(VerifyCalibrationFile(QString::fromStdString((dir_ / "missing").string()), ""));
  EXPECT_FALSE(VerifyCalibrationFile("", ""));
}

// The flow from the information reply to a calibration, against the fake.
class CalibrationDownloadTest : public apptest::WebServiceTest {
 protected:
  // A null route is left unset, which the 404 case below relies on. The ASSERT at the end leaves
  // only this helper, not the calling test, so the tests still check the counters themselves.
  void Start(const FakeRoute* info, const FakeRoute* file) {
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    if (info) fake_->SetRoute(QByteArray("/calibration/") + kDeviceId + ".md5", *info);
    if (file) fake_->SetRoute(QByteArray("/calibration/") + kDeviceId, *file);
    UseService(*fake_);
    manager_ = std::make_unique<NetworkManager>();
    manager_->SetDeviceId(kDeviceId);
    flow_ = std::make_unique<CalibrationDownload>(manager_.get());
    // The handlers are connected before the request is sent, so no outcome can be missed. With
    // context_ as the receiver, they are disconnected when it is destroyed.
    QObject::connect(flow_.get(), &CalibrationDownload::HaveCalibration, &context_, [this] { ++have_; });
    QObject::connect(flow_.get(), &CalibrationDownload::DownloadStarted, &context_, [this] { ++started_; });
    QObject::connect(flow_.get(), &CalibrationDownload::DownloadFailed, &context_,
                     [this](int type) { failures_.push_back(type); });
    manager_->SendRequest(NetworkManager::NETWORK_CALIBRATION_INFO);
    // Ends on success or failure, whichever comes first. The 15 s limit is well above the longest
    // service timeout set in these tests, 5 s, so a timeout in the flow shows up as its own
    // failure.
    ASSERT_TRUE(apptest::WaitUntil([this] { return have_ > 0 || !failures_.empty(); }, 15000));
  }
  std::filesystem::path File() const { return UserFolder() / kDeviceId; }
  size_t FileRequests() const { return fake_->RequestCount(QByteArray("/calibration/") + kDeviceId); }

  const QByteArray calibration_ = QByteArray(5000, 'k') + "ENDD";
  // Members are destroyed in reverse order: flow_ goes before the manager whose pointer it was
  // given, and the manager before the service.
  std::unique_ptr<FakeWebService> fake_;
  std::unique_ptr<NetworkManager> manager_;
  std::unique_ptr<CalibrationDownload> flow_;
  QObject context_;
  int have_ = 0;
  int started_ = 0;
  std::vector<int> failures_;
};

TEST_F(CalibrationDownloadTest, DownloadsAFileThatMatchesTheDigest) {
  FakeRoute info;
  // Upper case and a line end together, to show that neither spoils the match in the full flow.
  info.body = Md5Hex(calibration_).toUpper() + "\n";
  FakeRoute file;
  file.body = calibration_;
  Start(&info, &file);
  EXPECT_EQ(have_, 1);
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(QByteArray::fromStdString(fixtures::ReadFile(File())), calibration_);
  EXPECT_EQ(flow_->FilePath().toStdString(), File().string());
}

TEST_F(CalibrationDownloadTest, APresentMatchingFileIsNotFetchedAgain) {
  std::filesystem::create_directories(UserFolder());
  fixtures::WriteFile(File(), calibration_.toStdString());
  FakeRoute info;
  info.body = Md5Hex(calibration_);
  FakeRoute file;
  // This body has no ENDD tail, so a download made by mistake could not pass for a calibration.
  file.body = "should not be asked for";
  Start(&info, &file);
  EXPECT_EQ(have_, 1);
  EXPECT_EQ(started_, 0);
  // Leaves time for a late request to arrive; without the wait a count of zero would prove little.
  apptest::Spin(100);
  EXPECT_EQ(FileRequests(), 0u);
}

TEST_F(CalibrationDownloadTest, APresentFileWithAWrongDigestIsDeletedBeforeTheDownload) {
  std::filesystem::create_directories(UserFolder());
  // The old file has a proper tail, so the digest alone must condemn it.
  fixtures::WriteFile(File(), (QByteArray(50, 'o') + "ENDD").toStdString());
  FakeRoute info;
  info.body = Md5Hex(calibration_);
  FakeRoute file;
  file.body = calibration_;
  // Keeps the download open for about 15 ticks of the 20 ms probe, long enough to see the folder
  // without the file.
  file.delayMs = 300;
  fake_.reset();
  // Watch the file while the download waits for its answer.
  bool goneDuringDownload = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, &context_, [&] {
    // Looks only between the start of the download and its success; outside that window the file's
    // absence or presence says nothing about the order.
    if (started_ > 0 && have_ == 0 && !std::filesystem::exists(File())) goneDuringDownload = true;
  });
  probe.start(20);
  Start(&info, &file);
  EXPECT_TRUE(goneDuringDownload);
  EXPECT_EQ(have_, 1);
  EXPECT_EQ(QByteArray::fromStdString(fixtures::ReadFile(File())), calibration_);
}

// A digest answer that is no digest (a proxy's login page, say) matches no
// file: the file present is deleted and fetched again, and the download,
// checked against the same answer, fails.
TEST_F(CalibrationDownloadTest, AnAnswerThatIsNoDigestMatchesNoFile) {
  std::filesystem::create_directories(UserFolder());
  // The stored bytes are the very ones the service offers, so nothing but the digest answer can
  // cause the refusal.
  fixtures::WriteFile(File(), calibration_.toStdString());
  FakeRoute info;
  info.body = "<html><body>Please log in</body></html>\n";
  FakeRoute file;
  file.body = calibration_;
  Start(&info, &file);
  EXPECT_EQ(have_, 0);
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(FileRequests(), 1u);
  ASSERT_EQ(failures_.size(), 1u);
  // The transfer itself went well and the check failed afterwards, hence REPLY_OK as the type of a
  // failure.
  EXPECT_EQ(failures_[0], NetworkManager::REPLY_OK);
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(CalibrationDownloadTest, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    FakeRoute info;
    FakeRoute file;
    bool fileRouted;
    int timeoutMs;
    int replyType;
  };
  FakeRoute rightInfo;
  rightInfo.body = Md5Hex(calibration_);
  FakeRoute wrongInfo;
  wrongInfo.body = Md5Hex("another calibration");
  FakeRoute served;
  served.body = calibration_;
  FakeRoute silent;
  silent.noAnswer = true;
  FakeRoute redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "https://127.0.0.1:1/x"}};
  FakeRoute broken;
  broken.body = "no tail";
  // Qt's network errors are reported with 5 added: TimeoutError is 4, so the silent route gives 9.
  // The two files refused by the check give REPLY_OK, and the redirect is reported rather than
  // followed.
  const Case cases[] = {
      {"404", rightInfo, {}, false, 5000, NetworkManager::REPLY_NOT_FOUND},
      {"no answer", rightInfo, silent, true, 1500, QNetworkReply::TimeoutError + 5},
      {"wrong digest", wrongInfo, served, true, 5000, NetworkManager::REPLY_OK},
      {"no ENDD", {}, broken, true, 5000, NetworkManager::REPLY_OK},
      {"302", rightInfo, redirect, true, 5000, NetworkManager::REPLY_REDIRECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    have_ = 0;
    started_ = 0;
    failures_.clear();
    // Set before Start(), which builds a new manager for the case.
    SetConfigValue("web_service_timeout_ms", Value(c.timeoutMs), false);
    Start(&c.info, c.fileRouted ? &c.file : nullptr);
    EXPECT_EQ(have_, 0);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], c.replyType);
    EXPECT_FALSE(std::filesystem::exists(File()));
    // Stricter than the line above: no partly written file under another name may remain either.
    EXPECT_TRUE(std::filesystem::is_empty(UserFolder()));
  }
  EXPECT_EQ(CalibrationDownload::FailureLogText(9), "Error downloading calibration (9)");
}

TEST_F(CalibrationDownloadTest, AnUnusableDeviceIdIsAReportedFailure) {
  // Set up by hand because Start() would install the usable device id.
  fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
  UseService(*fake_);
  manager_ = std::make_unique<NetworkManager>();
  manager_->SetDeviceId("../x");
  flow_ = std::make_unique<CalibrationDownload>(manager_.get());
  QObject::connect(flow_.get(), &CalibrationDownload::DownloadFailed, &context_,
                   [this](int type) { failures_.push_back(type); });
  manager_->SendRequest(NetworkManager::NETWORK_CALIBRATION_INFO);
  ASSERT_TRUE(apptest::WaitUntil([this] { return !failures_.empty(); }));
  // UnknownNetworkError is 99, so the reported type is 104. The request is refused before it
  // leaves the program, yet the flow still hears of a failure and does not wait for ever.
  EXPECT_EQ(failures_[0], QNetworkReply::UnknownNetworkError + 5);
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
