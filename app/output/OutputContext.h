// The output side of the plug-in host: the desktop size, the virtual HID
// device, 32 cursor images and 32 overlay windows, seven output parameters,
// and the list of applications by which the host picks the active plug-in
// from the foreground window. Plug-ins reach it through
// Vorn::OutputContextInterface.
//
// Threading: construction, setUp, addApplication and destruction run on the
// GUI thread (the program's entry thread), before and after the client
// threads use the context. foregroundApplicationIndex runs on the frame
// thread. The plug-in operations may come from any thread: the state they
// read and change is guarded, and overlay changes are queued to the GUI
// thread without waiting for it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vorn/OutputPlugin.h"
#include "app/output/CursorImage.h"
#include "app/output/VirtualHidDevice.h"
#include "app/platform/ForegroundSource.h"
#include "app/platform/HidBackend.h"
#include "app/platform/OverlayBackend.h"

// What the context runs on.
struct OutputPlatform {
  std::unique_ptr<HidBackend> hid;
  std::unique_ptr<ForegroundSource> foreground;
  std::unique_ptr<OverlayBackend> overlays;
  // The folder of the cursor image files circle_<n>_64.png (n from 1 to 32).
  std::string imageFolder;
};

// The system's: HID devices (or the simulated one, see HidBackend.h), the
// X11 foreground window, Qt overlays, and the images of the installation's
// data folder.
OutputPlatform SystemOutputPlatform();

// The image folder of an installation: "circle_icons_64" in DataDirectory().
std::string DefaultCursorImageFolder();

class OutputContext final : public Vorn::OutputContextInterface {
 public:
  explicit OutputContext(OutputPlatform platform);
  ~OutputContext() override;
  OutputContext(const OutputContext&) = delete;
  OutputContext& operator=(const OutputContext&) = delete;

  // Takes the first compliant HID device; without one writes "No compliant
  // interfaces found" and returns false (no images, no windows). Else loads
  // the 32 cursor images and makes the 32 overlay windows. Once only.
  bool setUp();
  // The seven output parameters' starting values.
  void setDefaults();
  // Appends an application: `title` and `app` are matched as parts of the
  // foreground window's title and executable file name. A title or app that
  // is not valid UTF-8 never matches; the result is then false.
  bool addApplication(const std::string& title, const std::string& app, int index);
  // The index of the first application that matches the foreground window;
  // -1 when none. Without a foreground window the last one seen counts.
  int foregroundApplicationIndex();

  bool isSetUp() const { return setUp_; }
  bool hasDevice() const { return device_ != nullptr; }
  const CursorImage& cursorImage(int image) const { return images_.at(static_cast<size_t>(image)); }

  // Vorn::OutputContextInterface
  void desktopSize(double& width, double& height) const override;
  bool outputParameter(int index, double& value) const override;
  bool setOutputParameter(int index, double value) override;
  bool writeReport(const uint8_t* report, size_t size) override;
  bool foregroundWindowNames(std::string& title, std::string& fileName) override;
  void keepDisplayOn() override;
  bool showImage(int window, int image) override;
  int shownImage(int window) const override;
  bool moveWindow(int window, int x, int y) override;
  bool windowPosition(int window, int& x, int& y) const override;
  bool displaySize(int window, int& width, int& height) const override;
  bool imageSize(int image, int& width, int& height) const override;
  bool imageHotSpot(int image, int& x, int& y) const override;

 private:
  struct ApplicationEntry {
    std::string title;
    std::string fileName;
    int index = 0;
    bool valid = true;  // both texts are UTF-8
  };
  struct WindowState {
    int image = -1;
    int x = 0, y = 0;
    int displayWidth = 0, displayHeight = 0;
  };
  // One queued change of an overlay window.
  struct OverlayChange {
    int window = 0;
    bool isMove = false;
    int image = -1;
    int x = 0, y = 0;
  };
  // What the queued tasks share with the context; they do nothing once the
  // context is gone.
  struct Overlays {
    std::mutex mutex;
    std::vector<OverlayChange> pending;
    bool scheduled = false;
    std::array<std::unique_ptr<OverlaySurface>, Vorn::OverlayCount> windows;
    std::array<std::shared_ptr<const OverlayImage>, Vorn::OverlayCount> images;
  };

  static bool Matches(const ApplicationEntry& entry, const std::string& title, const std::string& fileName);
  void queue(const OverlayChange& change);
  static void apply(const std::shared_ptr<Overlays>& overlays);

  OutputPlatform platform_;
  std::vector<ApplicationEntry> applications_;

  std::mutex foregroundMutex_;  // the record, the caches
  ForegroundWindowInfo foreground_;
  std::string cachedTitle_;
  std::string cachedFileName_;
  int cachedIndex_ = -1;

  bool setUp_ = false;
  std::unique_ptr<VirtualHidDevice> device_;
  std::array<CursorImage, Vorn::OverlayCount> images_;

  mutable std::mutex stateMutex_;  // windows' state, desktop size, parameters
  std::array<WindowState, Vorn::OverlayCount> windows_;
  double desktopWidth_ = 0;
  double desktopHeight_ = 0;
  std::array<double, Vorn::OutputParameterCount> parameters_{};

  std::shared_ptr<Overlays> overlays_;
};
