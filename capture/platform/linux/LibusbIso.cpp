// The USB access of the camera pair over libusb-1.0: asynchronous
// isochronous transfers whose completion a waiting reader thread drives with
// libusb_handle_events_timeout_completed (safe with several waiting threads).
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <mutex>

#include "capture/platform/UsbIso.h"

namespace {

// Keeps the result of libusb_init so that a failure can be reported by later calls. Get returns
// null after a failed init; callers test for it, since libusb would take null to mean its default
// context.
class LibusbContext {
 public:
  LibusbContext() { status_ = libusb_init(&context_); }
  ~LibusbContext() {
    if (status_ == 0) libusb_exit(context_);
  }
  libusb_context* Get() const { return status_ == 0 ? context_ : nullptr; }
  int Status() const { return status_; }

 private:
  libusb_context* context_ = nullptr;
  int status_ = LIBUSB_ERROR_OTHER;
};

// One context, created on first use and shared by the back end and all its devices. A thread that
// handles events on it may therefore complete transfers that belong to another device or slot.
LibusbContext& Context() {
  static LibusbContext context;
  return context;
}

// State of one transfer in the ring. completed is atomic because the callback sets it on whichever
// thread is handling events; submitted marks a transfer whose result WaitIso has not collected
// yet. The transfer's user_data points at its slot, so a slot must keep its address while the
// transfer exists.
struct IsoSlot {
  libusb_transfer* transfer = nullptr;
  std::atomic<int> completed{1};  // 1 while not in flight
  bool submitted = false;
};

// Runs inside libusb's event handling for finished, failed and cancelled transfers alike. It only
// raises the flag; WaitIso reads the outcome from the transfer afterwards.
void LIBUSB_CALL OnTransfer(libusb_transfer* transfer) {
  static_cast<IsoSlot*>(transfer->user_data)->completed.store(1);
}

class LibusbDevice : public UsbIsoDevice {
 public:
  explicit LibusbDevice(libusb_device_handle* handle) : handle_(handle) {
    // Lets ClaimInterface take an interface from a kernel driver; libusb gives it back on release.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
  }
  // The order matters: transfers must be out of flight before they are freed, and interfaces are
  // released while the handle is still open.
  ~LibusbDevice() override {
    CancelIso();
    FreeIso();
    for (int32_t n : claimed_) libusb_release_interface(handle_, n);
    libusb_close(handle_);
  }

  int32_t ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length) override {
    return libusb_control_transfer(handle_, requestType, request, value, index, data, length, 1000);
  }

  int32_t ClaimInterface(int32_t interfaceNumber) override {
    const int result = libusb_claim_interface(handle_, interfaceNumber);
    if (result == 0) claimed_.push_back(interfaceNumber);
    return result;
  }

  int32_t SetAltSetting(int32_t interfaceNumber, int32_t altSetting) override {
    return libusb_set_interface_alt_setting(handle_, interfaceNumber, altSetting);
  }

  // Replaces any earlier ring, which must have nothing in flight. The caller's buffers are used
  // directly and must outlive the transfers. If an allocation fails midway, the transfers made so
  // far stay in slots_ for FreeIso.
  int32_t SetupIso(uint8_t endpoint, int32_t slots, int32_t packets, int32_t packetSize,
                   const std::vector<uint8_t*>& buffers) override {
    FreeIso();
    if (slots <= 0 || int32_t(buffers.size()) < slots) return LIBUSB_ERROR_INVALID_PARAM;
    // Built at full size and never grown, because the transfers keep pointers to the elements.
    slots_ = std::vector<IsoSlot>(size_t(slots));
    packets_ = packets;
    for (int32_t s = 0; s < slots; ++s) {
      libusb_transfer* t = libusb_alloc_transfer(packets);
      if (t == nullptr) return LIBUSB_ERROR_NO_MEM;
      // The final 0 means no timeout: a transfer stays in flight until it finishes or is
      // cancelled. With 8 packets of 1024 bytes, each slot's buffer must hold 8192.
      libusb_fill_iso_transfer(t, handle_, endpoint, buffers[size_t(s)], packets * packetSize, packets, OnTransfer,
                               &slots_[size_t(s)], 0);
      libusb_set_iso_packet_lengths(t, uint32_t(packetSize));
      slots_[size_t(s)].transfer = t;
    }
    return 0;
  }

  IsoSubmit SubmitIso(int32_t slot, int32_t& error) override {
    // cancelled_ is not cleared again, so after CancelIso this device object accepts no further
    // submits.
    if (cancelled_.load() || slot < 0 || slot >= int32_t(slots_.size())) return IsoSubmit::kCancelled;
    IsoSlot& s = slots_[size_t(slot)];
    if (s.completed.load() == 0) {
      error = LIBUSB_ERROR_BUSY;
      return IsoSubmit::kError;
    }
    // Cleared before the submit, because the callback can run on another thread before
    // libusb_submit_transfer returns; clearing it afterwards could erase that completion. A failed
    // submit brings no callback, so the flag is put back by hand.
    s.completed.store(0);
    const int result = libusb_submit_transfer(s.transfer);
    if (result != 0) {
      s.completed.store(1);
      error = result;
      return result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_INTERRUPTED ? IsoSubmit::kCancelled
                                                                                      : IsoSubmit::kError;
    }
    s.submitted = true;
    return IsoSubmit::kPending;
  }

