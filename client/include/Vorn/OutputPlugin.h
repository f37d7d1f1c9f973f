// The interface between the tray program and its output plug-ins.
//
// An output plug-in is a shared object listed in "plugins.json". It defines
// two plain functions:
//
//   VORN_OUTPUT_PLUGIN_ENTRY Vorn::OutputPlugin* init();
//   VORN_OUTPUT_PLUGIN_ENTRY void destroy(Vorn::OutputPlugin* plugin);
//
// "init" returns a new object derived from Vorn::OutputPlugin (or null), and
// "destroy" deletes it. Both must be defined in the plug-in file itself. The
// plug-in runs in the host's process: what its operations throw is dropped,
// but its crash ends the host.
//
// Including this header also defines in the plug-in an exported constant,
// vorn_output_plugin_interface, which holds the OutputPluginAbiVersion the
// plug-in was built against. The host reads it from the plug-in's file before
// it loads the file: a library without it, or of another version, is refused
// and never loaded, so none of its code runs (its static constructors would
// already make objects of a layout the host does not share). A plug-in whose
// exports are limited (a version script) must export it with "init" and
// "destroy". The header still defines the plain function
// vorn_output_plugin_interface_version() that returns the same version, for
// hosts that ask it.
//
// Threads: "init", "destroy" and onInit run on the host's GUI thread; the
// other operations come on the client library's threads. No two calls ever
// overlap, so a long call delays the others. The active plug-in (the one
// for the foreground application) also receives onActivate, onFrame and
// onDeactivate.
//
// Once "init" has returned, and before any other call, the host fills the
// object's implementation: the peripheral (the host's outputs: virtual HID
// device, overlay windows, foreground window) and the settings handle, whose
// save() writes the plug-in's settings back into "plugins.json". In the
// constructor context() is therefore null and config() empty. The host
// refuses an object without implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Vorn/Export.h"
#include "Vorn/Vorn.h"

#define VORN_OUTPUT_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

namespace Vorn {

// Changes whenever a type of this header changes its layout or operations.
inline constexpr uint32_t OutputPluginAbiVersion = 3;
// Bytes of one output report of the virtual HID device.
inline constexpr size_t OutputReportSize = 65;
// Number of overlay windows and of cursor images.
inline constexpr int OverlayCount = 32;
// Number of output parameters.
inline constexpr int OutputParameterCount = 7;

// The host's outputs. Every operation may be called from any thread; the
// overlay operations take effect soon after they return, on the program's
// GUI thread, in the order they were made (of several moves of one window
// that are still pending, the newest wins). Indices out of range give false.
class VORN_EXPORT OutputContextInterface {
 public:
  virtual ~OutputContextInterface();

  // Size of the whole desktop in pixels (every monitor), whose top-left
  // corner is the origin of the overlay windows' positions.
  virtual void desktopSize(double& width, double& height) const = 0;
  // Output parameter `index` (0 to 6).
  virtual bool outputParameter(int index, double& value) const = 0;
  virtual bool setOutputParameter(int index, double value) = 0;
  // Sends one output report (OutputReportSize bytes, byte 0 the report
  // number) to the virtual HID device; true only when all of it went. Writes
  // are serialised.
  virtual bool writeReport(const uint8_t* report, size_t size) = 0;
  // The foreground window's title and executable file name (UTF-8; the file
  // name is empty when the window's process is unknown). False, leaving both
  // unchanged, when there is no foreground window.
  virtual bool foregroundWindowNames(std::string& title, std::string& fileName) = 0;
  // Resets the display's idle timer once, as input would, and turns on a
  // display that power management switched off.
  virtual void keepDisplayOn() = 0;

