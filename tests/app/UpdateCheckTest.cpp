#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>

#include "app/NetworkManager.h"
#include "app/ReleaseNotesView.h"
#include "app/UpdateCheck.h"
#include "tests/app/WebServiceTestSupport.h"

namespace {

using fixtures::FakeRoute;
using fixtures::FakeWebService;

QByteArray Sha256Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

TEST(UpdateReplyTest, ParsedMembers) {
  const QByteArray sha = Sha256Hex("installer");
  struct Case {
    const char* name;
    QByteArray body;
    bool isObject;
    bool newer;
    bool notes;
    bool installer;
    QByteArray sha256;  // as kept; empty: none
  };
  const QByteArray full =
      R"("notes_url":"https://h/notes%20new.html","installer_url":"https://h/setup.run","installer_sha256":")" +
      sha + "\"";
  const Case cases[] = {
      {"2235 with everything", "{\"build\":2235," + full + "}", true, true, true, true, sha},
      {"2234", "{\"build\":2234," + full + "}", true, false, false, false, ""},
      {"2235 as text", "{\"build\":\"2235\"," + full + "}", true, false, false, false, ""},
      {"build absent", "{" + full + "}", true, false, false, false, ""},
      {"2235.0", "{\"build\":2235.0," + full + "}", true, true, true, true, sha},
      {"no notes_url",
       R"({"build":2235,"installer_url":"https://h/setup.run","installer_sha256":")" + sha + "\"}", true,
       true, false, true, sha},
      // The three members of the reply: the installer is offered, unchecked.
      {"no digest", R"({"build":2235,"notes_url":"https://h/n","installer_url":"https://h/setup.run"})", true,
       true, true, true, ""},
      {"digest not text", R"({"build":2235,"installer_url":"https://h/setup.run","installer_sha256":7})",
       true, true, false, true, ""},
      {"digest in upper case, spaced",
       R"({"build":2235,"installer_url":"https://h/setup.run","installer_sha256":" )" + sha.toUpper() +
           " \"}",
       true, true, false, true, sha},
      // Kept as given: it refuses the download.
      {"short digest",
       R"({"build":2235,"installer_url":"https://h/setup.run","installer_sha256":")" + sha.left(40) + "\"}",
       true, true, false, true, sha.left(40)},
      {"numbers as addresses",
       R"({"build":2235,"notes_url":5,"installer_url":null,"installer_sha256":")" + sha + "\"}", true, true,
       false, false, ""},
      {"remote http installer",
       R"({"build":2235,"installer_url":"http://h/setup.run","installer_sha256":")" + sha + "\"}", true, true,
       false, false, ""},
      {"user info", R"({"build":2235,"notes_url":"https://a:b@h/n"})", true, true, false, false, ""},
      {"plain http to loopback",
       R"({"build":2235,"notes_url":"http://127.0.0.1:8080/n","installer_url":"http://localhost/setup.run",)"
       R"("installer_sha256":")" +
           sha + "\"}",
       true, true, false, false, ""},
      {"array", "[2235]", false, false, false, false, ""},
      {"not JSON", "<html>", false, false, false, false, ""},
  };
  const QUrl base("https://service.vornex.example/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateInfo info = ParseUpdateReply(c.body, 2234, base);
    EXPECT_EQ(info.isObject, c.isObject);
    EXPECT_EQ(info.newer, c.newer);
    EXPECT_EQ(!info.notesUrl.isEmpty(), c.notes);
    EXPECT_EQ(!info.installerUrl.isEmpty(), c.installer);
    EXPECT_EQ(info.installerSha256, QString::fromLatin1(c.sha256));
  }
  EXPECT_EQ(ParseUpdateReply("{\"build\":2235," + full + "}", 2234, base).notesUrl.toEncoded(),
            "https://h/notes%20new.html");
  // A plain-http loopback service (tests, development) may name plain-http
  // loopback addresses.
  const UpdateInfo local = ParseUpdateReply(
      R"({"build":2235,"notes_url":"http://127.0.0.1:8080/n","installer_url":"http://localhost/setup.run",)"
      R"("installer_sha256":")" +
          sha + "\"}",
      2234, QUrl("http://127.0.0.1:8080/"));
  EXPECT_EQ(local.notesUrl.toString(), "http://127.0.0.1:8080/n");
  EXPECT_EQ(local.installerUrl.toString(), "http://localhost/setup.run");
}

