// Asks the window titled `title` on the display named by DISPLAY to close, as
// a window manager does (a WM_DELETE_WINDOW message). False when no such
// window is there. Kept apart from the tests: Xlib's macros clash with
// ordinary names.
#pragma once

bool RequestWindowClose(const char* title);

// The window titled `title` at or below `window` (an X window id), or 0.
// `display` is an Xlib Display.
unsigned long FindTitledWindow(struct _XDisplay* display, unsigned long window, const char* title);
