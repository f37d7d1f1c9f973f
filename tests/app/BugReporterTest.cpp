// Bug reports as the user meets them, offscreen: the dialog, its recording
// through a stand-in for the service (captured frames, a dump file it ends
// with "ENDD"), and whole reports through the real network manager to the
// fake web service over HTTPS; flows, failures, cancels, automatic reports
// and what a report may carry.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <limits>

#include "app/BugReporter.h"
#include "app/MessageBoxes.h"
#include "app/NetworkManager.h"
#include "messages/MessageIO.h"
#include "runtime/Logging.h"
#include "runtime/SystemUtilities.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/WebServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;
using fixtures::FakeRoute;
using fixtures::FakeWebService;

// The service's side of a recording: the dump file it writes (a "HEAD"
// chunk at the start, "ENDD" once stopped, after `endDelayMs`; never when
// negative) and the frames captured meanwhile.
class ServiceStandIn : public DiagnosticsSource {
 public:
  // The path is kept even when the recording is refused, so `starts` counts requests and not
  // recordings. The stream is a temporary and closes at the end of its statement, so the file is
  // complete on disk, 4 + 2000 bytes, when this returns true.
  bool StartRecording(const std::string& path) override {
    starts.push_back(path);
    if (!canRecord) return false;
    writing = path;
    std::ofstream(path, std::ios::binary) << "HEAD" << std::string(2000, 'r');
    return true;
  }
  void StopRecording() override {
    ++stops;
    // After a refused start `writing` is still empty: such a stop is counted but touches no file.
    if (writing.empty()) return;
    const std::string path = writing;
    // The path is captured by value because the timer may run this long after StopRecording
    // returned, when `writing` can already name a newer recording. The comparison with `writing`
    // keeps a late end from closing that newer one.
    auto end = [this, path] {
      std::ofstream(path, std::ios::binary | std::ios::app) << "ENDD";
      if (writing == path) writing.clear();
    };
    // With 0 the file ends before StopRecording returns. A positive delay needs a running event
    // loop. A negative one matches neither branch, so `writing` stays set and RecordingClosed
    // keeps answering false for that path.
    if (endDelayMs == 0) {
      end();
    } else if (endDelayMs > 0) {
      QTimer::singleShot(endDelayMs, end);
    }
  }
  // True for each path but the one being written, so also for a path that was never recorded.
  bool RecordingClosed(const std::string& path) override { return writing != path; }
  std::vector<Vorn::Message::Frame> CapturedFrames() override { return frames; }
  void ClearCapturedFrames() override {
    frames.clear();
    ++clears;
  }

  bool canRecord = true;
  int endDelayMs = 0;
  std::string writing;
  std::vector<std::string> starts;
  int stops = 0;
  int clears = 0;
  std::vector<Vorn::Message::Frame> frames;
};

// A frame whose only member is a double (two tag bytes and eight): 10 bytes.
Vorn::Message::Frame TenByteFrame() {
  // 0.5 is exact in binary, so a test can compare the decoded value with plain equality.
  Vorn::Message::Frame frame;
  frame.set_scale(0.5);
  return frame;
}

// A frame holding one 1x1 image with `data` bytes of data: the image is
// width and height (2 + 2 bytes) and the data (1 tag + 2 length + data
// bytes), the frame the image's tag (2), its length (2) and the image.
Vorn::Message::Frame ImageFrame(int data) {
  // The two length bytes hold for lengths from 128 to 16383. With 289 bytes the image is 2 + 2 + 3
  // + 289 = 296 and the frame 2 + 2 + 296 = 300. Below 128 a length takes one byte, so the frames
  // of 50 or 60 bytes of data used further down are shorter than this sum.
  Vorn::Message::Frame frame;
  Vorn::Message::Image* image = frame.add_images();
  image->set_width(1);
  image->set_height(1);
  image->set_data(std::string(size_t(data), 'i'));
  return frame;
}

// Goes from the highest byte down: 2C 01 00 00 gives 0, 0, 1 and then 0x012C = 300. The caller
// must have checked that four bytes follow `at`. The cast to uint8_t keeps bytes from 0x80 up from
// being sign-extended into the upper bits.
uint32_t LittleEndian32(const QByteArray& bytes, qsizetype at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + i]);
  return v;
}

// The frames of an API-data body; false when it is not one.
bool DecodeApiData(const QByteArray& body, std::vector<Vorn::Message::Frame>& frames) {
  // The two markers cannot overlap, so a body that passes has at least eight bytes and
  // `body.size() - 4` is where the end marker starts. "FAPIENDD" itself passes and yields no
  // frames.
  if (!body.startsWith("FAPI") || !body.endsWith("ENDD")) return false;
  qsizetype at = 4;
  while (at < body.size() - 4) {
    // Both checks measure against the start of the end marker rather than the end of the body, so
    // "ENDD" is never taken for a length or for frame data. Frames decoded before a failing one
    // stay in `frames`, so a caller must look at the result first.
    if (at + 4 > body.size() - 4) return false;
    const uint32_t n = LittleEndian32(body, at);
    at += 4;
    if (at + qsizetype(n) > body.size() - 4) return false;
    Vorn::Message::Frame frame;
    if (!frame.ParseFromArray(body.constData() + at, int(n))) return false;
    frames.push_back(frame);
    at += n;
  }
  return at == body.size() - 4;
}

