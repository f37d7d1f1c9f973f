// Firmware files and images of the live device. A firmware file holds one
// image compressed with zlib and combined with the dump files' XOR table; an
// image is the device controller's boot image: "CY", a control byte, the
// type 0xB0, sections of 32-bit words and a checksum over their data. The
// new firmware carries a placeholder that the device id is stamped over,
// with a revision flag byte behind it. Formats: docs/formats.md ("Firmware
// files").
//
// Threading: every function works only on its arguments (and the file).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Names of the two firmware files: the boot loader's programmer image and
// the new firmware.
inline constexpr const char* kProgrammerFirmwareFile = "app0.dat";
inline constexpr const char* kDeviceFirmwareFile = "app1.dat";

// The largest image a firmware file may state (bytes).
inline constexpr uint32_t kMaxFirmwareImageSize = 16u << 20;

// The bytes the device id is stamped over.
inline constexpr std::array<uint8_t, 14> kFirmwareIdPlaceholder = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE,
                                                                   0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD};
// Distance of the revision flag byte from the placeholder's first byte.
inline constexpr std::size_t kFirmwareRevisionFlagOffset = 97;

// A loaded firmware file.
struct FirmwareFile {
  std::vector<uint8_t> image;  // empty when the file could not be read or decoded
  bool damaged = false;        // the file exists but its contents could not be decoded
  std::array<uint8_t, 128> xorTable{};
};

// The folder of the firmware files: "firmware_directory" when set, else the
// installation's data folder.
std::string FirmwareDirectory();
// A firmware file's path in FirmwareDirectory().
std::string FirmwareFilePath(const std::string& name);

// Reads and decodes a firmware file. A file that cannot be opened writes
// "cannot open firmware file" on standard output; one that cannot be
// decoded (short, oversized, damaged stream) writes "error decompressing
// chunk." and comes back damaged with an empty image.
FirmwareFile LoadFirmwareFile(const std::string& path);

// Decodes the bytes of a firmware file as LoadFirmwareFile does (the same
// "error decompressing chunk." line for a damaged one).
FirmwareFile DecodeFirmwareFile(const std::vector<uint8_t>& bytes);

// Encodes an image as a firmware file (the inverse of LoadFirmwareFile).
std::vector<uint8_t> MakeFirmwareFile(const std::vector<uint8_t>& image);

// Walks the sections of an image. True when the header is right, every
// section lies inside the image, the list ends with an empty section and
// the 4-byte checksum follows; `dataSum` receives the wrapping sum of all
// data words and `checksumOffset` the offset of the checksum word.
bool WalkFirmwareSections(const uint8_t* image, std::size_t size, uint32_t& dataSum, std::size_t& checksumOffset);
// True when the image is well formed and its checksum matches its data.
bool ValidateFirmwareImage(const std::vector<uint8_t>& image);
// The revision flag byte for a device id.
uint8_t FirmwareRevisionFlag(const std::string& deviceId);
// Stamps the device id (13 characters at most, zero-padded to 14 bytes) over
// the placeholder, stores the revision flag byte and recomputes the
// checksum. False, with the image unchanged, when the id is empty (with the
// support line on standard output), the image is not valid, or the
// placeholder or the flag byte's place is missing.
bool PatchFirmwareImage(std::vector<uint8_t>& image, const std::string& deviceId);
