// Entry points of the library for tests and hosts that go past the public
// handles.
#pragma once

#include <functional>
#include <string>

#include "Vorn/Vorn.h"

namespace Vorn {

// How long a request waits for the service's reply, in milliseconds
// (2000 by default); process-wide.
VORN_EXPORT void SetRequestTimeout(int milliseconds);
// The ports of the service that links opened from now on connect to
// (process-wide); 0 and 0 return to "VORN_SERVICE_PORTS" or 6438 and 6439.
VORN_EXPORT void SetServicePorts(int32_t commandPort, int32_t eventPort);
// A frame made from a serialised Frame message; the invalid frame when the
// bytes do not parse.
VORN_EXPORT Frame FrameFromBytes(const std::string& bytes);
// The screens that the settings "screen_calibration0" to "9" of `config`
// give on the current monitors.
VORN_EXPORT ScreenList ScreensFromConfig(const Config& config);
// The session id of the link of `host`; 0 without session.
VORN_EXPORT uint32_t SessionIdOf(const std::string& host);
// Hands the link of `host` the notice that its session was made (true) or
// lost (false), as the thread that made or lost it does.
VORN_EXPORT void NotifySessionOf(const std::string& host, bool connected);
// The threads that wait inside the library, for a listener that another
// thread runs or for a controller's calls to end.
VORN_EXPORT int ListenerCallWaiters();
// Calls `hook` on each thread that is about to call a listener, before it
// waits for the listener's calls on other threads; an empty one removes it.
// For tests that hold a thread at that point.
VORN_EXPORT void SetListenerCallHook(std::function<void(const Listener&)> hook);

}  // namespace Vorn
