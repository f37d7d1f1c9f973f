// A fake USB back end for the camera pair: cameras with a configuration
// descriptor, a probe control, a log of control transfers and an
// isochronous ring fed from a frame generator; plus helpers that build
// descriptors, split payloads into isochronous packets and encode JPEG.
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/device/UvcDescriptors.h"
#include "capture/platform/UsbIso.h"

namespace capture_test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

struct DescriptorOptions {
  int32_t width = 64;
  int32_t height = 32;
  bool compressed = true;
  int32_t packetSize = 1024;  // 1024 or 3072 (three transactions of 1024)
  bool controlInterface = true;
  bool terminal = true;
  bool streamingInterface = true;
};

// A configuration descriptor: a video control interface (terminal id 1,
// processing unit id 2), a streaming interface with one format (index 1) and
// one frame (index 1), and alternate setting 1 with isochronous IN endpoint 0x81.
inline Bytes MakeUvcDescriptor(const DescriptorOptions& o) {
  Bytes b = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
  if (o.controlInterface) {
    b.insert(b.end(), {9, 4, 0, 0, 0, 0x0E, kUvcSubclassControl, 0, 0});
    b.insert(b.end(), {13, 0x24, 1, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 1, 1});
    if (o.terminal) b.insert(b.end(), {18, 0x24, 2, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0});
    b.insert(b.end(), {11, 0x24, 5, 2, 1, 0, 0, 2, 0xFF, 0xFF, 0});
  }
  if (o.streamingInterface) {
    b.insert(b.end(), {9, 4, 1, 0, 0, 0x0E, kUvcSubclassStreaming, 0, 0});
    b.insert(b.end(), {14, 0x24, 1, 1, 0, 0, 0x81, 0, 3, 0, 0, 0, 1, 0});
    if (o.compressed) {
      b.insert(b.end(), {11, 0x24, 6, 1, 1, 0, 1, 0, 0, 0, 0});
    } else {
      b.insert(b.end(), {27, 0x24, 4, 1, 1});
      b.insert(b.end(), 22, 0);
    }
    Bytes frame = {30, 0x24, uint8_t(o.compressed ? 7 : 5), 1, 0};
    Put16(frame, uint16_t(o.width));
    Put16(frame, uint16_t(o.height));
    frame.resize(30, 0);
    b.insert(b.end(), frame.begin(), frame.end());
    b.insert(b.end(), {9, 4, 1, 1, 1, 0x0E, kUvcSubclassStreaming, 0, 0});
    const uint16_t mps = o.packetSize > 1024 ? uint16_t(1024 | (((o.packetSize / 1024) - 1) << 11)) : uint16_t(o.packetSize);
    b.insert(b.end(), {7, 5, 0x81, 0x05});
    Put16(b, mps);
    b.push_back(1);
  }
  b[2] = uint8_t(b.size());
  b[3] = uint8_t(b.size() >> 8);
  return b;
}

// A payload split into packets of at most packetSize bytes, each with a
// 12-byte header carrying the flags and source clock; the last packet has
// the end-of-frame flag.
inline std::vector<Bytes> SplitIntoPackets(const Bytes& payload, int32_t packetSize, uint32_t clock, bool fid) {
  std::vector<Bytes> packets;
  const size_t room = size_t(packetSize - kUvcPacketHeaderLength);
  size_t at = 0;
  do {
    const size_t n = std::min(room, payload.size() - at);
    const bool last = at + n >= payload.size();
    Bytes p(kUvcPacketHeaderLength, 0);
    p[0] = kUvcPacketHeaderLength;
    p[1] = uint8_t(0x80 | (fid ? 1 : 0) | (last ? kUvcEndOfFrame : 0) | 0x08);
    for (int i = 0; i < 4; ++i) p[size_t(6 + i)] = uint8_t(clock >> (8 * i));
    p.insert(p.end(), payload.begin() + long(at), payload.begin() + long(at + n));
    packets.push_back(std::move(p));
    at += n;
  } while (at < payload.size());
  return packets;
}

inline Bytes EncodeJpeg(const Bytes& grey, int width, int height, int quality = 90) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Bytes result;
  if (tjCompress2(handle, grey.data(), width, width, height, TJPF_GRAY, &out, &size, TJSAMP_GRAY, quality, 0) == 0) {
    result.assign(out, out + size);
  }
  tjFree(out);
  tjDestroy(handle);
  return result;
}

