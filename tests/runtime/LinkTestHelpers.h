// Helpers for tests that open real links.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/LinkTable.h"

namespace linktest {

// A link name no other test of this process uses.
inline std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

// Closes the link when the test ends, so a whole test program fits the table.
class ScopedLink {
 public:
  ScopedLink() = default;
  explicit ScopedLink(LinkHandle h) : handle_(h) {}
  ScopedLink(const std::string& name, LinkType type) : handle_(LinkOpen(name, type)) {}
  ~ScopedLink() {
    if (handle_ && *handle_ >= 0) LinkClose(handle_);
  }
  ScopedLink(const ScopedLink&) = delete;
  ScopedLink& operator=(const ScopedLink&) = delete;
  LinkHandle get() const { return handle_; }
  int slot() const { return handle_ ? *handle_ : -1; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  LinkHandle handle_ = nullptr;
};

// Registers a link under a fresh name; TCP links get a port the system
// chooses when the binding side opens.
inline std::string RegisterFresh(const std::string& stem, LinkTransport transport, LinkPattern pattern) {
  LinkInit();
  const std::string name = UniqueName(stem);
  LinkRegister("", transport, name, pattern, transport == kLinkTransportTcp ? 0 : -1);
  return name;
}

struct Part {
  std::string bytes;
  bool more = false;
};

// Receives one part, polling until it arrives or the time is up. -1 when
// nothing came.
inline int32_t ReceiveWithin(int slot, std::string& out, bool& more, int timeoutMs = 5000, int32_t capacity = 1 << 20) {
  std::vector<char> buffer(static_cast<size_t>(capacity));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int32_t n = LinkReceive(capacity, slot, buffer.data(), false, more);
    if (n >= 0) {
      out.assign(buffer.data(), static_cast<size_t>(n));
      return n;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Receives every part of one message; empty when nothing came in time.
inline std::vector<Part> ReceiveMessage(int slot, int timeoutMs = 5000) {
  std::vector<Part> parts;
  for (;;) {
    Part p;
    if (ReceiveWithin(slot, p.bytes, p.more, timeoutMs) < 0) return parts;
    parts.push_back(p);
    if (!p.more) return parts;
  }
}

inline bool SendMessage(int slot, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool more = i + 1 < parts.size();
    if (LinkSend(parts[i].data(), slot, static_cast<int32_t>(parts[i].size()), more) !=
        static_cast<int32_t>(parts[i].size()))
      return false;
  }
  return true;
}

// A subscriber joins a publisher some time after connecting: publishes a
// probe until one arrives, then drains any further probes.
inline bool WaitForSubscription(int pubSlot, int subSlot) {
  for (int i = 0; i < 500; ++i) {
    const std::string probe = "probe";
    LinkSend(probe.data(), pubSlot, static_cast<int32_t>(probe.size()), false);
    std::string got;
    bool more = false;
    if (ReceiveWithin(subSlot, got, more, 10) >= 0) {
      while (ReceiveWithin(subSlot, got, more, 50) >= 0) {
      }
      return true;
    }
  }
  return false;
}

}  // namespace linktest
