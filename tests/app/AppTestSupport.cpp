/*
 * Sets up and clears away the surroundings that the tray program's tests run in. A global test
 * environment fills the folder paths and makes the application before the first test, so the
 * folder functions, and the helpers built on them, have nothing useful to give until it has run.
 * The fixture then puts user folder, configuration, simulated device and links into a known state
 * for each test, and takes its window down before it stops logging and destroys the camera.
 * Waiting means running the GUI thread's events, not just sleeping.
 */
#include "tests/app/AppTestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSharedMemory>
#include <cstdlib>
#include <sstream>

#include "app/AppTexts.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "tools/scenegen/SceneWriter.h"

namespace apptest {

namespace {

fs::path g_home;
fs::path g_work;
std::unique_ptr<QApplication> g_application;

// The GUI application and the temporary folders, for the whole program.
class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the folder's name over the X's, so this is a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/vornapp-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    g_home = made;
    g_work = g_home / "work";
    fs::create_directories(g_work);
    fs::create_directories(g_home / ".local/share");
    fs::create_directories(g_home / "run");
    chmod((g_home / "run").c_str(), 0700);
    setenv("HOME", g_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_home / "run").c_str(), 1);
    setenv("VORN_SIMULATED_DEVICE", "1", 1);
    // Shared-memory keys are files in the temporary folder: a folder of our
    // own keeps the test programs that CTest runs at once apart.
    fs::create_directories(g_home / "tmp");
    setenv("TMPDIR", (g_home / "tmp").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::current_path(g_work);
    WriteWorkConfig("");
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this method. It also picks its platform from the environment as it is built,
    // so the variables above come first.
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    g_application = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    // The application ends here and not with the other globals after main, while its home folder
    // still exists.
    g_application.reset();
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(g_home, ec);
  }
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new AppEnvironment);

scenegen::Scene& HandScene() {
  static scenegen::Scene scene = [] {
    scenegen::Scene s;
    scenegen::MakeScene("hand", scenegen::SceneOptions(), s);
    return s;
  }();
  return scene;
}

}  // namespace

const fs::path& Home() { return g_home; }
const fs::path& WorkFolder() { return g_work; }
fs::path UserFolder() { return g_home / ".local/share/Vornex"; }

void WriteWorkConfig(const std::string& members) {
  std::ofstream out(g_work / "config.json", std::ios::trunc);
  // The members are spliced into the inner object, so they are a comma-separated list without
  // braces. An empty string adds neither text nor comma.
  out << "{\"configuration\": {\"websockets_enabled\": false";
  // Unless a test names its own, web requests go to a closed loopback port:
  // they fail at once and never leave the machine.
  if (members.find("\"web_service_url\"") == std::string::npos)
    out << ", \"web_service_url\": \"http://127.0.0.1:9/\"";
  out << (members.empty() ? "" : ", ") << members << "}}\n";
}

void RemoveStaleScreenSegments(const fs::path& temporaryFolder) {
  const bool hadOwn = qEnvironmentVariableIsSet("TMPDIR");
  const QByteArray ownTemporaryFolder = qgetenv("TMPDIR");
  if (!temporaryFolder.empty()) qputenv("TMPDIR", QByteArray::fromStdString(temporaryFolder.string()));
  // The native key depends on the temporary folder's path, so TMPDIR is switched before these
  // objects are built and put back only after the loop.
  for (const char* key : {apptext::kScreenIndexKey, apptext::kScreenModeKey}) {
    // Detaching the last attachment destroys the segment.
    QSharedMemory stale(QString::fromLatin1(key));
    if (stale.attach()) stale.detach();
  }
  if (temporaryFolder.empty()) return;
  if (hadOwn) {
    qputenv("TMPDIR", ownTemporaryFolder);
  } else {
    qunsetenv("TMPDIR");
  }
}