TEST(ApiDataBody, FramesOfTenAndThreeHundredBytes) {
  const std::vector<Vorn::Message::Frame> frames{TenByteFrame(), ImageFrame(289)};
  // The offsets below are built on these two sizes, hence the ASSERTs: with other sizes the later
  // comparisons would look at the wrong bytes.
  ASSERT_EQ(MessageByteSize(frames[0]), 10u);
  ASSERT_EQ(MessageByteSize(frames[1]), 300u);
  const QByteArray body = BuildApiDataBody(frames);
  ASSERT_EQ(body.size(), 4 + 4 + 10 + 4 + 300 + 4);
  EXPECT_EQ(body.left(4), "FAPI");
  EXPECT_EQ(body.mid(4, 4), QByteArray::fromHex("0A000000"));
  // The second length stands behind the start marker, the first length and the first frame: 4 + 4
  // + 10 = 18. 300 is 0x012C, so its low byte 2C comes first.
  EXPECT_EQ(body.mid(18, 4), QByteArray::fromHex("2C010000"));
  EXPECT_EQ(body.right(4), "ENDD");
  std::vector<Vorn::Message::Frame> decoded;
  ASSERT_TRUE(DecodeApiData(body, decoded));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].scale(), 0.5);
  EXPECT_EQ(decoded[1].images(0).data(), std::string(289, 'i'));
  EXPECT_EQ(BuildApiDataBody({}), "FAPIENDD");
}

// Joins a real reporter and a real network manager to a fake service, and records what comes out:
// state changes in `states_`, log lines in `logs_`, message boxes in `boxes_`, requests in the
// fake. NewFake replaces the service and its request list, Make replaces the reporter and manager.
// Neither clears the recorded vectors, so a test that loops over cases clears them itself.
class BugReporterTest : public apptest::WebServiceTest {
 protected:
  void SetUp() override {
    WebServiceTest::SetUp();
    SetConfigValue("auto_send_bug_reports", Value(false), false);
    NewFake();
    Make();
  }
  void TearDown() override {
    // The reporter's hooks and its state connection use `service_`, `logs_` and `states_`, which
    // are declared after `reporter_` and would be destroyed before it. Dropping it here lets it
    // end while they still exist.
    reporter_.reset();
    manager_.reset();
    WebServiceTest::TearDown();
  }
  // The new fake starts with no recorded requests, so counts and indexes begin at 0 again. A test
  // may call this without Make: the existing manager then sends its next report to the new
  // address.
  void NewFake() {
    fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Server());
    // An ASSERT in a helper returns from the helper alone; the test that called it goes on with
    // the failure recorded.
    ASSERT_TRUE(fake_->Listening());
    UseService(*fake_);
    apptest::RouteBugReportExchange(*fake_);
  }
  // A reporter and a network manager wired as the main window wires them.
  void Make() {
    // The old reporter goes first, and its connections with it, so it is never left running beside
    // the new manager.
    reporter_.reset();
    manager_ = std::make_unique<NetworkManager>();
    BugReporter::Hooks hooks;
    // Evaluated at each call, so a test can take the controller away or bring it back by setting
    // `withController_`, without Make.
    hooks.source = [this]() -> DiagnosticsSource* { return withController_ ? &service_ : nullptr; };
    // Gives back what the `log` hook below collected. Lines logged during one report can therefore
    // turn up in the "log" part of the next one, which the test of the form's secrets relies on.
    hooks.logText = [this] {
      QStringList lines;
      for (const auto& [code, text] : logs_) lines << text;
      return lines.join('\n');
    };
    hooks.log = [this](int code, const QString& text) { logs_.emplace_back(code, text); };
    reporter_ = std::make_unique<BugReporter>(std::move(hooks));
    BugReporter* r = reporter_.get();
    NetworkManager* n = manager_.get();
    QObject::connect(r, &BugReporter::RequestBugReportSignal, n, &NetworkManager::RequestBugReport);
    QObject::connect(r, &BugReporter::GetDataRequestSignal, n, &NetworkManager::GetDataRequest);
    QObject::connect(r, &BugReporter::UploadDataRequestSignal, n, &NetworkManager::UploadDataRequest);
    QObject::connect(r, &BugReporter::CancelUploadSignal, n, &NetworkManager::CancelUpload);
    QObject::connect(n, &NetworkManager::UploadURLsReceived, r, &BugReporter::BugReportResponseReceived);
    QObject::connect(n, &NetworkManager::GetDataResponseReceived, r,
                     &BugReporter::UploadInfoResponseReceived);
    QObject::connect(n, &NetworkManager::UploadProgress, r, &BugReporter::BugUploadProgress);
    QObject::connect(n, &NetworkManager::UploadError, r, &BugReporter::BugReportUploadError);
    QObject::connect(n, &NetworkManager::APIDataUploaded, r, &BugReporter::APIDataUploaded);
    QObject::connect(n, &NetworkManager::DiagnosticDataUploaded, r, &BugReporter::DiagnosticDataUploaded);
    // Each emission is kept, repeated values too, so a report that ended twice would show two
    // zeros. The reporter is the context object, so the connection ends with it.
    QObject::connect(r, &BugReporter::UploadStateChanged, r, [this](int s) { states_.push_back(s); });
  }

  // Record, and the three seconds' end at once.
  void Record() {
    reporter_->RecordButton()->click();
    ASSERT_EQ(reporter_->StatusLabel()->text(), "Recording diagnostics...");
    reporter_->FinishRecordingBug();
  }
  // `reason` is the row in the reason box. Rows 0 and 2 cannot be sent without a recording, rows 1
  // and 3 can.
  void Fill(int reason, const QString& details) {
    reporter_->ShowBugReporter();
    reporter_->ReasonBox()->setCurrentIndex(reason);
    reporter_->DetailsEdit()->setPlainText(details);
  }
  // Presses "Send" and waits until the report ended (upload state 0 again).
  bool SendAndWait(int timeoutMs = 10000) {
    // `states_` may already end in 0 from an earlier report. Without the remembered size, a second
    // call would find its condition met before the new report had changed any state. The result
    // says that the report ended, not that it succeeded: a refused report returns true as well.
    const size_t before = states_.size();
    reporter_->SendButton()->click();
    return apptest::WaitUntil(
        [&] { return states_.size() > before && states_.back() == 0 && !reporter_->Busy(); }, timeoutMs);
  }
  std::vector<QByteArray> Paths() const {
    std::vector<QByteArray> paths;
    for (const auto& r : fake_->Requests()) paths.push_back(r.Path());
    return paths;
  }
  // An index past the recorded requests throws from at(). A request without a file part yields a
  // text that matches no expected body and explains itself in the failure output.
  QByteArray FilePart(size_t request) const {
    const fixtures::MultipartBody form = fake_->Requests().at(request).Form();
    const fixtures::FormPart* file = form.Part("file");
    return file != nullptr ? file->body : QByteArray("(no file part)");
  }
  // Compares the whole line and ignores its code.
  bool Logged(const QString& text) const {
    for (const auto& [code, line] : logs_)
      if (line == text) return true;
    return false;
  }
  // Counts the times the state went back to 0, which is how a test tells one end of a report from
  // two.
  int Resets() const { return int(std::count(states_.begin(), states_.end(), 0)); }
  std::vector<QString> Boxes() const {
    std::vector<QString> texts;
    for (const MessageBoxRequest& b : boxes_.boxes) texts.push_back(b.text);
    return texts;
  }

  std::unique_ptr<FakeWebService> fake_;
  std::unique_ptr<NetworkManager> manager_;
  std::unique_ptr<BugReporter> reporter_;
  ServiceStandIn service_;
  bool withController_ = true;
  std::vector<std::pair<int, QString>> logs_;
  std::vector<int> states_;
  apptest::BoxRecorder boxes_;
};

