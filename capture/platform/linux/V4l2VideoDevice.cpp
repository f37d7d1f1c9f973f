/*
 * Finds USB cameras through sysfs and drives one through V4L2 ioctls on a single file descriptor.
 * OpenV4l2VideoDevice picks a node from the FindV4l2Nodes list and hands its descriptor to a
 * V4l2Device, which owns it until destruction. StartStreaming maps and queues the driver's
 * buffers, then StreamLoop on its own thread takes each filled buffer, calls the frame callback
 * and queues the buffer again. StopStreaming must join that thread before the buffers are
 * unmapped. Presence events don't use the descriptor: they come from scanning sysfs again and
 * comparing with the last known state.
 */
#include "capture/platform/linux/V4l2VideoDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  // A signal can interrupt the call with EINTR before it has done its work, so it is simply
  // repeated; other errors reach the caller with errno intact.
  do {
    r = ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

uint32_t ControlId(VideoProperty property) {
  switch (property) {
    case VideoProperty::Brightness: return V4L2_CID_BRIGHTNESS;
    case VideoProperty::Contrast: return V4L2_CID_CONTRAST;
    case VideoProperty::Saturation: return V4L2_CID_SATURATION;
    case VideoProperty::Sharpness: return V4L2_CID_SHARPNESS;
    case VideoProperty::Gamma: return V4L2_CID_GAMMA;
    case VideoProperty::WhiteBalance: return V4L2_CID_WHITE_BALANCE_TEMPERATURE;
    case VideoProperty::Gain: return V4L2_CID_GAIN;
    case VideoProperty::Exposure: return V4L2_CID_EXPOSURE_ABSOLUTE;
    case VideoProperty::Focus: return V4L2_CID_FOCUS_ABSOLUTE;
  }
  return 0;
}

// True while a capture node with this path text is present.
bool NodePresent(const std::string& matchText) {
  for (const V4l2Node& node : FindV4l2Nodes()) {
    if (node.path.find(matchText) != std::string::npos) return true;
  }
  return false;
}

// Presence of the device in sysfs, polled.
class V4l2Events : public VideoDeviceEvents {
 public:
  explicit V4l2Events(std::string matchText) : matchText_(std::move(matchText)) {}
  bool Wait(int timeoutMs, VideoDeviceEvent& event) override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The state is checked before the deadline, so a timeout of 0 still makes one check. With 60
    // ms and no change the checks fall at about 0, 25, 50 and 60 ms, as the last sleep is cut to
    // the time left.
    for (;;) {
      const bool present = NodePresent(matchText_);
      if (present != present_) {
        present_ = present;
        event = {kDeviceLostEvent, present ? 1 : 0};
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(25)));
    }
  }

 private:
  const std::string matchText_;
  // Starts as true because the device has just been opened from its node; the first event can
  // therefore be a loss, never an arrival.
  bool present_ = true;
};

class V4l2Device : public VideoDevice {
 public:
  // Takes ownership of fd. The results of the three control writes are ignored, so a camera that
  // lacks one of them still opens.
  V4l2Device(int fd, std::string path, std::string matchText)
      : fd_(fd), path_(std::move(path)), events_(std::make_shared<V4l2Events>(std::move(matchText))) {
    // Automatic modes off, so the manual properties take effect.
    SetControl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
    SetControl(V4L2_CID_FOCUS_AUTO, 0);
    SetControl(V4L2_CID_AUTO_WHITE_BALANCE, 0);
  }
  ~V4l2Device() override {
    // The stream thread and the buffer release still use fd_, so streaming ends before the
    // descriptor is closed.
    StopStreaming();
    close(fd_);
  }

  std::string Path() const override { return path_; }

  bool SetFormat(int32_t width, int32_t height) override {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = uint32_t(width);
    format.fmt.pix.height = uint32_t(height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (Ioctl(fd_, VIDIOC_S_FMT, &format) != 0) return false;
    // VIDIOC_S_FMT may succeed with a format the driver chose instead, for example 640x480 for a
    // request of 650x480, so the values it wrote back must match exactly.
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV || format.fmt.pix.width != uint32_t(width) ||
        format.fmt.pix.height != uint32_t(height)) {
      return false;
    }
    frameBytes_ = std::size_t(width) * height * 2;
    return true;
  }