class UpdateCheckTest : public apptest::WebServiceTest {
 protected:
  void Make(const FakeRoute* reply) {
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    if (reply) fake_->SetRoute("/updates/latest", *reply);
    UseService(*fake_);
    manager_ = std::make_unique<NetworkManager>();
    manager_->SetMessageHandler([this](const QString&, const QString& text) { messages_.push_back(text); });
    check_ = std::make_unique<UpdateCheck>(manager_.get());
    check_->SetReleaseNotesView(&view_);
    QObject::connect(check_.get(), &UpdateCheck::UpdateAvailable, &context_,
                     [this](const QUrl& u) { notes_.push_back(u); });
    QObject::connect(check_.get(), &UpdateCheck::UpToDate, &context_, [this] { ++upToDate_; });
    QObject::connect(check_.get(), &UpdateCheck::CheckFailed, &context_,
                     [this](int t) { failures_.push_back(t); });
    QObject::connect(check_.get(), &UpdateCheck::CheckFinished, &context_, [this] { ++finished_; });
  }
  bool WaitFinished(int count = 1) {
    return apptest::WaitUntil([&] { return finished_ >= count; });
  }
  QByteArray Reply(int build, bool notes, bool installer, bool digest = true) const {
    QByteArray body = "{\"build\":" + QByteArray::number(build);
    if (notes) body += ",\"notes_url\":\"" + fake_->Url("notes.html").toUtf8() + "\"";
    if (installer) body += ",\"installer_url\":\"" + fake_->Url("setup.run").toUtf8() + "\"";
    if (installer && digest) body += ",\"installer_sha256\":\"" + Sha256Hex(installer_) + "\"";
    return body + "}";
  }

  const QByteArray installer_ = QByteArray(10000, 's') + "setup";
  std::unique_ptr<FakeWebService> fake_;
  std::unique_ptr<NetworkManager> manager_;
  std::unique_ptr<UpdateCheck> check_;
  ReleaseNotesView view_;
  QObject context_;
  std::vector<QUrl> notes_;
  std::vector<int> failures_;
  std::vector<QString> messages_;
  int upToDate_ = 0;
  int finished_ = 0;
};

TEST_F(UpdateCheckTest, ManualAndAutomaticOutcomes) {
  struct Case {
    const char* name;
    int status;
    int build;  // 0: the body is not an object
    bool automatic;
    int upToDate;
    bool failed;
  };
  const Case cases[] = {
      {"2234 manual", 200, 2234, false, 1, false}, {"2234 automatic", 200, 2234, true, 0, false},
      {"404 manual", 404, 2234, false, 1, false},  {"404 automatic", 404, 2234, true, 0, false},
      {"500 manual", 500, 2234, false, 0, true},   {"500 automatic", 500, 2234, true, 0, false},
      {"not an object", 200, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoute reply;
    reply.status = c.status;
    Make(&reply);
    reply.body = c.build ? Reply(c.build, true, true) : QByteArray("[1,2]");
    fake_->SetRoute("/updates/latest", reply);
    notes_.clear();
    failures_.clear();
    upToDate_ = finished_ = 0;
    if (c.automatic) {
      ASSERT_TRUE(check_->RequestAutomaticCheck());
    } else {
      ASSERT_TRUE(check_->CheckForUpdates());
    }
    EXPECT_TRUE(check_->Checking());
    ASSERT_TRUE(WaitFinished());
    EXPECT_FALSE(check_->Checking());
    EXPECT_EQ(upToDate_, c.upToDate);
    EXPECT_EQ(failures_.size(), c.failed ? 1u : 0u);
    if (c.failed) {
      EXPECT_EQ(failures_[0], QNetworkReply::InternalServerError + 5);
    }
    EXPECT_TRUE(notes_.empty());
    EXPECT_TRUE(check_->InstallerAddress().isEmpty());
  }
  EXPECT_EQ(UpdateCheck::FailureLogText(406), "Server connection error (406)");
}

TEST_F(UpdateCheckTest, NewerBuildShowsNotesAndDownloadsTheVerifiedInstaller) {
  Make(nullptr);
  FakeRoute reply;
  reply.body = Reply(2235, true, true);
  fake_->SetRoute("/updates/latest", reply);
  FakeRoute notes;
  notes.body = "<h1>Build 2235</h1><p>Steadier hands.</p>";
  fake_->SetRoute("/notes.html", notes);
  FakeRoute setup;
  setup.body = installer_;
  fake_->SetRoute("/setup.run", setup);
  std::vector<bool> available;
  QObject::connect(check_.get(), &UpdateCheck::InstallerAvailable, &context_,
                   [&](bool a) { available.push_back(a); });
  std::vector<bool> notesLoaded;
  QObject::connect(manager_.get(), &NetworkManager::ReleaseNotesLoaded, &context_,
                   [&](bool ok) { notesLoaded.push_back(ok); });

  EXPECT_FALSE(check_->DownloadUpdate());  // no installer address yet
  ASSERT_TRUE(check_->CheckForUpdates());
  EXPECT_FALSE(check_->CheckForUpdates());  // one check at a time
  ASSERT_TRUE(WaitFinished());
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].toString(), fake_->Url("notes.html"));
  EXPECT_EQ(available, std::vector<bool>{true});
  EXPECT_EQ(check_->InstallerAddress().toString(), fake_->Url("setup.run"));
  ASSERT_TRUE(apptest::WaitUntil([&] { return !notesLoaded.empty(); }));
  EXPECT_TRUE(notesLoaded[0]);
  EXPECT_TRUE(view_.toPlainText().contains("Steadier hands."));

  QString installed;
  QObject::connect(manager_.get(), &NetworkManager::UpdateDownloadFinished, &context_,
                   [&](const QString& file) { installed = file; });
  ASSERT_TRUE(check_->DownloadUpdate());
  ASSERT_TRUE(apptest::WaitUntil([&] { return !manager_->DownloadRunning(); }));
  ASSERT_FALSE(installed.isEmpty());
  EXPECT_TRUE(messages_.empty());
  QFile file(installed);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), installer_);
  EXPECT_TRUE(installed.startsWith(QDir::tempPath() + "/"));
  QDir(QFileInfo(installed).absolutePath()).removeRecursively();
}