inline Bytes DecodeJpeg(const Bytes& jpeg, int width, int height) {
  tjhandle handle = tjInitDecompress();
  Bytes out(size_t(width) * height);
  if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, width, height, TJPF_GRAY, 0) != 0) out.clear();
  tjDestroy(handle);
  return out;
}

// One transfer's worth of packets laid out as the ring delivers them.
struct Transfer {
  Bytes buffer;
  std::vector<IsoPacketResult> results;
};

inline std::vector<Transfer> PackTransfers(const std::vector<Bytes>& packets, int32_t packetSize, int32_t perTransfer = 24) {
  std::vector<Transfer> transfers;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i % size_t(perTransfer) == 0) {
      transfers.push_back({Bytes(size_t(packetSize) * size_t(perTransfer), 0), {}});
    }
    Transfer& t = transfers.back();
    const size_t slot = t.results.size();
    std::memcpy(t.buffer.data() + slot * size_t(packetSize), packets[i].data(), std::min(packets[i].size(), size_t(packetSize)));
    t.results.push_back({0, int32_t(packets[i].size())});
  }
  return transfers;
}

// One fake camera. Frames come from `generator` (payload bytes of the next
// frame; empty: no frame yet), paced at `frameInterval`.
class FakeUsbCamera {
 public:
  struct Control {
    uint8_t type, request;
    uint16_t value, index;
    Bytes data;
  };

  FakeUsbCamera(uint16_t vendor, uint16_t product, Bytes descriptor)
      : vendor(vendor), product(product), descriptor(std::move(descriptor)) {}

  uint16_t vendor, product;
  Bytes descriptor;
  uint32_t probeInterval = 166666;
  std::function<Bytes(int64_t frame)> generator;
  std::chrono::microseconds frameInterval{16667};
  uint32_t clockStep = 7500;
  // Cameras with this set run on one process-wide frame schedule, so their
  // frames end together, as a hardware-synchronised pair's do.
  bool sharedSchedule = false;

  std::vector<Control> Controls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
  }
  // Last SET_CUR value for (selector, unit id) as a little-endian integer; -1 when none.
  int64_t LastSet(uint8_t selector, uint8_t unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
      if (it->request == 1 && (it->value >> 8) == selector && (it->index >> 8) == unit && it->type == 0x21) {
        int64_t v = 0;
        for (size_t i = 0; i < it->data.size(); ++i) v |= int64_t(it->data[i]) << (8 * i);
        return v;
      }
    }
    return -1;
  }
  int64_t FramesSent() const { return framesSent_.load(); }

  // --- UsbIsoDevice side ---
  int32_t ControlTransfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == 0x80 && request == 6) {
      const size_t n = std::min(size_t(length), descriptor.size());
      std::memcpy(data, descriptor.data(), n);
      return int32_t(n);
    }
    if (type == 0xA1 && (value >> 8) == kUvcProbeControl && length == kUvcProbeLength) {
      std::memset(data, 0, length);
      for (int i = 0; i < 4; ++i) data[4 + i] = uint8_t(probeInterval >> (8 * i));
      return length;
    }
    controls_.push_back({type, request, value, index, Bytes(data, data + length)});
    if (type == 0xA1) std::memset(data, 0, length);
    return length;
  }
  int32_t SetupIso(int32_t slots, int32_t packets, int32_t packetSize, const std::vector<uint8_t*>& buffers) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.assign(size_t(slots), false);
    packets_ = packets;
    packetSize_ = packetSize;
    buffers_ = buffers;
    cancelled_ = false;
    static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    start_ = sharedSchedule ? epoch : std::chrono::steady_clock::now();
    return 0;
  }
  IsoSubmit SubmitIso(int32_t slot, int32_t& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
      error = -4;
      return IsoSubmit::kCancelled;
    }
    if (slot >= 0 && slot < int32_t(slots_.size())) slots_[size_t(slot)] = true;
    return IsoSubmit::kPending;
  }
  IsoWait WaitIso(int32_t slot, int32_t timeoutMs, std::vector<IsoPacketResult>& results, int32_t&) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_) return IsoWait::kCancelled;
    if (slot < 0 || slot >= int32_t(slots_.size()) || !slots_[size_t(slot)]) return IsoWait::kIdle;
    // Packets of the next frame, once it is due.
    if (queue_.empty()) {
      const auto due = start_ + frameInterval * (frame_ + 1);
      if (!changed_.wait_until(lock, std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)),
                               [&] { return cancelled_; }) &&
          std::chrono::steady_clock::now() < due) {
        return IsoWait::kTimeout;
      }
      if (cancelled_) return IsoWait::kCancelled;
      // Like a real camera, frames nobody read in time are lost while the
      // camera's clock runs on: the newest due frame is the one sent.
      const int64_t newest = (std::chrono::steady_clock::now() - start_) / frameInterval - 1;
      if (newest > frame_) frame_ = newest;
      const uint32_t clock = 1000u + clockStep * uint32_t(frame_);
      Bytes payload = generator ? generator(frame_) : Bytes{};
      if (payload.empty()) return IsoWait::kTimeout;
      for (Bytes& p : SplitIntoPackets(payload, packetSize_, clock, (frame_ & 1) != 0)) queue_.push_back(std::move(p));
      ++frame_;
      ++framesSent_;
    }
    slots_[size_t(slot)] = false;
    results.assign(size_t(packets_), IsoPacketResult{0, 0});
    for (int32_t i = 0; i < packets_ && !queue_.empty(); ++i) {
      const Bytes& p = queue_.front();
      std::memcpy(buffers_[size_t(slot)] + size_t(i) * size_t(packetSize_), p.data(), p.size());
      results[size_t(i)].length = int32_t(p.size());
      queue_.pop_front();
    }
    return IsoWait::kDone;
  }
  void CancelIso() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Control> controls_;
  std::vector<bool> slots_;
  int32_t packets_ = 0;
  int32_t packetSize_ = 0;
  std::vector<uint8_t*> buffers_;
  bool cancelled_ = false;
  std::deque<Bytes> queue_;
  int64_t frame_ = 0;
  std::atomic<int64_t> framesSent_{0};
  std::chrono::steady_clock::time_point start_;
};

