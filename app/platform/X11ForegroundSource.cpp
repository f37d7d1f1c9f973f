/*
 * Finds the window the user is working in on an X11 display and describes it by title, process id
 * and executable, and can also wake the display and reset the screen saver. The constructor
 * connects once and looks up the atoms that later calls share; if it cannot connect, the object
 * stays usable but query returns false and keepDisplayOn does nothing. Each query asks the window
 * manager's active-window property first and falls back to the input focus. It then reads the
 * window's properties and, for a process on this machine, the link in /proc.
 */
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/platform/ForegroundSource.h"

namespace {

// The 0 creates the atom if it does not exist yet, so XCB_ATOM_NONE here means that the request
// failed.
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// A property's bytes; empty when absent.
std::string PropertyBytes(xcb_get_property_reply_t* reply) {
  if (!reply) return std::string();
  const int length = xcb_get_property_value_length(reply);
  std::string bytes;
  if (length > 0)
    bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<size_t>(length));
  std::free(reply);
  return bytes;
}

// A property's text in UTF-8: STRING properties hold Latin-1.
std::string PropertyText(xcb_get_property_reply_t* reply) {
  // The type is read first because PropertyBytes frees the reply.
  const bool latin1 = reply && reply->type == XCB_ATOM_STRING;
  std::string bytes = PropertyBytes(reply);
  if (!latin1) return bytes;
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // Latin-1 codes equal Unicode code points, so each byte from 0x80 up becomes two UTF-8
      // bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      text += static_cast<char>(0xC0 | byte >> 6);
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero-filled array stays terminated even if
  // the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

class X11ForegroundSource final : public ForegroundSource {
 public:
  X11ForegroundSource() {
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] == '\0') return;
    int screenNumber = 0;
    connection_ = xcb_connect(display, &screenNumber);
    // xcb_connect returns an object even on failure, and that object must be disconnected too.
    // Resetting the pointer to null is what the other methods test for.
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Steps to the screen that the display name selected: for ":0.1" screenNumber is 1, so one
    // step. Running out of screens counts as a failed connection.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    root_ = it.data->root;
    activeWindow_ = InternAtom(connection_, "_NET_ACTIVE_WINDOW");
    netWmName_ = InternAtom(connection_, "_NET_WM_NAME");
    netWmPid_ = InternAtom(connection_, "_NET_WM_PID");
    utf8String_ = InternAtom(connection_, "UTF8_STRING");
    wmState_ = InternAtom(connection_, "WM_STATE");
    // This reply belongs to the connection and must not be freed, unlike the other replies here.
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(connection_, &xcb_dpms_id);
    hasDpms_ = dpms && dpms->present;
    hostName_ = HostName();
  }
  ~X11ForegroundSource() override {
    if (connection_) xcb_disconnect(connection_);
  }

  bool query(ForegroundWindowInfo& info) override {
    if (!connection_ || xcb_connection_has_error(connection_)) return false;
    // Both lookups give XCB_WINDOW_NONE when they find nothing, including a window manager that
    // sets the property to 0 because no window is active.
    xcb_window_t window = ActiveWindow();
    if (window == XCB_WINDOW_NONE) window = FocusTopLevel();
    if (window == XCB_WINDOW_NONE) return false;

    // Every property in one round trip.
    const auto get = [&](xcb_atom_t property, xcb_atom_t type) {
      // The length counts 32-bit units, so up to 4096 bytes of a property are read. A property of
      // another type than the one asked for yields no bytes.
      return xcb_get_property(connection_, 0, window, property, type, 0, 1024);
    };
    const xcb_get_property_cookie_t netName = get(netWmName_, utf8String_);
    const xcb_get_property_cookie_t name = get(XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    const xcb_get_property_cookie_t machine = get(XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY);
    const xcb_get_property_cookie_t pid = get(netWmPid_, XCB_ATOM_CARDINAL);

    // If the window has closed meanwhile, these replies are null and the texts come out empty;
    // query still returns true, with the window id and an empty title.
    std::string title = PropertyBytes(xcb_get_property_reply(connection_, netName, nullptr));
    std::string plainTitle = PropertyText(xcb_get_property_reply(connection_, name, nullptr));
    std::string client = PropertyBytes(xcb_get_property_reply(connection_, machine, nullptr));
    const std::string pidBytes = PropertyBytes(xcb_get_property_reply(connection_, pid, nullptr));
    if (title.empty()) title = plainTitle;
    // Property texts may end in NUL bytes.
    while (!title.empty() && title.back() == '\0') title.pop_back();
    while (!client.empty() && client.back() == '\0') client.pop_back();

    int processId = 0;
    // A process id means something only on the machine the client runs on, so it is used only when
    // the client's machine name equals this host's exactly. Otherwise it stays 0 and no executable
    // is looked up.
    if (pidBytes.size() >= 4 && !hostName_.empty() && client == hostName_) {
      uint32_t value = 0;
      std::memcpy(&value, pidBytes.data(), 4);
      processId = static_cast<int>(value);
    }
    info.window = window;
    info.title = std::move(title);
    info.processId = processId;
    info.imagePath.clear();
    info.fileName.clear();
    if (processId > 0) {
      std::error_code ec;
      // The link cannot be read when the process has ended or belongs to a user we may not
      // inspect; both path fields then stay empty.
      const std::filesystem::path exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(processId) + "/exe", ec);
      if (!ec) {
        info.imagePath = exe.string();
        info.fileName = exe.filename().string();
      }
    }
    return true;
  }

  void keepDisplayOn() override {
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    if (hasDpms_) {
      xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(connection_, xcb_dpms_info(connection_), nullptr);
      // Forced on only when power management is enabled and the display is in a lower power level,
      // so repeated calls on a lit display skip this request.
      if (info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON)
        std::free(xcb_request_check(connection_, xcb_dpms_force_level_checked(connection_, XCB_DPMS_DPMS_MODE_ON)));
      std::free(info);
    }
    // Checked: the reset has been done when this returns.
    std::free(xcb_request_check(connection_, xcb_force_screen_saver_checked(connection_, XCB_SCREEN_SAVER_RESET)));
  }

 private:
  xcb_window_t ActiveWindow() {
    if (activeWindow_ == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    // One 32-bit unit of the root window's property: the window id. A missing property gives fewer
    // than 4 bytes.
    const std::string bytes = PropertyBytes(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (bytes.size() < 4) return XCB_WINDOW_NONE;
    xcb_window_t window = XCB_WINDOW_NONE;
    std::memcpy(&window, bytes.data(), 4);
    return window;
  }

  bool HasWmState(xcb_window_t window) {
    // Zero length fetches no data; the reply's type alone tells whether the property exists.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr);
    const bool has = reply && reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return has;
  }

  // The focused window's application window: the nearest ancestor with
  // WM_STATE, else the child of the root that holds the focus.
  xcb_window_t FocusTopLevel() {
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (!focus) return XCB_WINDOW_NONE;
    xcb_window_t window = focus->focus;
    std::free(focus);
    // These focus values name no application window: no focus, focus that follows the pointer, or
    // the root itself.
    if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_)
      return XCB_WINDOW_NONE;
    // The focus is often on an inner widget, so this climbs towards the root. With root > frame >
    // client (WM_STATE) > entry, focus on the entry yields the client; without WM_STATE anywhere
    // it yields the frame. Each step costs round trips to the server, and the limit of 64 bounds
    // them.
    for (int depth = 0; depth < 64; ++depth) {
      if (HasWmState(window)) return window;
      xcb_query_tree_reply_t* tree =
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
      if (!tree) return XCB_WINDOW_NONE;
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == root_ || parent == XCB_WINDOW_NONE) return window;
      window = parent;
    }
    return window;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t activeWindow_ = XCB_ATOM_NONE;
  xcb_atom_t netWmName_ = XCB_ATOM_NONE;
  xcb_atom_t netWmPid_ = XCB_ATOM_NONE;
  xcb_atom_t utf8String_ = XCB_ATOM_NONE;
  xcb_atom_t wmState_ = XCB_ATOM_NONE;
  bool hasDpms_ = false;
  std::string hostName_;
};

}  // namespace

std::unique_ptr<ForegroundSource> CreateX11ForegroundSource() {
  return std::make_unique<X11ForegroundSource>();
}