TEST_F(BugReporterTest, TheDialogItsTextsAndLayout) {
  QDialog* dialog = reporter_->Dialog();
  EXPECT_EQ(dialog->windowTitle(), "Vorn Bug Report");
  EXPECT_EQ(dialog->parent(), nullptr);
  const QList<QGroupBox*> groups = dialog->findChildren<QGroupBox*>();
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups[0]->title(), "Instructions");
  EXPECT_EQ(groups[1]->title(), "Bug Information");
  const QLabel* instructions = groups[0]->findChild<QLabel*>();
  ASSERT_NE(instructions, nullptr);
  EXPECT_TRUE(instructions->wordWrap());
  EXPECT_TRUE(
      instructions->text().startsWith("<p>Please use this form to report bugs to Vornex.</p><ol><li>Select"));
  EXPECT_TRUE(instructions->text().endsWith("will be sent to Vornex.</li></ol>"));

  auto* form = qobject_cast<QFormLayout*>(groups[1]->layout());
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->rowCount(), 6);
  // A row without a label, or with a label widget that is not a QLabel, gives an empty string.
  // That is what row 4 is compared with.
  auto label = [form](int row) {
    QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
    auto* l = item != nullptr ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return l != nullptr ? l->text() : QString();
  };
  EXPECT_EQ(label(0), "Operating System");
  EXPECT_EQ(label(1), "Vorn Software");
  EXPECT_EQ(label(2), "Reason");
  EXPECT_EQ(label(3), "Details");
  EXPECT_EQ(label(4), "");
  EXPECT_EQ(label(5), "Upload Progress");
  // Has no null checks, unlike `label`, so use it just for rows whose field is known to be a
  // QLabel, here 0 and 1.
  auto field = [form](int row) {
    return qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget())->text();
  };
  EXPECT_EQ(field(0), QString::fromStdString(SystemVersionText()));
  EXPECT_EQ(field(1), "0.7.3 (build 2234)");
  QStringList reasons;
  for (int i = 0; i < reporter_->ReasonBox()->count(); ++i) reasons << reporter_->ReasonBox()->itemText(i);
  EXPECT_EQ(reasons, (QStringList{"Jumpy/noisy tracking", "Device connecting/disconnecting repeatedly",
                                  "No tracking data", "Other (see below)"}));
  EXPECT_EQ(reporter_->RecordButton()->text(), "Record");
  EXPECT_EQ(reporter_->SendButton()->text(), "Send");
  EXPECT_FALSE(reporter_->ProgressBar()->isTextVisible());
  // A child of a hidden window is not visible whatever its own setting, so the dialog has to be
  // shown before the checks on the progress bar and its label mean anything.
  reporter_->ShowBugReporter();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(reporter_->ProgressBar()->isVisible()) << "hidden until an upload starts";
  EXPECT_FALSE(reporter_->ProgressLabel()->isVisible());
}

// One user report and its expected trace: `states` is the full list of upload states and `paths`
// the requests in order of arrival. `frames` is the number of captured frames put into the source
// before sending.
struct Flow {
  const char* name;
  int reason;
  bool record;
  size_t frames;
  bool controller;
  std::vector<int> states;
  std::vector<QByteArray> paths;
  bool successLogged;
};

