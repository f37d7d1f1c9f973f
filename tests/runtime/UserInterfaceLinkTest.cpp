/*
 * Checks the registration of one UserInterfaceLink and the free Notify functions that forward to
 * it. A recording link turns each callback into a line of text, so one comparison covers which
 * callbacks arrived, in which order and with what path. The registration is shared by the whole
 * process, so the test clears it before it begins and again at the end.
 */
#include "runtime/UserInterfaceLink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class RecordingLink : public UserInterfaceLink {
 public:
  void OnCheckForUpdates() override { calls.push_back("CheckForUpdates"); }
  void OnUpdatingFirmware() override { calls.push_back("UpdatingFirmware"); }
  void OnFinishedFirmware() override { calls.push_back("FinishedFirmware"); }
  void OnResumeApp() override { calls.push_back("ResumeApp"); }
  void OnEnterRobustMode() override { calls.push_back("EnterRobustMode"); }
  void OnExitRobustMode() override { calls.push_back("ExitRobustMode"); }
  void OnDeviceUnplugged() override { calls.push_back("DeviceUnplugged"); }
  void OnDevicePluggedIn() override { calls.push_back("DevicePluggedIn"); }
  void OnAutoDumpSaved(const std::string& path) override { calls.push_back("AutoDumpSaved " + path); }
  std::vector<std::string> calls;
};

void CallEveryForwarder() {
  NotifyCheckForUpdates();
  NotifyUpdatingFirmware();
  NotifyFinishedFirmware();
  NotifyResumeApp();
  NotifyEnterRobustMode();
  NotifyExitRobustMode();
  NotifyDeviceUnplugged();
  NotifyDevicePluggedIn();
  NotifyAutoDumpSaved("/tmp/x-123456.bin");
}

TEST(UserInterfaceLinkTest, ForwardersReachOnlyTheRegisteredLink) {
  ClearUserInterfaceLink();
  CallEveryForwarder();  // nothing registered: nothing happens

  RecordingLink first, second;
  ASSERT_TRUE(RegisterUserInterfaceLink(&first));
  // Registering the same link again succeeds, while a different one is refused and leaves the
  // first in place.
  EXPECT_TRUE(RegisterUserInterfaceLink(&first));
  EXPECT_FALSE(RegisterUserInterfaceLink(&second));
  EXPECT_EQ(RegisteredUserInterfaceLink(), &first);

  CallEveryForwarder();
  const std::vector<std::string> expected = {
      "CheckForUpdates", "UpdatingFirmware", "FinishedFirmware", "ResumeApp",       "EnterRobustMode",
      "ExitRobustMode",  "DeviceUnplugged",  "DevicePluggedIn",  "AutoDumpSaved /tmp/x-123456.bin"};
  // Compares the whole list, so a forwarder that calls the wrong callback, or calls one twice,
  // fails here.
  EXPECT_EQ(first.calls, expected);
  EXPECT_TRUE(second.calls.empty());

  ClearUserInterfaceLink();
  EXPECT_EQ(RegisteredUserInterfaceLink(), nullptr);
  CallEveryForwarder();
  // The count stays at nine: a cleared link gets no further calls.
  EXPECT_EQ(first.calls.size(), expected.size());

  ASSERT_TRUE(RegisterUserInterfaceLink(&second));
  NotifyResumeApp();
  EXPECT_EQ(second.calls, std::vector<std::string>{"ResumeApp"});
  // The link lives on this test's stack, so it must be unregistered before it goes out of scope.
  ClearUserInterfaceLink();
}

}  // namespace
