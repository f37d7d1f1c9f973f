// The libusb back end of the boot-loader access: the device's USB
// controller in its boot loader (vendor 0x04B4, product 0x00F3) takes an
// image into RAM through vendor request 0xA0 and starts it; the programmer
// image (product 0x4720) writes the flash through vendor requests 0xC4
// (erase a sector, poll) and 0xC2 (write 256-byte pages).
#pragma once

#include <memory>

#include "capture/platform/BootLoaderUsb.h"

std::unique_ptr<BootLoaderUsb> MakeLibusbBootLoader();