UnwritableFolder::UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, ec);
  const fs::path probe = folder_ / ".writable-probe";
  const auto writable = [&probe] {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  };
  // What counts is whether a file can really be made, so a probe decides and not the user id. The
  // flag is tried only when the permissions did not hold, and a second probe sets ok_, since a
  // file system can refuse the flag.
  if (writable()) immutable_ = SetImmutable(true);
  ok_ = !writable();
}

UnwritableFolder::~UnwritableFolder() {
  // Linux refuses permission changes on an immutable folder, so the flag goes first.
  if (immutable_) SetImmutable(false);
  std::error_code ec;
  fs::permissions(folder_, fs::perms::owner_all, ec);
}

bool UnwritableFolder::SetImmutable(bool on) {
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Starts from the flags just read, so that only the immutable bit changes and the folder's
    // others stay.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock: if it already holds, the call returns true without
  // handling an event, even with a timeout of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void Pump(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

std::string HandSceneCalibrationFile() {
  const fs::path path = Home() / "hand-scene-calib.bin";
  scenegen::SceneFrameSource source(HandScene());
  std::string error;
  if (!scenegen::WriteCalibrationFile(source.Renderer().Rig(), path.string(), error)) return {};
  return ReadFile(path);
}

void SetUpSimulatedDevice(bool withCalibration) {
  auto source = std::make_unique<scenegen::SceneFrameSource>(HandScene());
  SimulatedDeviceSettings settings = scenegen::SimulatedDeviceSettingsFor(source->Renderer().Rig());
  if (!withCalibration) settings.calibration = {};
  settings.framePeriodMs = 33;
  GetSimulatedDevice().Reset(settings);
  // The source is moved away last, because the settings above are computed from its rig.
  GetSimulatedDevice().SetFrameSource(std::move(source));
}

void AppWindowTest::SetUp() {
  std::error_code ec;
  fs::remove_all(UserFolder(), ec);
  WriteWorkConfig("");
  SetUpSimulatedDevice(true);
  ResetDeviceCalibrationCache();
  MainWindow::SetAnimationPhase(0.0);
  // The launcher keeps a pointer to started_, so TearDown replaces it before the fixture and its
  // vector go.
  SetProgramLauncher(std::make_unique<FakeLauncher>(&started_));
  RegisterConfigDefaults();
  LinkInit();
  RegisterServiceLinks(0, 0, 0);
  StartLogging();
}

void AppWindowTest::TearDown() {
  DestroyWindow();
  SetProgramLauncher(nullptr);
  StopLogging();
  DestroyCamera();
  ResetDeviceCalibrationCache();
}

void AppWindowTest::MakeWindow(std::unique_ptr<RedirectStream> startupOutput) {
  window_ = std::make_unique<MainWindow>(std::move(startupOutput));
  QObject::connect(window_.get(), &MainWindow::SendRequest, [this](int type) { requests_.push_back(type); });
  QObject::connect(
      window_.get(), &MainWindow::BalloonShown,
      [this](const QString& title, const QString& text) { balloons_.emplace_back(title, text); });
}

void AppWindowTest::MakeRunningWindow() {
  MakeWindow();
  bool started = false;
  QObject::connect(window_.get(), &MainWindow::PipelineStarted, [&started](bool ok) { started = ok; });
  ASSERT_TRUE(PumpUntil([&] { return started && window_->TrayIcon()->toolTip() == "Vorn device"; }, 30000ms))
      << window_->TrayIcon()->toolTip().toStdString();
  Pump(50ms);  // the slots of the start run first
}

void AppWindowTest::DestroyWindow() {
  if (!window_) return;
  // A start-up thread waiting for an unplugged device needs it back.
  if (!GetSimulatedDevice().Present()) GetSimulatedDevice().Plug();
  // Unless the window is already exiting, start-up gets up to 10 seconds to produce its
  // controller. The result is not checked: the window is destroyed either way.
  if (!window_->Exiting()) PumpUntil([this] { return window_->GetController() != nullptr; }, 10000ms);
  window_.reset();
  QCoreApplication::processEvents();
}

}  // namespace apptest
