// The system's version and the link protocol version it speaks.
#pragma once

namespace vorn_version {
inline constexpr const char* kVersionText = "0.7.3 (build 2234)";
inline constexpr int kProtocolVersion = 2234;
}  // namespace vorn_version