  // Completion needs a thread to handle libusb events, and the waiting reader does that here. A
  // slot that is out of range, or whose result was already collected, gives kIdle without waiting.
  IsoWait WaitIso(int32_t slot, int32_t timeoutMs, std::vector<IsoPacketResult>& results, int32_t& error) override {
    if (slot < 0 || slot >= int32_t(slots_.size())) return IsoWait::kIdle;
    IsoSlot& s = slots_[size_t(slot)];
    if (!s.submitted) return IsoWait::kIdle;
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    while (s.completed.load() == 0) {
      int done = 0;
      const int result = libusb_handle_events_timeout_completed(Context().Get(), &tv, &done);
      if (result != 0 && result != LIBUSB_ERROR_INTERRUPTED) {
        error = result;
        return IsoWait::kError;
      }
      if (s.completed.load() == 0) return IsoWait::kTimeout;
    }
    s.submitted = false;
    libusb_transfer* t = s.transfer;
    if (t->status == LIBUSB_TRANSFER_CANCELLED) return IsoWait::kCancelled;
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
      error = t->status;
      return t->status == LIBUSB_TRANSFER_NO_DEVICE ? IsoWait::kError : IsoWait::kCancelled;
    }
    // A completed transfer can still contain failed or short packets, so each packet's own status
    // and length are passed on.
    results.resize(size_t(packets_));
    for (int32_t i = 0; i < packets_; ++i) {
      results[size_t(i)].status = t->iso_packet_desc[i].status;
      results[size_t(i)].length = int32_t(t->iso_packet_desc[i].actual_length);
    }
    return IsoWait::kDone;
  }

  void CancelIso() override {
    // Raised before the cancels, so that a reader seeing its transfer end is refused when it
    // submits again.
    cancelled_.store(true);
    for (IsoSlot& s : slots_) {
      if (s.completed.load() == 0) libusb_cancel_transfer(s.transfer);
    }
    // libusb_cancel_transfer only requests the cancel; libusb still uses the transfer and its
    // buffer until the callback has run. Events are handled here in steps of up to 100 ms, so this
    // finishes even when no reader is waiting.
    for (IsoSlot& s : slots_) {
      while (s.completed.load() == 0) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(Context().Get(), &tv, nullptr);
      }
    }
  }

  // Needs every transfer out of flight. A second call finds no slots and does nothing.
  int32_t FreeIso() override {
    for (IsoSlot& s : slots_) {
      if (s.transfer != nullptr) libusb_free_transfer(s.transfer);
      s.transfer = nullptr;
    }
    slots_.clear();
    return 0;
  }

 private:
  libusb_device_handle* handle_;
  std::vector<int32_t> claimed_;
  std::vector<IsoSlot> slots_;
  int32_t packets_ = 0;
  std::atomic<bool> cancelled_{false};
};

class LibusbBackend : public UsbIsoBackend {
 public:
  bool ListDevices(std::vector<UsbDeviceEntry>& out, int32_t& error) override {
    out.clear();
    if (Context().Get() == nullptr) {
      error = Context().Status();
      return false;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(Context().Get(), &list);
    if (count < 0) {
      error = int32_t(count);
      return false;
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      // The index is the position in the full libusb list, so devices skipped above still count.
      out.push_back({d.idVendor, d.idProduct, int32_t(i)});
    }
    libusb_free_device_list(list, 1);
    return true;
  }

  std::unique_ptr<UsbIsoDevice> Open(const UsbDeviceEntry& entry, int32_t& error) override {
    if (Context().Get() == nullptr) {
      error = Context().Status();
      return nullptr;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(Context().Get(), &list);
    if (count < 0) {
      error = int32_t(count);
      return nullptr;
    }
    std::unique_ptr<UsbIsoDevice> device;
    error = LIBUSB_ERROR_NOT_FOUND;
    if (entry.index >= 0 && entry.index < count) {
      libusb_device_descriptor d{};
      libusb_device_handle* handle = nullptr;
      // The list is taken anew and may have shifted since ListDevices, so the ids at that position
      // must still match; otherwise the result stays LIBUSB_ERROR_NOT_FOUND.
      if (libusb_get_device_descriptor(list[entry.index], &d) == 0 && d.idVendor == entry.vendorId &&
          d.idProduct == entry.productId) {
        error = libusb_open(list[entry.index], &handle);
        if (error == 0) device = std::make_unique<LibusbDevice>(handle);
      }
    }
    libusb_free_device_list(list, 1);
    return device;
  }
};

// Guards only the installed pointer, not the use of the back end it points to.
std::mutex backendLock;
UsbIsoBackend* installed = nullptr;

}  // namespace

UsbIsoBackend& GetUsbIsoBackend() {
  static LibusbBackend libusbBackend;
  std::lock_guard<std::mutex> lock(backendLock);
  return installed != nullptr ? *installed : libusbBackend;
}

void SetUsbIsoBackend(UsbIsoBackend* backend) {
  std::lock_guard<std::mutex> lock(backendLock);
  installed = backend;
}
