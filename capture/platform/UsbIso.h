// The USB access that the USB camera pair needs: the device list, control
// transfers, interfaces and alternate settings, and a ring of isochronous IN
// transfers kept in flight. One Linux back end over libusb-1.0
// (platform/linux/LibusbIso.cpp); tests install a fake with SetUsbIsoBackend.
//
// Threading: the back end's ListDevices and Open may be called from any
// thread. A device is used by its camera's reader thread for the isochronous
// ring and by any thread for control transfers; CancelIso may be called from
// another thread to end the ring.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One entry of the device list.
struct UsbDeviceEntry {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  int32_t index = 0;  // position in the back end's list, for Open
};

// Outcome of one isochronous packet of a finished transfer.
struct IsoPacketResult {
  int32_t status = 0;  // 0 completed
  int32_t length = 0;  // bytes received in the packet's part of the buffer
};

enum class IsoSubmit : int32_t {
  kPending = 0,    // the transfer is in flight
  kCancelled = 1,  // the ring was cancelled or the transfer aborted
  kError = 2,      // any other failure; the error code says which
};

enum class IsoWait : int32_t {
  kDone = 0,       // the transfer finished; its packets are filled in
  kTimeout = 1,    // still in flight after the wait
  kIdle = 2,       // nothing was submitted in that slot
  kCancelled = 3,  // the transfer was cancelled
  kError = 4,      // any other failure
};

class UsbIsoDevice {
 public:
  virtual ~UsbIsoDevice() = default;
  // A control transfer; bytes transferred, or a negative error code.
  virtual int32_t ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                  uint8_t* data, uint16_t length) = 0;
  // Claims an interface (detaching a kernel driver when needed); 0 or an error code.
  virtual int32_t ClaimInterface(int32_t interfaceNumber) = 0;
  // Selects an alternate setting of an interface; 0 or an error code.
  virtual int32_t SetAltSetting(int32_t interfaceNumber, int32_t altSetting) = 0;
  // Prepares `slots` transfers of `packets` packets of `packetSize` bytes on
  // IN endpoint `endpoint`; each reads into the caller's buffer of that slot
  // (packets x packetSize bytes, packet i at offset i x packetSize). 0 or an
  // error code.
  virtual int32_t SetupIso(uint8_t endpoint, int32_t slots, int32_t packets, int32_t packetSize,
                           const std::vector<uint8_t*>& buffers) = 0;
  // Submits the transfer of `slot`.
  virtual IsoSubmit SubmitIso(int32_t slot, int32_t& error) = 0;
  // Waits up to `timeoutMs` for the transfer of `slot`; on kDone fills one
  // result per packet (the `packets` of SetupIso).
  virtual IsoWait WaitIso(int32_t slot, int32_t timeoutMs, std::vector<IsoPacketResult>& results,
                          int32_t& error) = 0;
  // Cancels every transfer in flight and waits until none is; later submits
  // report kCancelled.
  virtual void CancelIso() = 0;
  // Frees the transfers of SetupIso (after CancelIso); 0 or an error code.
  virtual int32_t FreeIso() = 0;
};

class UsbIsoBackend {
 public:
  virtual ~UsbIsoBackend() = default;
  // The attached devices; false with an error code when the list cannot be made.
  virtual bool ListDevices(std::vector<UsbDeviceEntry>& out, int32_t& error) = 0;
  // Opens a listed device; null with an error code on failure.
  virtual std::unique_ptr<UsbIsoDevice> Open(const UsbDeviceEntry& entry, int32_t& error) = 0;
};

// The process-wide back end: the installed one, else the libusb back end.
UsbIsoBackend& GetUsbIsoBackend();
// Installs `backend` (not owned; null restores the libusb back end). Not
// while a camera uses the back end.
void SetUsbIsoBackend(UsbIsoBackend* backend);