// The reply's three members alone ("build", "notes_url", "installer_url"):
// "Download Update" is enabled and fetches the installer, unchecked.
TEST_F(UpdateCheckTest, AReplyWithoutADigestOffersAndFetchesTheInstaller) {
  Make(nullptr);
  FakeRoute reply;
  reply.body = Reply(2235, true, true, false);
  fake_->SetRoute("/updates/latest", reply);
  fake_->SetRoute("/notes.html", FakeRoute::Answer(200, "<p>Build 2235</p>"));
  fake_->SetRoute("/setup.run", FakeRoute::Answer(200, installer_));
  std::vector<bool> available;
  QObject::connect(check_.get(), &UpdateCheck::InstallerAvailable, &context_,
                   [&](bool a) { available.push_back(a); });
  QString installed;
  QObject::connect(manager_.get(), &NetworkManager::UpdateDownloadFinished, &context_,
                   [&](const QString& file) { installed = file; });
  ASSERT_TRUE(check_->CheckForUpdates());
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(available, std::vector<bool>{true});
  EXPECT_TRUE(check_->InstallerSha256().isEmpty());
  ASSERT_TRUE(check_->DownloadUpdate());
  ASSERT_TRUE(apptest::WaitUntil([&] { return !manager_->DownloadRunning(); }));
  EXPECT_TRUE(messages_.empty());
  ASSERT_FALSE(installed.isEmpty());
  QFile file(installed);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), installer_);
  EXPECT_EQ(fake_->RequestCount("/setup.run"), 1u);
  QDir(QFileInfo(installed).absolutePath()).removeRecursively();
}

TEST_F(UpdateCheckTest, NewerBuildWithoutNotesStoresTheInstallerOnly) {
  Make(nullptr);
  FakeRoute reply;
  reply.body = Reply(2235, false, true);
  fake_->SetRoute("/updates/latest", reply);
  ASSERT_TRUE(check_->CheckForUpdates());
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(upToDate_, 0);
  EXPECT_EQ(check_->InstallerAddress().toString(), fake_->Url("setup.run"));
  EXPECT_EQ(check_->InstallerSha256(), QString::fromLatin1(Sha256Hex(installer_)));
}

TEST_F(UpdateCheckTest, AutomaticCheckRunsOncePerProgramRun) {
  Make(nullptr);
  FakeRoute reply;
  reply.body = Reply(2234, false, false);
  reply.delayMs = 200;
  fake_->SetRoute("/updates/latest", reply);
  // Twenty authentications of a newer client, from a back-end thread.
  std::atomic<int> started{0};
  std::thread backEnd([&] {
    for (int i = 0; i < 20; ++i)
      if (check_->RequestAutomaticCheck()) ++started;
  });
  backEnd.join();
  ASSERT_TRUE(WaitFinished());
  apptest::Spin(300);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(fake_->RequestCount("/updates/latest"), 1u);
  EXPECT_EQ(upToDate_, 0);  // automatic: no box
  EXPECT_FALSE(check_->RequestAutomaticCheck());
  // A manual check still works.
  ASSERT_TRUE(check_->CheckForUpdates());
  ASSERT_TRUE(WaitFinished(2));
  EXPECT_EQ(upToDate_, 1);
}

TEST_F(UpdateCheckTest, NoAutomaticCheckWhileAManualOneRuns) {
  Make(nullptr);
  FakeRoute reply;
  reply.body = Reply(2234, false, false);
  reply.delayMs = 200;
  fake_->SetRoute("/updates/latest", reply);
  ASSERT_TRUE(check_->CheckForUpdates());
  EXPECT_FALSE(check_->RequestAutomaticCheck());
  ASSERT_TRUE(WaitFinished());
  // Refused while busy, so still available once.
  EXPECT_TRUE(check_->RequestAutomaticCheck());
  ASSERT_TRUE(WaitFinished(2));
  EXPECT_EQ(fake_->RequestCount("/updates/latest"), 2u);
}

}  // namespace