TEST_F(BugReporterTest, UserReportFlows) {
  // State 4 and the first "/upload" appear just in the flow with captured frames. The last
  // "/upload" needs a recording, yet the diagnostics slot is asked for in each flow. The success
  // line is expected where a recording was uploaded and not in the three flows without one.
  const Flow flows[] = {
      {"with a recording",
       0,
       true,
       3,
       true,
       {1, 2, 3, 4, 5, 0},
       {"/bug_reports", "/slots/api", "/upload", "/slots/diagnostics", "/upload"},
       true},
      {"reason 1 without a recording",
       1,
       false,
       0,
       true,
       {1, 2, 3, 5, 0},
       {"/bug_reports", "/slots/api", "/slots/diagnostics"},
       false},
      {"reason 3 without a recording",
       3,
       false,
       0,
       true,
       {1, 2, 3, 5, 0},
       {"/bug_reports", "/slots/api", "/slots/diagnostics"},
       false},
      {"a recording without frames",
       2,
       true,
       0,
       true,
       {1, 2, 3, 5, 0},
       {"/bug_reports", "/slots/api", "/slots/diagnostics", "/upload"},
       true},
      {"without a controller",
       3,
       false,
       0,
       false,
       {1, 2, 3, 5, 0},
       {"/bug_reports", "/slots/api", "/slots/diagnostics"},
       false},
  };
  for (const Flow& f : flows) {
    SCOPED_TRACE(f.name);
    NewFake();
    Make();
    // Make replaced the reporter, but these vectors belong to the fixture and still hold the
    // previous flow's entries. `service_.frames` needs no clearing, since each flow ends by
    // checking that it is empty.
    logs_.clear();
    states_.clear();
    withController_ = f.controller;
    Fill(f.reason, QStringLiteral("It jumps when I move slowly."));
    QString recording;
    QByteArray recorded;
    if (f.record) {
      Record();
      EXPECT_EQ(reporter_->StatusLabel()->text(), "Recording finished.");
      recording = reporter_->RecordingPath();
      EXPECT_TRUE(QFileInfo(recording).fileName().startsWith("Bug_"));
      EXPECT_EQ(QFileInfo(recording).absolutePath(), QString::fromStdString(UserFolder().string()));
      // Read before sending, because a successful report deletes the file and the upload is
      // compared with these bytes afterwards.
      QFile file(recording);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      recorded = file.readAll();
    }
    // The images get 100, 101 and 102 bytes. Their content is the same letter, so the different
    // lengths are what shows a frame lost or out of order.
    for (size_t i = 0; i < f.frames; ++i) service_.frames.push_back(ImageFrame(100 + int(i)));
    // A copy, because the report empties `service_.frames` when it ends.
    const std::vector<Vorn::Message::Frame> frames = service_.frames;
    ASSERT_TRUE(SendAndWait());
    EXPECT_EQ(states_, f.states);
    EXPECT_EQ(Paths(), f.paths);
    EXPECT_TRUE(Boxes().empty());
    const fixtures::MultipartBody report = fake_->Requests().at(0).Form();
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.Part("reason")->body, reporter_->ReasonBox()->itemText(f.reason).toUtf8());
    EXPECT_EQ(report.Part("details")->body, "It jumps when I move slowly.");
    if (f.frames > 0) {
      std::vector<Vorn::Message::Frame> sent;
      // Request 0 is the report and 1 the API slot, so 2 is the upload of the frames.
      ASSERT_TRUE(DecodeApiData(FilePart(2), sent));
      ASSERT_EQ(sent.size(), frames.size());
      for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].images(0).data(), frames[i].images(0).data());
    }
    if (f.record) {
      // The recording is the last upload in both recording flows: request 4 with frames, request 3
      // without them.
      EXPECT_EQ(FilePart(fake_->Requests().size() - 1), recorded);
      EXPECT_TRUE(recorded.startsWith("HEAD") && recorded.endsWith("ENDD"));
      EXPECT_FALSE(QFile::exists(recording)) << "the recording is deleted";
      EXPECT_TRUE(Logged("Toggling diagnostics"));
    }
    EXPECT_EQ(Logged("Bug report sent successfully"), f.successLogged);
    EXPECT_FALSE(reporter_->Dialog()->isVisible());
    EXPECT_TRUE(reporter_->DetailsEdit()->toPlainText().isEmpty());
    EXPECT_EQ(reporter_->SendButton()->text(), "Send");
    EXPECT_TRUE(reporter_->SendButton()->isEnabled() && reporter_->RecordButton()->isEnabled());
    EXPECT_TRUE(reporter_->RecordingPath().isEmpty());
    EXPECT_TRUE(service_.frames.empty()) << "the captured frames are emptied";
  }
}

TEST_F(BugReporterTest, AutomaticReportSendsTheDumpAloneAndLogsNothing) {
  reporter_->ToggleAutoSendReports(true);
  const QString dump = QString::fromStdString((UserFolder() / "auto-120000.bin").string());
  fs::create_directories(UserFolder());
  std::ofstream(dump.toStdString(), std::ios::binary) << "FRME" << std::string(500, 'a') << "ENDD";
  reporter_->AutoDumpSavedSlot(dump);
  // back() on an empty vector is undefined, so the emptiness test has to come first.
  ASSERT_TRUE(apptest::WaitUntil([&] { return !states_.empty() && states_.back() == 0; }));
  // States 1, 3 and 4 of a user report are missing: an automatic report goes from the report
  // straight to the diagnostics slot and asks for no API slot.
  EXPECT_EQ(states_, (std::vector<int>{2, 5, 0}));
  EXPECT_EQ(Paths(), (std::vector<QByteArray>{"/bug_reports", "/slots/diagnostics", "/upload"}));
  const fixtures::MultipartBody report = fake_->Requests().at(0).Form();
  EXPECT_EQ(report.Part("reason")->body, "Automatic report");
  EXPECT_EQ(report.Part("details")->body, "Robust mode entered");
  EXPECT_TRUE(FilePart(2).startsWith("FRME"));
  EXPECT_FALSE(QFile::exists(dump));
  // The streamed message is evaluated only when the expectation fails, that is when `logs_` has an
  // entry, so front() is not called on an empty vector.
  EXPECT_TRUE(logs_.empty()) << logs_.front().second.toStdString();
  EXPECT_TRUE(Boxes().empty());
}

