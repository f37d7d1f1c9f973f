// Results of the output operations: success has the top bit clear, so a
// caller tests a result by its sign.
#pragma once

#include <cstdint>

using OutputResult = uint32_t;

inline constexpr OutputResult kOutputOk = 0x20020000;
inline constexpr OutputResult kOutputWrongIdentity = 0xE0020001;
inline constexpr OutputResult kOutputAttributesFailed = 0xE0020002;
inline constexpr OutputResult kOutputFirstReportFailed = 0xE0020005;
inline constexpr OutputResult kOutputWrongDisplay = 0xE0020008;
inline constexpr OutputResult kOutputNoForegroundWindow = 0xE0020009;
inline constexpr OutputResult kOutputWrongPixelFormat = 0xE002000A;
inline constexpr OutputResult kOutputImageFailed = 0xE002000B;
inline constexpr OutputResult kOutputPixelsLockFailed = 0xE002000D;

inline bool Succeeded(OutputResult result) { return static_cast<int32_t>(result) >= 0; }
