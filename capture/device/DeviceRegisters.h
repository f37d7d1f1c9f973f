// The device's byte registers, reached through two video properties used as
// an address port and a data port, and the authentication exchange by which
// the program accepts a device. The register map and the exchange are in
// docs/formats.md ("Device registers").
//
// Both sides of the exchange live here: the program's (Authentication
// digest and the check of the answer) and the device's (the simulated
// device answers with the same functions).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Register addresses.
namespace device_register {
inline constexpr uint8_t kIdFirst = 0;          // 0 to 13: device id bytes
inline constexpr uint8_t kIdCount = 14;
inline constexpr uint8_t kChallenge = 16;       // 16 to 19: challenge, written
inline constexpr uint8_t kAnswer = 20;          // 20 to 31: the device's answer, read
inline constexpr uint8_t kAnswerCount = 12;
inline constexpr uint8_t kProof = 32;           // 32 to 39: digest bytes 12 to 19, written
inline constexpr uint8_t kFirmwareControl = 40; // 40 to 43: firmware framing bytes; 40 read as ready flag
inline constexpr uint8_t kKeyedWord = 44;       // 44 to 47: first digest word XOR the constant
inline constexpr uint8_t kCommand = 48;         // 1 after a calibration write and before an upgrade
inline constexpr uint8_t kVersionLow = 98;
inline constexpr uint8_t kVersionHigh = 99;
inline constexpr uint8_t kCalibrationFirst = 100;  // 100 to 255: calibration block
}  // namespace device_register

// The register values of a firmware upgrade, each written to registers 40,
// 41, 42, 43 in this order.
inline constexpr std::array<uint8_t, 4> kFirmwareWriteEnable = {0x57, 0x52, 0x45, 0x4E};
inline constexpr std::array<uint8_t, 4> kFirmwareUploadStart = {0x55, 0x50, 0x4C, 0x44};
inline constexpr std::array<uint8_t, 4> kFirmwareUploadEnd = {0x44, 0x4F, 0x4E, 0x45};
// Register 40 reads this when the device is ready for an upload.
inline constexpr uint8_t kFirmwareUploadReady = 0xFF;

// The firmware version the program brings; devices below it are upgraded.
inline constexpr int32_t kCurrentFirmwareVersion = 12;
// Devices from this version on are upgraded over the register path; older
// ones through their boot loader.
inline constexpr int32_t kRegisterPathFirmwareVersion = 8;

// Settings holding the authentication secrets (never logged). Their defaults
// are the values the device firmware is built with.
inline constexpr const char* kDeviceAuthConstantSetting = "device_auth_constant";
inline constexpr const char* kDeviceAuthMessageBytesSetting = "device_auth_message_bytes";
inline constexpr int32_t kDefaultDeviceAuthConstant = 0x2C5E9A17;
// Low byte: message byte 14, high byte: message byte 15.
inline constexpr int32_t kDefaultDeviceAuthMessageBytes = 0x3DA7;

// The authentication values in use.
struct DeviceAuthSecrets {
  uint32_t constant = uint32_t(kDefaultDeviceAuthConstant);
  std::array<uint8_t, 2> messageBytes = {uint8_t(kDefaultDeviceAuthMessageBytes & 0xFF),
                                         uint8_t((kDefaultDeviceAuthMessageBytes >> 8) & 0xFF)};
};
// The secrets from the configuration store (defaults when a key is missing).
DeviceAuthSecrets LoadDeviceAuthSecrets();

using Digest20 = std::array<uint8_t, 20>;
using AuthMessage = std::array<uint8_t, 20>;

// SHA-1 of a 20-byte message, digest bytes in the standard order.
Digest20 Sha1Digest20(const AuthMessage& message);

// The message of the exchange: id registers 0 to 13, the two message bytes,
// the challenge as a little-endian word.
AuthMessage MakeAuthMessage(const std::array<uint8_t, 14>& idRegisters, const DeviceAuthSecrets& secrets,
                            uint32_t challenge);
// The word written to registers 44 to 47: the first digest word
// (little-endian) XOR the constant.
uint32_t KeyedDigestWord(const Digest20& digest, const DeviceAuthSecrets& secrets);
// True when the answer equals the first 12 digest bytes; constant time.
bool AnswerMatches(const Digest20& digest, const std::array<uint8_t, 12>& answer);
// A challenge from the system's secure random source; false when none is
// available.
bool SecureChallenge(uint32_t& challenge);

// The device id of the id registers: the text of bytes 0 to 12 up to the
// first zero byte.
std::string DeviceIdFromRegisters(const std::array<uint8_t, 14>& idRegisters);
// True when the id is usable in file and folder names: not empty, letters,
// digits and '-' only.
bool IsPathSafeDeviceId(std::string_view id);
// The id with every character other than a letter, digit or '-' replaced by
// '-'.
std::string PathSafeDeviceId(std::string_view id);