// One exchange with a single route replaced: `route` answers at `path` and the other addresses
// keep their normal answers. `requests` is the exact number expected by the end, so it also proves
// that the report stopped at that step. An empty `recordingPath` leaves the recording at the
// normal upload address.
struct Failure {
  const char* name;
  QByteArray path;
  FakeRoute route;
  const char* reason;  // the warning's reason; null: a cancel
  size_t requests;     // that reached the fake
  int timeoutMs = 5000;
  // The recording's own upload address, with its route.
  QByteArray recordingPath = {};
  FakeRoute recordingRoute = {};
};

TEST_F(BugReporterTest, FailuresAndCancelsEndTheReportOnce) {
  const auto route = FakeRoute::Answer;
  // The request is received and counted but gets no answer, which leaves the report waiting at
  // that step for a time-out or a cancel.
  FakeRoute silent;
  silent.noAnswer = true;
  // A recording slot whose form is at "/recording" (the API data's stays at "/upload").
  FakeRoute recordingSlot;
  // Built with the port of the fake that stands before the loop. Each case starts another fake, so
  // the loop rewrites the port before using this body.
  recordingSlot.body = QStringLiteral(R"({"policy":"p","signature":"s","acl":"private","url":"%1",)"
                                      R"("access_key":"k","prefix":"diagnostics/"})")
                           .arg(fake_->Url("recording"))
                           .toUtf8();
  FakeRoute endless;
  // 96 << 20 is 100,663,296 bytes, or 96 MiB. The case expects the answer to be given up as
  // unusable.
  endless.streamBytes = qint64(96) << 20;
  endless.announcedLength = -2;
  // Plain http to loopback, named by an https service.
  const QByteArray localReport = R"({"api_request":"http://127.0.0.1:9/slot","diagnostics_request":")" +
                                 fake_->Url("slots/diagnostics").toUtf8() + "\"}";
  const QByteArray localForm =
      R"({"policy":"p","signature":"s","acl":"private","url":"http://127.0.0.1:9/upload",)"
      R"("access_key":"k","prefix":"api/"})";
  // The counts follow the order of a full report: 1 the report, 2 the API slot, 3 the API data, 4
  // the diagnostics slot, 5 the recording. A refused slot address therefore ends at 2, because the
  // upload it names is not attempted. The 401 in the first case is Qt's
  // QNetworkReply::InternalServerError, its error number for an HTTP 500, and not an HTTP status.
  const Failure failures[] = {
      {"report 500", "/bug_reports", route(500, "{}"), "network error 401.", 1},
      {"report names plain http", "/bug_reports", route(200, localReport),
       "the web service named an address that is not allowed.", 1},
      {"upload slot names plain http", "/slots/api", route(200, localForm),
       "the web service named an address that is not allowed.", 2},
      {"upload answer endless", "/upload", endless, "the web service's answer was not usable.", 3},
      {"report not an object", "/bug_reports", route(200, "\"text\""),
       "the web service's answer was not usable.", 1},
      {"report empty", "/bug_reports", route(200, ""), "the web service's answer was not usable.", 1},
      {"upload slot not an object", "/slots/api", route(200, "[]"),
       "the web service gave no place to upload to.", 2},
      {"diagnostics slot not an object", "/slots/diagnostics", route(200, "7"),
       "the web service gave no place to upload to.", 4},
      {"upload 403", "/upload", route(403, "no"), "the web service refused it.", 3},
      {"report time-out", "/bug_reports", silent, "the web service did not answer in time.", 1, 1500},
      {"cancel at the report", "/bug_reports", silent, nullptr, 1},
      {"cancel at the upload slot", "/slots/api", silent, nullptr, 2},
      {"cancel at the API data", "/upload", silent, nullptr, 3},
      {"cancel at the diagnostics slot", "/slots/diagnostics", silent, nullptr, 4},
      {"recording upload 403", "/slots/diagnostics", recordingSlot, "the web service refused it.", 5, 5000,
       "/recording", route(403, "no")},
      {"cancel at the recording", "/slots/diagnostics", recordingSlot, nullptr, 5, 5000, "/recording",
       silent},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    NewFake();
    // A copy, since the table is const and the body may need this fake's port.
    FakeRoute failing = f.route;
    if (!f.recordingPath.isEmpty()) {
      // The slot names the recording's form at this fake.
      failing.body = QString::fromUtf8(f.route.body)
                         .replace(QRegularExpression("127\\.0\\.0\\.1:\\d+"),
                                  QStringLiteral("127.0.0.1:%1").arg(fake_->Port()))
                         .toUtf8();
      fake_->SetRoute(f.recordingPath, f.recordingRoute);
    }
    // Must follow NewFake, which sets the normal routes; this replaces one of them.
    fake_->SetRoute(f.path, failing);
    // The time-out case uses 1500 ms to end soon. The cancel cases keep 5000 ms, so that the
    // cancel comes well before a time-out could end the report with a warning.
    SetConfigValue("web_service_timeout_ms", Value(f.timeoutMs), false);
    Make();
    logs_.clear();
    states_.clear();
    boxes_.boxes.clear();
    Fill(0, QStringLiteral("Details to keep."));
    Record();
    const QString recording = reporter_->RecordingPath();
    // Without frames the API data would not be uploaded, and the counts from 3 up would no longer
    // fit.
    service_.frames = {ImageFrame(50), ImageFrame(60)};
    reporter_->SendButton()->click();
    EXPECT_EQ(reporter_->SendButton()->text(), "Cancel");
    EXPECT_TRUE(reporter_->SendButton()->isEnabled()) << "a user report can be cancelled";
    EXPECT_FALSE(reporter_->RecordButton()->isEnabled());
    if (f.reason == nullptr) {
      // The cancel waits until the unanswered request has arrived, so it meets the report at the
      // step the case names and not at an earlier one.
      ASSERT_TRUE(apptest::WaitUntil([&] { return fake_->Requests().size() == f.requests; }));
      apptest::Spin(50);
      reporter_->SendButton()->click();  // "Cancel"
    }
    ASSERT_TRUE(apptest::WaitUntil([&] { return !reporter_->Busy(); }, 10000));
    // Leaves time for a stray request or a second end to show before the counts are checked.
    apptest::Spin(300);
    EXPECT_EQ(fake_->Requests().size(), f.requests) << "nothing more reaches the service";
    EXPECT_EQ(Resets(), 1) << "one end";
    EXPECT_EQ(reporter_->GetUploadState(), 0);
    EXPECT_FALSE(Logged("Bug report sent successfully"));
    EXPECT_EQ(reporter_->SendButton()->text(), "Send");
    EXPECT_TRUE(reporter_->SendButton()->isEnabled() && reporter_->RecordButton()->isEnabled() &&
                reporter_->ReasonBox()->isEnabled() && reporter_->DetailsEdit()->isEnabled());
    EXPECT_FALSE(reporter_->ProgressBar()->isVisible());
    // A failure keeps what the user needs for another try: the open dialog, the details, the
    // reason and the recording. A cancel drops the details and the recording, closes the dialog
    // and shows no box.
    if (f.reason != nullptr) {
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(boxes_.boxes[0].title, "Vorn Software");
      EXPECT_EQ(Boxes()[0], QStringLiteral("The bug report could not be sent: ") + f.reason);
      EXPECT_TRUE(reporter_->Dialog()->isVisible());
      EXPECT_EQ(reporter_->DetailsEdit()->toPlainText(), "Details to keep.");
      EXPECT_EQ(reporter_->ReasonBox()->currentIndex(), 0);
      EXPECT_TRUE(QFile::exists(recording)) << "kept for another try";
      ASSERT_FALSE(logs_.empty());
      EXPECT_EQ(logs_.back().first, EC_BAD_REPORT);
    } else {
      EXPECT_TRUE(Boxes().empty()) << "no warning after a cancel";
      EXPECT_FALSE(reporter_->Dialog()->isVisible());
      EXPECT_TRUE(reporter_->DetailsEdit()->toPlainText().isEmpty());
      EXPECT_FALSE(QFile::exists(recording)) << "the reset deletes the recording it forgets";
    }
  }
}