  // Overlay window `window` shows cursor image `image`, or nothing for -1.
  // False also when the host has no windows (no compliant HID device).
  // Without a compositor a window shows only the image's pixels of alpha
  // 128 or more, opaque; with one every pixel blends with what lies below.
  virtual bool showImage(int window, int image) = 0;
  // The image a window shows; -1 for none.
  virtual int shownImage(int window) const = 0;
  // Places the window's top-left corner at desktop pixel (x, y).
  virtual bool moveWindow(int window, int x, int y) = 0;
  virtual bool windowPosition(int window, int& x, int& y) const = 0;
  // Pixel size of the display the window is on (the primary display).
  virtual bool displaySize(int window, int& width, int& height) const = 0;
  // Size of a cursor image (0 x 0 when it did not load) and its hot spot,
  // the pixel that marks the pointed-at position.
  virtual bool imageSize(int image, int& width, int& height) const = 0;
  virtual bool imageHotSpot(int image, int& x, int& y) const = 0;
};

// What a peripheral handle shares: the host's context and a field kept 0.
// Aligned to 16 bytes.
struct VORN_EXPORT OutputPeripheralImplementation : Interface::Implementation {
  ~OutputPeripheralImplementation() override;
  alignas(16) OutputContextInterface* context = nullptr;
  uint64_t reserved = 0;
};

// The host's output object, as plug-ins receive it.
class VORN_EXPORT OutputPeripheral : public Interface {
 public:
  explicit OutputPeripheral(const std::shared_ptr<Interface::Implementation>& implementation);
  OutputPeripheral(const OutputPeripheral&) = default;
  OutputPeripheral& operator=(const OutputPeripheral&) = default;
  ~OutputPeripheral() override;

  // The host's context; null for a handle without implementation.
  OutputContextInterface* context() const;
};

// The part of a plug-in object that the host fills: right after the table
// pointer, the peripheral pointer and then the settings handle.
struct VORN_EXPORT OutputPluginImplementation : Interface::Implementation {
  ~OutputPluginImplementation() override;
  // The host's output object; null until the host sets it.
  OutputPeripheral* peripheral = nullptr;
  // The plug-in's settings from "plugins.json"; save() writes them back.
  Config config;
};

// Base of every plug-in object. Each operation receives the controller of
// the listener callback and does nothing by default.
class VORN_EXPORT OutputPlugin : public Interface {
 public:
  explicit OutputPlugin(std::shared_ptr<OutputPluginImplementation> implementation =
                            std::make_shared<OutputPluginImplementation>());
  OutputPlugin(const OutputPlugin&) = delete;
  OutputPlugin& operator=(const OutputPlugin&) = delete;
  ~OutputPlugin() override;

  virtual void onInit(const Controller&) {}
  virtual void onFrame(const Controller&) {}
  virtual void onConnect(const Controller&) {}
  virtual void onDisconnect(const Controller&) {}
  virtual void onActivate(const Controller&) {}
  virtual void onDeactivate(const Controller&) {}

  OutputPluginImplementation* implementation() const;
  // The host's context (null before the host filled the implementation).
  OutputContextInterface* context() const;
  // The plug-in's settings.
  Config config() const;
};

}  // namespace Vorn

// The interface version of the plug-in that includes this header, read by
// the host from the plug-in's file under this name. Emitted in every file
// that includes the header (`used`; weak, so that the copies of several files
// become one), exported whatever the plug-in's default visibility.
extern "C" __attribute__((visibility("default"), weak, used)) const uint32_t vorn_output_plugin_interface =
    Vorn::OutputPluginAbiVersion;

// The same version from a function, which hosts of interface version 3 ask
// after loading a plug-in.
extern "C" __attribute__((visibility("default"), used)) inline uint32_t vorn_output_plugin_interface_version() {
  return Vorn::OutputPluginAbiVersion;
}

// The entry points' types and names, for hosts.
using VornOutputPluginInit = Vorn::OutputPlugin* (*)();
using VornOutputPluginDestroy = void (*)(Vorn::OutputPlugin*);
using VornOutputPluginInterfaceVersion = uint32_t (*)();
inline constexpr const char* VornOutputPluginInterfaceVersionName = "vorn_output_plugin_interface_version";
// The name of the version constant.
inline constexpr const char* VornOutputPluginInterfaceName = "vorn_output_plugin_interface";
