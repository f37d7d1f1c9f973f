/*
 * Turns key presses into function calls or steps of a state variable. Registration appends a
 * binding to a list and a line to the help text; dispatch then searches the lists for that kind of
 * key, actions before states. The table keeps pointers to the state variables, so these must
 * outlive its bindings. registerKeyBindings supplies the viewer's fixed set and has to run before
 * keys are dispatched.
 */
#include "viewer/KeyBindings.h"

// The two kinds of code overlap, so the flag must be right: 100 is "d" as a normal key and the
// left arrow as a special one. An unlisted special key gets an empty name.
std::string keyName(int key, bool special) {
  if (!special) {
    if (key == 32) return "Space";
    if (key == 27) return "ESC";
    return std::string(1, static_cast<char>(key));
  }
  if (key >= 1 && key <= 12) return "F" + std::to_string(key);
  switch (key) {
    case 100:
      return "Left Arrow";
    case 101:
      return "Up Arrow";
    case 102:
      return "Right Arrow";
    case 103:
      return "Down Arrow";
    case 104:
      return "Page Up";
    case 105:
      return "Page Down";
    case 106:
      return "Home";
    case 107:
      return "End";
    case 108:
      return "Insert";
    default:
      return "";
  }
}

void KeyTable::registerKeyAction(bool special, const std::string& text, unsigned char key,
                                 std::function<void()> callback) {
  help_.push_back(keyName(key, special) + " - " + text);
  (special ? specialActions_ : normalActions_).push_back({key, std::move(callback)});
}

void KeyTable::registerKeyState(unsigned char key, std::function<void(int)> callback, std::atomic<int>& state,
                                const std::string& text, int initial, int count) {
  // Overwrites whatever the variable held, without calling the callback.
  state = initial;
  help_.push_back(keyName(key, false) + " - " + text);
  // A count below 1 becomes 1, because dispatch divides by it.
  normalStates_.push_back({count < 1 ? 1 : count, key, &state, std::move(callback)});
}

// The first match ends the search, so a later binding of the same key is not reached. A match with
// an empty callback still counts as handled.
bool KeyTable::dispatch(std::vector<KeyAction>& actions, std::vector<KeyBinding>& states, int key) {
  for (KeyAction& a : actions) {
    if (a.key != key) continue;
    if (a.callback) a.callback();
    return true;
  }
  for (KeyBinding& b : states) {
    if (b.key != key) continue;
    // With a count of 3 the state goes 0, 1, 2 and back to 0.
    const int next = (b.state->load() + 1) % b.count;
    // Stored before the callback runs, so code called from there already reads the new state.
    b.state->store(next);
    if (b.callback) b.callback(next);
    return true;
  }
  return false;
}

bool KeyTable::normalKeyDispatch(unsigned char key) { return dispatch(normalActions_, normalStates_, key); }

bool KeyTable::specialKeyDispatch(int key) { return dispatch(specialActions_, specialStates_, key); }

// The state variables themselves keep their values.
void KeyTable::clear() {
  normalActions_.clear();
  specialActions_.clear();
  normalStates_.clear();
  specialStates_.clear();
  help_.clear();
}

// Call it on an empty table: a second call without clear would repeat the help lines and set the
// states back to their initial values.
void registerKeyBindings(KeyTable& t, KeyStates& s, const KeyHandlers& h) {
  t.registerKeyAction(false, "Quit visualizer", 27, h.quit);
  t.registerKeyAction(false, "Center view", 'c', h.centreView);
  t.registerKeyAction(false, "Toggle fullscreen", 's', h.toggleFullscreen);
  t.registerKeyAction(false, "Zoom in", '=', h.zoomIn);
  t.registerKeyAction(false, "Zoom out", '-', h.zoomOut);
  // Most state keys have no callback; their variable is simply read where it matters.
  t.registerKeyState('g', nullptr, s.grid, "Toggle grid", 1, 2);
  t.registerKeyState('v', h.viewMode, s.viewMode, "Cycle view mode", 0, 4);
  t.registerKeyState('z', nullptr, s.flipZ, "Toggle flipping z axis", 0, 2);
  t.registerKeyState('h', nullptr, s.help, "Cycle framerate, help info", 0, 3);
  t.registerKeyState('l', nullptr, s.trackingInfo, "Toggle tracking info, processing latency", 0, 2);
  t.registerKeyState('j', nullptr, s.pell, "Toggle Pell mode", 0, 2);
  t.registerKeyState('i', nullptr, s.interpolation, "Toggle trail interpolation", 0, 2);
  t.registerKeyState('a', nullptr, s.autoCamera, "Toggle auto camera in orthographic view", 1, 2);
  t.registerKeyState('t', nullptr, s.trackingMode, "Toggle tracking mode", 0, 2);
  t.registerKeyState('y', nullptr, s.fancyTrails, "Cycle fancy trails", 0, 3);
  t.registerKeyState('n', nullptr, s.handInfo, "Cycle additional hand information", 0, 3);
  t.registerKeyState('p', nullptr, s.pause, "Toggle data pausing", 0, 2);
  t.registerKeyState('b', nullptr, s.screens, "Toggle screen calibration results", 0, 2);
  t.registerKeyState('d', nullptr, s.desktop, "Toggle live desktop drawing for screens", 0, 2);
  t.registerKeyAction(true, "Auto camera rotate left", kKeyLeft, h.rotateLeft);
  t.registerKeyAction(true, "Auto camera rotate right", kKeyRight, h.rotateRight);
}