TEST_F(BugReporterTest, AFailedReportGoesOutOnTheNextTry) {
  FakeRoute busy;
  busy.status = 503;
  fake_->SetRoute("/bug_reports", busy);
  Fill(2, QStringLiteral("Nothing tracked."));
  Record();
  service_.frames = {TenByteFrame()};
  ASSERT_TRUE(SendAndWait());
  ASSERT_EQ(Boxes().size(), 1u);
  const size_t before = fake_->Requests().size();
  // Puts the normal answer back in place of the 503. The second try is sent without filling or
  // recording again, so it depends on what the failed one kept.
  apptest::RouteBugReportExchange(*fake_);
  ASSERT_TRUE(SendAndWait());
  // Five more requests mean that both uploads took place, so the captured frames survived the
  // failure as well as the recording.
  EXPECT_EQ(fake_->Requests().size(), before + 5);
  EXPECT_TRUE(Logged("Bug report sent successfully"));
  EXPECT_EQ(fake_->Requests().at(before).Form().Part("details")->body, "Nothing tracked.");
}

TEST_F(BugReporterTest, RecordingRulesAndTheirEdges) {
  // Reasons 0 and 2 need a recording: the warning, nothing sent, the dialog as it was.
  for (int reason : {0, 2}) {
    Fill(reason, QStringLiteral("d"));
    reporter_->SendButton()->click();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].title, "Vorn Software");
    EXPECT_EQ(Boxes()[0],
              "For this type of bug you must record diagnostics for analysis before submitting the report.");
    EXPECT_EQ(reporter_->GetUploadState(), 0);
    EXPECT_EQ(reporter_->DetailsEdit()->toPlainText(), "d");
    boxes_.boxes.clear();
  }
  // Gives a request sent in spite of the warning time to arrive before the list is checked.
  apptest::Spin(200);
  EXPECT_TRUE(fake_->Requests().empty());

  // A new recording deletes the older file first (the names have a
  // resolution of one second, so the new one may take the same name).
  Record();
  const QString first = reporter_->RecordingPath();
  ASSERT_TRUE(QFile::exists(first));
  {
    // The block's end closes the file, which puts the mark on disk before the next recording
    // starts.
    QFile old(first);
    ASSERT_TRUE(old.open(QIODevice::Append));
    old.write("OLD-MARK");
  }
  reporter_->RecordButton()->click();
  if (reporter_->RecordingPath() == first) {
    QFile now(first);
    ASSERT_TRUE(now.open(QIODevice::ReadOnly));
    EXPECT_FALSE(now.readAll().contains("OLD-MARK")) << "the older file was deleted first";
  } else {
    EXPECT_FALSE(QFile::exists(first));
  }
  // Neither button can be used while a recording runs, so the user can start no second recording
  // and send no unfinished one.
  EXPECT_FALSE(reporter_->RecordButton()->isEnabled());
  EXPECT_FALSE(reporter_->SendButton()->isEnabled());
  reporter_->FinishRecordingBug();
  EXPECT_EQ(service_.starts.size(), 2u);
  EXPECT_EQ(service_.stops, 2);
  EXPECT_TRUE(QFile::exists(reporter_->RecordingPath()));
  reporter_->ResetBugReporter();
}

