// Keeping the display awake while hands are seen. Linux desktops offer no
// per-process request that the service could make without a session bus, so
// the request does nothing here; it is the one place to add one.
#pragma once

// Asks the desktop to keep the display on for a while (any thread).
inline void KeepDisplayOn() {}
