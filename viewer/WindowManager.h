// What the desktop's window manager does for the viewer's window.
#pragma once

// Whether a window manager runs on the display named by DISPLAY and takes
// full-screen requests (it announces _NET_WM_STATE_FULLSCREEN). False without
// one, or when the display cannot be opened.
bool windowManagerTakesFullscreen();
