// The viewer's keys: action keys call a function, state keys step an int
// through a fixed number of states. Every binding adds one help line, in
// registration order. Main thread only; the state variables may be read by
// other threads (they are atomics).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct KeyAction {
  unsigned char key = 0;
  std::function<void()> callback;  // may be empty
};

struct KeyBinding {
  int count = 1;
  unsigned char key = 0;
  std::atomic<int>* state = nullptr;
  std::function<void(int)> callback;  // may be empty
};

class KeyTable {
 public:
  void registerKeyAction(bool special, const std::string& text, unsigned char key,
                         std::function<void()> callback);
  void registerKeyState(unsigned char key, std::function<void(int)> callback, std::atomic<int>& state,
                        const std::string& text, int initial, int count);
  // Calls the first action bound to the key, else steps the first state
  // binding; false when nothing matches.
  bool normalKeyDispatch(unsigned char key);
  bool specialKeyDispatch(int key);

  const std::vector<std::string>& helpLines() const { return help_; }
  void clear();

 private:
  bool dispatch(std::vector<KeyAction>& actions, std::vector<KeyBinding>& states, int key);

  std::vector<KeyAction> normalActions_, specialActions_;
  std::vector<KeyBinding> normalStates_, specialStates_;
  std::vector<std::string> help_;
};

// The name of a key in the help lines.
std::string keyName(int key, bool special);

// The state keys' variables, read by the display, the idle step and the
// capture thread.
struct KeyStates {
  std::atomic<int> grid{1};           // g
  std::atomic<int> viewMode{0};       // v
  std::atomic<int> flipZ{0};          // z
  std::atomic<int> help{0};           // h
  std::atomic<int> trackingInfo{0};   // l
  std::atomic<int> pell{0};           // j
  std::atomic<int> interpolation{0};  // i
  std::atomic<int> autoCamera{1};     // a
  std::atomic<int> trackingMode{0};   // t
  std::atomic<int> fancyTrails{0};    // y
  std::atomic<int> handInfo{0};       // n
  std::atomic<int> pause{0};          // p
  std::atomic<int> screens{0};        // b
  std::atomic<int> desktop{0};        // d
};

// The special key codes freeglut passes.
enum SpecialKey { kKeyLeft = 100, kKeyUp = 101, kKeyRight = 102, kKeyDown = 103 };

// What the action keys do; each may be empty.
struct KeyHandlers {
  std::function<void()> quit, centreView, toggleFullscreen, zoomIn, zoomOut, rotateLeft, rotateRight;
  std::function<void(int)> viewMode;  // called with the new state of "v"
};

// Registers every binding of the viewer in help order (21 lines).
void registerKeyBindings(KeyTable& table, KeyStates& states, const KeyHandlers& handlers);
