// Whether the X display named by DISPLAY can be opened (kept apart from the
// GL window's file: Xlib's macros clash with ordinary names).
#pragma once

bool CanOpenDisplay();
