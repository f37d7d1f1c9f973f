// The hidapi calls the hidraw back end makes, and the sysfs folder where it
// looks up a device's USB parent: gathered here so that tests can run the
// back end over fakes of them.
//
// Threading: as the back end's (see HidBackend.h); the calls are used from
// the threads that use the back end and its connections.
#pragma once

#include <hidapi/hidapi.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/platform/HidBackend.h"

struct HidrawCalls {
  std::function<int()> init;  // 0 when hidapi is ready
  std::function<hid_device_info*(unsigned short vendorId, unsigned short productId)> enumerate;
  std::function<void(hid_device_info*)> freeEnumeration;
  std::function<hid_device*(const char* path)> openPath;
  std::function<int(hid_device*, const unsigned char* data, size_t length)> write;
  std::function<void(hid_device*)> close;
  // The sysfs root: "<sysfs>/class/hidraw/<node>/device" leads to a hidraw
  // node's device.
  std::string sysfs;
};

// hidapi's own functions (hid_init called once for the process) and /sys.
HidrawCalls SystemHidrawCalls();

// The hidraw back end over `calls`.
std::unique_ptr<HidBackend> CreateHidrawBackend(HidrawCalls calls);