  bool StartStreaming(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (thread_.joinable()) return true;
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) return false;
    // The driver may grant more or fewer than 4 buffers; request.count now holds the real number.
    // Each is queued before VIDIOC_STREAMON so that the driver has somewhere to write.
    for (uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (Ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) return ReleaseBuffers();
      void* p = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      if (p == MAP_FAILED) return ReleaseBuffers();
      buffers_.push_back({p, buffer.length});
      if (Ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) return ReleaseBuffers();
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd_, VIDIOC_STREAMON, &type) != 0) return ReleaseBuffers();
    stop_ = false;
    thread_ = std::thread([this, callback = std::move(callback)] { StreamLoop(callback); });
    return true;
  }

  void StopStreaming() override {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (!thread_.joinable()) return;
    stop_ = true;
    // StreamLoop reads the mapped memory, so it has to finish before the buffers go. The frame
    // callback must not call this method, since the thread would then join itself.
    thread_.join();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ioctl(fd_, VIDIOC_STREAMOFF, &type);
    ReleaseBuffers();
  }

  bool GetRange(VideoProperty property, VideoPropertyRange& range) override {
    v4l2_queryctrl query{};
    query.id = ControlId(property);
    if (Ioctl(fd_, VIDIOC_QUERYCTRL, &query) != 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED)) return false;
    range.minimum = query.minimum;
    range.maximum = query.maximum;
    range.step = query.step;
    range.defaultValue = query.default_value;
    range.manual = !(query.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_INACTIVE));
    return true;
  }

  bool Get(VideoProperty property, int32_t& value) override {
    if ((property == VideoProperty::Saturation || property == VideoProperty::Focus) && !Volatile(property)) {
      return false;  // the driver would answer from its cache
    }
    v4l2_control control{};
    control.id = ControlId(property);
    if (Ioctl(fd_, VIDIOC_G_CTRL, &control) != 0) return false;
    value = control.value;
    return true;
  }

  bool Set(VideoProperty property, int32_t value) override { return SetControl(ControlId(property), value); }

  std::shared_ptr<VideoDeviceEvents> Events() override { return events_; }

 private:
  struct Mapped {
    void* data;
    std::size_t length;
  };

  bool SetControl(uint32_t id, int32_t value) {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return Ioctl(fd_, VIDIOC_S_CTRL, &control) == 0;
  }

  bool Volatile(VideoProperty property) {
    v4l2_queryctrl query{};
    query.id = ControlId(property);
    return Ioctl(fd_, VIDIOC_QUERYCTRL, &query) == 0 && (query.flags & V4L2_CTRL_FLAG_VOLATILE);
  }

  // Returns false in every case so that StartStreaming can undo a partial setup and report failure
  // in one statement. The mappings go first, because a driver may refuse to free buffers that are
  // still mapped.
  bool ReleaseBuffers() {
    for (const Mapped& m : buffers_) munmap(m.data, m.length);
    buffers_.clear();
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    Ioctl(fd_, VIDIOC_REQBUFS, &request);
    return false;
  }

  void StreamLoop(const FrameCallback& callback) {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop notice stop_ even when no frames arrive.
      const int r = poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // device gone
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (Ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
        if (errno == EAGAIN) continue;
        break;
      }
      // A damaged frame is not delivered, but its buffer still goes back to the driver below;
      // otherwise the queue would run dry.
      if (buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
        const std::size_t length = std::min<std::size_t>(buffer.bytesused, buffers_[buffer.index].length);
        const double seconds = double(buffer.timestamp.tv_sec) + double(buffer.timestamp.tv_usec) * 1e-6;
        // The pointer is valid only during the callback, as the driver may overwrite the buffer
        // once it is queued again.
        callback(static_cast<const uint8_t*>(buffers_[buffer.index].data), length, seconds);
      }
      if (Ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) break;
    }
  }

  const int fd_;
  const std::string path_;
  std::shared_ptr<V4l2Events> events_;
  std::size_t frameBytes_ = 0;
  std::mutex streamMutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Mapped> buffers_;
};

}  // namespace

std::vector<V4l2Node> FindV4l2Nodes(const std::string& sysfsRoot) {
  std::vector<V4l2Node> nodes;
  std::error_code ec;
  if (!fs::is_directory(sysfsRoot, ec)) return nodes;
  for (const auto& entry : fs::directory_iterator(sysfsRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) != 0) continue;
    // The node's device is a USB interface; its parent is the USB device.
    const fs::path usbDevice = fs::canonical(entry.path() / "device", ec).parent_path();
    if (ec) continue;
    const std::string vendor = ReadLine(usbDevice / "idVendor");
    const std::string product = ReadLine(usbDevice / "idProduct");
    if (vendor.size() != 4 || product.size() != 4) continue;
    nodes.push_back({"/dev/" + name, "v4l2#/dev/" + name + "#vid_" + vendor + "&pid_" + product});
  }
  // The order is by text, so /dev/video10 comes before /dev/video2; this decides which match is
  // last in OpenV4l2VideoDevice.
  std::sort(nodes.begin(), nodes.end(), [](const V4l2Node& a, const V4l2Node& b) { return a.path < b.path; });
  return nodes;
}

std::unique_ptr<VideoDevice> OpenV4l2VideoDevice(const std::string& matchText) {
  std::unique_ptr<VideoDevice> found;
  for (const V4l2Node& node : FindV4l2Nodes()) {
    if (node.path.find(matchText) == std::string::npos) continue;
    const int fd = open(node.devicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability caps{};
    // capabilities describes the whole device, device_caps this node alone, so the latter is used
    // when the driver fills it in. This passes over, say, a metadata node of the same camera.
    const uint32_t wanted = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    if (Ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0 ||
        ((caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities) & wanted) != wanted) {
      close(fd);
      continue;
    }
    // Replacing found destroys an earlier match, which closes its descriptor.
    found = std::make_unique<V4l2Device>(fd, node.path, matchText);  // the last match wins
  }
  return found;
}