TEST_F(BugReporterTest, TheRecordingTakesThreeSecondsAndCountsOnlyWhenMade) {
  Fill(0, QString());
  reporter_->RecordButton()->click();
  EXPECT_TRUE(reporter_->ReportInProgress());
  // The check at 2500 ms comes before the three seconds are over; the wait then allows 2000 ms
  // more, so an end between about 2.5 and 4.5 seconds passes.
  apptest::Spin(2500);
  EXPECT_EQ(reporter_->StatusLabel()->text(), "Recording diagnostics...");
  ASSERT_TRUE(apptest::WaitUntil([&] { return reporter_->RecordingExists(); }, 2000));
  EXPECT_EQ(reporter_->StatusLabel()->text(), "Recording finished.");
  EXPECT_EQ(service_.stops, 1);
  reporter_->ResetBugReporter();

  // No controller: no recording, and the reason still needs one.
  withController_ = false;
  Fill(0, QString());
  reporter_->RecordButton()->click();
  EXPECT_EQ(reporter_->StatusLabel()->text(), "Recording is not available.");
  EXPECT_FALSE(reporter_->ReportInProgress());
  EXPECT_TRUE(reporter_->RecordingPath().isEmpty());
  EXPECT_TRUE(reporter_->RecordButton()->isEnabled());
  // Reason 0 without a recording: the box is the warning, and the check at the end of the test
  // shows that no request followed.
  reporter_->SendButton()->click();
  EXPECT_EQ(Boxes().size(), 1u);

  // A service that starts no recording: the same.
  withController_ = true;
  service_.canRecord = false;
  reporter_->RecordButton()->click();
  EXPECT_EQ(reporter_->StatusLabel()->text(), "Recording is not available.");
  EXPECT_FALSE(reporter_->RecordingExists());
  apptest::Spin(100);
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(BugReporterTest, TheRecordingGoesOnlyOnceTheServiceEndedIt) {
  // Ended late, within the wait: uploaded whole.
  service_.endDelayMs = 600;
  Fill(0, QString());
  Record();
  ASSERT_TRUE(SendAndWait());
  EXPECT_TRUE(Boxes().empty());
  // No frames were captured, so there is one upload: the report, two slots and the recording,
  // which is request 3.
  ASSERT_EQ(fake_->Requests().size(), 4u);
  EXPECT_TRUE(FilePart(3).startsWith("HEAD") && FilePart(3).endsWith("ENDD"));

  // Never ended: the report fails after the wait, with nothing uploaded.
  service_.endDelayMs = -1;
  NewFake();
  Fill(0, QString());
  Record();
  // The time-out has to be longer than the reporter's own wait for the recording, or this would
  // give up before the failure came.
  ASSERT_TRUE(SendAndWait(6000));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "The bug report could not be sent: the recording was not finished.");
  EXPECT_EQ(fake_->RequestCount("/upload"), 0u);
  // The diagnostics slot was already asked for when the report failed; the missing upload is what
  // the test is about.
  EXPECT_EQ(fake_->RequestCount("/slots/diagnostics"), 1u);
  reporter_->ResetBugReporter();
  boxes_.boxes.clear();

  // Gone by upload time: a failure, not "as if uploaded".
  service_.endDelayMs = 0;
  NewFake();
  logs_.clear();
  Fill(1, QString());
  Record();
  const QString recording = reporter_->RecordingPath();
  // Removes the file between its recording and its upload: the slot runs inside the emission,
  // before the reporter goes on. Reason 1 could be sent without a recording, but once one was made
  // its loss must count as a failure.
  QObject::connect(reporter_.get(), &BugReporter::UploadStateChanged, reporter_.get(), [recording](int s) {
    if (s == BugReporter::kDiagnosticsNext) QFile::remove(recording);
  });
  ASSERT_TRUE(SendAndWait());
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "The bug report could not be sent: the recording could not be read.");
  EXPECT_FALSE(Logged("Bug report sent successfully"));
}

TEST_F(BugReporterTest, AutomaticDumpsNeverTakeOverAUserReport) {
  const QString dump = QString::fromStdString((UserFolder() / "auto.bin").string());
  fs::create_directories(UserFolder());
  std::ofstream(dump.toStdString(), std::ios::binary) << "FRMEENDD";

  // Auto-send off (the default).
  reporter_->AutoDumpSavedSlot(dump);
  apptest::Spin(200);
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_TRUE(states_.empty());

  reporter_->ToggleAutoSendReports(true);
  // During a user's recording.
  Fill(0, QString());
  reporter_->RecordButton()->click();
  // Comes while the recording runs. The check after the finish shows that the dump is neither sent
  // at once nor held back until the recording ends.
  reporter_->AutoDumpSavedSlot(dump);
  reporter_->FinishRecordingBug();
  apptest::Spin(200);
  EXPECT_TRUE(fake_->Requests().empty());

  // During a user's upload.
  FakeRoute slow;
  slow.noAnswer = true;
  // Holds the user's report at its second request, so that the next dump arrives in the middle of
  // an upload.
  fake_->SetRoute("/slots/api", slow);
  reporter_->SendButton()->click();
  ASSERT_TRUE(apptest::WaitUntil([&] { return fake_->RequestCount("/slots/api") == 1; }));
  reporter_->AutoDumpSavedSlot(dump);
  apptest::Spin(300);
  // The user's report accounts for two, the report and the API slot; a third would come from the
  // dump.
  EXPECT_EQ(fake_->Requests().size(), 2u);
  EXPECT_EQ(reporter_->GetUploadState(), BugReporter::kApiDataNext);
  reporter_->SendButton()->click();  // cancel
  // A dump that was turned away stays on disk, while a sent one is deleted.
  EXPECT_TRUE(QFile::exists(dump));
}

