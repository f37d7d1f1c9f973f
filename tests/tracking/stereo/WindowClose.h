// Drives the window titled `title` on the display named by DISPLAY as a user
// does. Kept apart from the tests: Xlib's macros clash with ordinary names.
#pragma once

// Asks the window to close, as a window manager does (a WM_DELETE_WINDOW
// message). False when no such window is there.
bool RequestWindowClose(const char* title);

// Presses and releases the key `keysym` (an X KeySym) in the window. False
// when no such window is there.
bool PressWindowKey(const char* title, unsigned long keysym);

// The window titled `title` at or below `window` (an X window id), or 0.
// `display` is an Xlib Display.
unsigned long FindTitledWindow(struct _XDisplay* display, unsigned long window, const char* title);
