// The system's devices: V4L2 video nodes and libusb for the boot loader.
#pragma once

#include <memory>

#include "capture/platform/VideoDevice.h"

std::shared_ptr<DevicePlatform> MakeLinuxDevicePlatform();