TEST_F(BugReporterTest, AutoSendIsStoredAndPersisted) {
  EXPECT_FALSE(reporter_->AutoSend());
  reporter_->ToggleAutoSendReports(true);
  EXPECT_TRUE(reporter_->AutoSend());
  // Starts as the opposite of the first expected value, and is true again before the second read.
  // A LoadAttribute that left it untouched would fail both checks.
  bool stored = false;
  LoadAttribute("auto_send_bug_reports", stored);
  EXPECT_TRUE(stored);
  reporter_->ToggleAutoSendReports(false);
  LoadAttribute("auto_send_bug_reports", stored);
  EXPECT_FALSE(stored);
}

// Everything the process writes meanwhile: standard output and error (at
// the descriptors, so the log thread's console lines count too) and Qt's
// messages.
class OutputCapture {
 public:
  OutputCapture() {
    // Flushes what is still buffered, so that earlier output does not land in the capture.
    // GoogleTest allows one capture of each stream at a time, so two of these objects must not
    // overlap.
    std::fflush(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    previous_ = qInstallMessageHandler(&OutputCapture::Handler);
  }
  // Covers a test that leaves early through an ASSERT: the streams and the message handler are put
  // back all the same.
  ~OutputCapture() { Finish(); }
  // What was written, once the capture ended.
  std::string Finish() {
    // The captured text can be fetched once, so later calls, the destructor's included, return the
    // stored copy.
    if (done_) return text_;
    done_ = true;
    qInstallMessageHandler(previous_);
    // Buffered text has to reach the descriptors before the capture is read, or it would be
    // missing from the result.
    std::fflush(nullptr);
    text_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    text_ += Messages().toStdString();
    Messages().clear();
    return text_;
  }

 private:
  // Static because Qt takes a plain function as message handler, which has no object to write to.
  // Finish empties it, so the next capture starts clean.
  static QString& Messages() {
    static QString messages;
    return messages;
  }
  static void Handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    Messages() += text + QLatin1Char('\n');
  }
  QtMessageHandler previous_ = nullptr;
  bool done_ = false;
  std::string text_;
};

// The storage form's secrets reach neither the log, nor the next report's
// "log" part, nor anything else the program writes.
TEST_F(BugReporterTest, TheUploadFormsSecretsAreNeverLogged) {
  // Declared before the first report, so that the output of all three is covered.
  OutputCapture output;
  Fill(0, QStringLiteral("first"));
  Record();
  service_.frames = {TenByteFrame()};
  ASSERT_TRUE(SendAndWait());
  ASSERT_EQ(fake_->Requests().size(), 5u);
  // A failure of the upload itself, with the form sent.
  fake_->SetRoute("/upload", FakeRoute::Answer(403, "denied"));
  Fill(0, QStringLiteral("failing"));
  // The first report emptied the captured frames, so this one has no API data and it is the
  // recording's upload that gets the 403.
  Record();
  ASSERT_TRUE(SendAndWait());
  ASSERT_EQ(Boxes().size(), 1u);
  // Drops the recording kept after the failure, so the last report goes out without one.
  reporter_->ResetBugReporter();
  apptest::RouteBugReportExchange(*fake_);
  Fill(3, QStringLiteral("second"));
  ASSERT_TRUE(SendAndWait());
  // Ends the capture before the checks, so that their own failure messages reach the real output.
  const std::string written = output.Finish();
  QByteArray logPart;  // of the last report
  // Each report overwrites the value, which leaves the last one's log part. It holds the lines of
  // both earlier reports, the refused upload included.
  for (const fixtures::RecordedRequest& r : fake_->Requests())
    if (r.Path() == "/bug_reports") logPart = r.Form().Part("log")->body;
  // This and the next check guard the ones below: the log part does carry log lines and the form
  // did carry the secrets, so their absence is not due to an empty log or an empty form.
  EXPECT_TRUE(logPart.contains("Bug report sent successfully"));
  EXPECT_TRUE(fake_->Requests().at(2).Form().Part("Policy")->body.startsWith("POLICY-")) << "they were sent";
  // Beginnings of the values, so a secret that was cut short behind its prefix is still found.
  for (const QByteArray secret : {"POLICY-", "SIGNATURE-", "ACCESS-"}) {
    EXPECT_FALSE(logPart.contains(secret)) << secret.toStdString();
    for (const auto& [code, line] : logs_) EXPECT_FALSE(line.toUtf8().contains(secret));
    EXPECT_EQ(written.find(secret.toStdString()), std::string::npos) << secret.toStdString();
  }
}

TEST_F(BugReporterTest, AnUnverifiedCertificateIsSaidSo) {
  // NewFake would use the normal server certificate, so its steps are repeated here with the other
  // one.
  fake_ = std::make_unique<FakeWebService>(fixtures::Certificates().Untrusted());
  UseService(*fake_);
  apptest::RouteBugReportExchange(*fake_);
  Make();
  Fill(3, QStringLiteral("d"));
  ASSERT_TRUE(SendAndWait());
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "The bug report could not be sent: the web service's certificate could not be verified.");
  // The TLS handshake comes before any HTTP, so a refused certificate means that no part of the
  // report was sent.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(BugReporterTest, ProgressShowsOnTheBar) {
  // Called directly, so the bar is tested without an upload.
  reporter_->BugUploadProgress(512, 2048);
  EXPECT_EQ(reporter_->ProgressBar()->maximum(), 2048);
  EXPECT_EQ(reporter_->ProgressBar()->value(), 512);
  // Past the bar's int range: scaled, half way still shows half way.
  reporter_->BugUploadProgress(qint64(1) << 40, qint64(1) << 41);
  EXPECT_NEAR(double(reporter_->ProgressBar()->value()) / reporter_->ProgressBar()->maximum(), 0.5, 1e-6);
}

}  // namespace
