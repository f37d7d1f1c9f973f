/*
 * Passes calls from tests and hosts on to the library's internals: process-wide settings go to
 * ResourceClient, session calls to the link of the named host and listener hooks to ListenerCalls.
 * Two functions instead build public handles, from a frame's bytes or from settings.
 */
#include "client/Hooks.h"

#include "client/LinkController.h"
#include "client/ListenerCalls.h"

namespace Vorn {

void SetRequestTimeout(int milliseconds) { ResourceClient::setRequestTimeout(milliseconds); }

void SetServicePorts(int32_t commandPort, int32_t eventPort) {
  ResourceClient::setServicePorts(commandPort, eventPort);
}

Frame FrameFromBytes(const std::string& bytes) {
  Message::Frame message;
  if (!ParseMessageFromArray(message, bytes.data(), bytes.size())) return Frame();
  // The frame takes the content by swap, so the local message is empty afterwards.
  return Frame(new FrameImplementation(&message));
}

ScreenList ScreensFromConfig(const Config& config) {
  std::vector<Screen> list;
  for (const ScreenImplementation& s : BuildScreens(config)) list.emplace_back(s);
  return ScreenList(std::move(list));
}

uint32_t SessionIdOf(const std::string& host) { return LinkController::get(host)->sessionId(); }

void NotifySessionOf(const std::string& host, bool connected) { LinkController::get(host)->notifyConnection(connected); }

int ListenerCallWaiters() { return ListenerCalls::get().waiters(); }

void SetListenerCallHook(std::function<void(const Listener&)> hook) { ListenerCalls::get().setHook(std::move(hook)); }

}  // namespace Vorn
