/*
 * Each device is driven by vendor control transfers. LibusbBootLoader takes a new libusb list for
 * each count or open, and Open hands the caller a LibusbDevice that owns its handle. DownloadToRam
 * sends a firmware image section by section and then starts it; DownloadToFlash erases the sectors
 * it needs and then writes the pages. The libusb context ends with the LibusbBootLoader, so opened
 * devices must be destroyed before it.
 */
#include "capture/platform/linux/LibusbBootLoader.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/device/Firmware.h"

namespace {

constexpr uint16_t kBootVendorId = 0x04B4;
constexpr uint16_t kBootLoaderProductId = 0x00F3;
constexpr uint8_t kRequestRam = 0xA0;
constexpr uint8_t kRequestFlashWrite = 0xC2;
constexpr uint8_t kRequestFlashErase = 0xC4;
constexpr unsigned kTimeoutMs = 5000;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kSector = 64 * 1024;
constexpr std::size_t kPage = 256;

// Reads four bytes, lowest first: 01 02 00 00 gives 0x0201, or 513. The caller must keep at + 3
// inside the image.
uint32_t Word(const std::vector<uint8_t>& image, std::size_t at) {
  return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
         uint32_t(image[at + 3]) << 24;
}

class LibusbDevice : public BootLoaderDevice {
 public:
  LibusbDevice(libusb_device_handle* handle, uint16_t productId) : handle_(handle), productId_(productId) {}
  ~LibusbDevice() override { libusb_close(handle_); }

  // Answers from the product id read when the device was opened, so a change of the running
  // program shows only after a new Open.
  bool IsBootLoaderRunning() override { return productId_ == kBootLoaderProductId; }
  int32_t ProductId() override { return productId_; }

  int32_t DownloadToRam(const std::vector<uint8_t>& image) override {
    uint32_t sum = 0;
    std::size_t checksumOffset = 0;
    // The loop below has no bounds checks of its own and relies on this walk having accepted the
    // section layout.
    if (!WalkFirmwareSections(image.data(), image.size(), sum, checksumOffset)) return -1;
    // Sections start at byte 4. Each has an 8-byte header, word count then load address, followed
    // by count x 4 bytes of data.
    std::size_t at = 4;
    for (;;) {
      const uint32_t words = Word(image, at);
      uint32_t address = Word(image, at + 4);
      at += 8;
      if (words == 0) {
        // The empty section's address is the program entry: start it.
        const int r = Control(kRequestRam, uint16_t(address & 0xFFFF), uint16_t(address >> 16), nullptr, 0);
        // The device may drop off the bus or stall the request as the new program takes over, so
        // these two errors count as a successful start.
        return r < 0 && r != LIBUSB_ERROR_NO_DEVICE && r != LIBUSB_ERROR_PIPE ? r : 0;
      }
      std::size_t left = std::size_t(words) * 4;
      while (left > 0) {
        // A section of 2500 words is 10000 bytes and goes out as 4096, 4096 and 1808, the load
        // address moving on by the same amounts.
        const std::size_t n = std::min(left, kChunk);
        const int r = Control(kRequestRam, uint16_t(address & 0xFFFF), uint16_t(address >> 16), &image[at], n);
        if (r != int(n)) return r < 0 ? r : -1;
        at += n;
        address += uint32_t(n);
        left -= n;
      }
    }
  }

  int32_t DownloadToFlash(const std::vector<uint8_t>& image) override {
    std::vector<uint8_t> padded(image);
    // Rounds up to whole 256-byte pages, filled with zeros: 1000 bytes become 1024.
    padded.resize((image.size() + kPage - 1) / kPage * kPage, 0);
    for (std::size_t sector = 0; sector * kSector < padded.size(); ++sector) {
      int r = Control(kRequestFlashErase, 1, uint16_t(sector), nullptr, 0);
      if (r < 0) return r;
      // Poll until the erase is done (status byte 0).
      for (int i = 0; i < 500; ++i) {
        // Starts as busy, so a read that returns no byte is not taken for a finished erase.
        uint8_t status = 1;
        r = libusb_control_transfer(handle_, uint8_t(LIBUSB_ENDPOINT_IN) | uint8_t(LIBUSB_REQUEST_TYPE_VENDOR), kRequestFlashErase, 0,
                                    uint16_t(sector), &status, 1, kTimeoutMs);
        if (r < 0) return r;
        if (status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (std::size_t at = 0; at < padded.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, padded.size() - at);
      // The flash position is passed as a page number: the chunk at byte 4096 starts at page 16.
      const int r = Control(kRequestFlashWrite, 0, uint16_t(at / kPage), &padded[at], n);
      if (r != int(n)) return r < 0 ? r : -1;
    }
    return 0;
  }

 private:
  // Returns the bytes sent or a negative libusb error. The cast is needed because libusb takes a
  // non-const buffer for both directions; an OUT transfer only reads it. Length must fit 16 bits,
  // which kChunk ensures.
  int Control(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, std::size_t length) {
    return libusb_control_transfer(handle_, uint8_t(LIBUSB_ENDPOINT_OUT) | uint8_t(LIBUSB_REQUEST_TYPE_VENDOR), request, value, index,
                                   const_cast<uint8_t*>(data), uint16_t(length), kTimeoutMs);
  }

  libusb_device_handle* handle_;
  const uint16_t productId_;
};

class LibusbBootLoader : public BootLoaderUsb {
 public:
  LibusbBootLoader() { ok_ = libusb_init(&context_) == 0; }
  ~LibusbBootLoader() override {
    if (ok_) libusb_exit(context_);
  }

  int32_t DeviceCount() override { return int32_t(Devices().size()); }

  std::unique_ptr<BootLoaderDevice> Open(int32_t index) override {
    libusb_device** list = nullptr;
    if (!ok_ || libusb_get_device_list(context_, &list) < 0) return nullptr;
    std::unique_ptr<BootLoaderDevice> opened;
    int32_t seen = 0;
    for (libusb_device** d = list; *d; ++d) {
      uint16_t product = 0;
      if (!Matches(*d, product)) continue;
      // The index counts matching devices only, in list order, the same way DeviceCount does.
      if (seen++ != index) continue;
      libusb_device_handle* handle = nullptr;
      if (libusb_open(*d, &handle) == 0) opened = std::make_unique<LibusbDevice>(handle, product);
      break;
    }
    // Drops the list's device references; an opened handle holds its own, so it stays valid.
    libusb_free_device_list(list, 1);
    return opened;
  }

 private:
  static bool Matches(libusb_device* device, uint16_t& product) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    product = descriptor.idProduct;
    return descriptor.idVendor == kBootVendorId &&
           (descriptor.idProduct == kBootLoaderProductId || descriptor.idProduct == kProgrammerProductId);
  }

  std::vector<uint16_t> Devices() {
    std::vector<uint16_t> found;
    libusb_device** list = nullptr;
    if (!ok_ || libusb_get_device_list(context_, &list) < 0) return found;
    for (libusb_device** d = list; *d; ++d) {
      uint16_t product = 0;
      if (Matches(*d, product)) found.push_back(product);
    }
    libusb_free_device_list(list, 1);
    return found;
  }

  libusb_context* context_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<BootLoaderUsb> MakeLibusbBootLoader() { return std::make_unique<LibusbBootLoader>(); }