class FakeUsbDevice : public UsbIsoDevice {
 public:
  explicit FakeUsbDevice(std::shared_ptr<FakeUsbCamera> camera) : camera_(std::move(camera)) {}
  int32_t ControlTransfer(uint8_t t, uint8_t r, uint16_t v, uint16_t i, uint8_t* d, uint16_t n) override {
    return camera_->ControlTransfer(t, r, v, i, d, n);
  }
  int32_t ClaimInterface(int32_t) override { return 0; }
  int32_t SetAltSetting(int32_t, int32_t) override { return 0; }
  int32_t SetupIso(uint8_t, int32_t slots, int32_t packets, int32_t size, const std::vector<uint8_t*>& b) override {
    return camera_->SetupIso(slots, packets, size, b);
  }
  IsoSubmit SubmitIso(int32_t slot, int32_t& error) override { return camera_->SubmitIso(slot, error); }
  IsoWait WaitIso(int32_t slot, int32_t ms, std::vector<IsoPacketResult>& r, int32_t& e) override {
    return camera_->WaitIso(slot, ms, r, e);
  }
  void CancelIso() override { camera_->CancelIso(); }
  int32_t FreeIso() override { return 0; }

 private:
  std::shared_ptr<FakeUsbCamera> camera_;
};

// Installed as the process-wide back end for its lifetime.
class FakeUsbBackend : public UsbIsoBackend {
 public:
  FakeUsbBackend() { SetUsbIsoBackend(this); }
  ~FakeUsbBackend() override { SetUsbIsoBackend(nullptr); }
  std::vector<std::shared_ptr<FakeUsbCamera>> cameras;
  bool listFails = false;

  bool ListDevices(std::vector<UsbDeviceEntry>& out, int32_t& error) override {
    out.clear();
    if (listFails) {
      error = 5;
      return false;
    }
    for (size_t i = 0; i < cameras.size(); ++i) out.push_back({cameras[i]->vendor, cameras[i]->product, int32_t(i)});
    return true;
  }
  std::unique_ptr<UsbIsoDevice> Open(const UsbDeviceEntry& entry, int32_t&) override {
    return std::make_unique<FakeUsbDevice>(cameras[size_t(entry.index)]);
  }
};

}  // namespace capture_test
