// Asks a window to close as a window manager does: a WM_DELETE_WINDOW
// message on the display named by DISPLAY. Kept apart from the tests that
// include Eigen, whose names clash with Xlib's macros.
#pragma once

bool SendCloseRequest(unsigned long window);
