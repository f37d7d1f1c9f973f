// The V4L2 back end of the video-device layer: devices are the video
// capture nodes under /sys/class/video4linux whose USB device carries the
// wanted vendor and product id; properties are V4L2's standard controls;
// frames come from memory-mapped buffers read on a streaming thread;
// unplugging and plugging in are seen as the node's USB device leaving and
// returning in sysfs.
//
// The register channel reads the data port (Saturation) and the firmware
// upload reads Focus back; the UVC driver caches control values unless the
// device marks a control as auto-update, which V4L2 reports as a volatile
// control. Reads of those two properties therefore fail when the device
// does not mark them so, rather than returning a cached value.
#pragma once

#include <memory>
#include <string>

#include "capture/platform/VideoDevice.h"

// One capture node found in sysfs.
struct V4l2Node {
  std::string devicePath;  // "/dev/videoN"
  std::string path;        // "v4l2#/dev/videoN#vid_xxxx&pid_yyyy"
};

// The capture nodes of USB video devices, in name order.
std::vector<V4l2Node> FindV4l2Nodes(const std::string& sysfsRoot = "/sys/class/video4linux");

// Opens the last node whose path contains `matchText`; null when none is
// present or it cannot be opened for capture.
std::unique_ptr<VideoDevice> OpenV4l2VideoDevice(const std::string& matchText);
