/*
 * Decodes, encodes, checks and stamps firmware images. Loading reads the whole file and passes its
 * bytes to the decoder, which undoes the XOR, then the compression; encoding runs the same steps
 * backwards. Validation and patching share one section walk that both bounds-checks the image and
 * sums its data, so the checksum written after a patch follows the rule it is checked by.
 */
#include "capture/device/Firmware.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "capture/recording/DataUtil.h"
#include "runtime/ConfigStore.h"
#include "runtime/ConsoleOutput.h"

#ifndef VORN_FIRMWARE_DIR
#define VORN_FIRMWARE_DIR "/usr/local/share/vornex/firmware"
#endif

namespace {

// At 4 bytes a word this is 268435448 bytes, so a section with its 8-byte header stays within 2^28
// and the byte count cannot overflow 32 bits.
constexpr uint32_t kMaxSectionWords = 67108862;

// Little-endian whatever the host, and free of alignment needs. Each byte is widened to unsigned
// before the shift, so a high top byte never reaches a sign bit.
uint32_t ReadWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string FirmwareDirectory() {
  std::string directory;
  LoadAttribute("firmware_directory", directory);
  // An empty setting counts as unset.
  if (directory.empty()) directory = VORN_FIRMWARE_DIR;
  return directory;
}

std::string FirmwareFilePath(const std::string& name) { return FirmwareDirectory() + "/" + name; }

FirmwareFile LoadFirmwareFile(const std::string& path) {
  FirmwareFile firmware;
  // Built before the open, so the table is filled even when the file is missing; that case leaves
  // `damaged` false.
  BuildXorTable(firmware.xorTable.data(), kXorTableSize, kXorTableSeed);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    WriteConsoleLine(ConsoleStream::Out, "cannot open firmware file");
    return firmware;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeFirmwareFile(bytes);
}

FirmwareFile DecodeFirmwareFile(const std::vector<uint8_t>& bytes) {
  FirmwareFile firmware;
  BuildXorTable(firmware.xorTable.data(), kXorTableSize, kXorTableSeed);
  auto damaged = [&firmware]() {
    WriteConsoleLine(ConsoleStream::Out, "error decompressing chunk.");
    firmware.damaged = true;
    firmware.image.clear();
    return firmware;
  };
  if (bytes.size() < 8) return damaged();
  const uint32_t imageLength = ReadWord(bytes.data());
  const uint32_t stored = ReadWord(bytes.data() + 4);
  // The size check above keeps `size() - 8` from wrapping. Bytes beyond the stated stored length
  // are tolerated and ignored.
  if (imageLength == 0 || imageLength > kMaxFirmwareImageSize || stored > bytes.size() - 8) return damaged();
  std::vector<uint8_t> plain(stored);
  XorWithTable(plain.data(), bytes.data() + 8, firmware.xorTable.data(), stored);
  firmware.image.resize(imageLength);
  uint64_t written = 0;
  // A stream that unpacks to fewer bytes than the header states is damaged too, else the image
  // would end in zeros.
  if (!DataUtil::Uncompress(plain.data(), stored, firmware.image.data(), imageLength, written) ||
      written != imageLength) {
    return damaged();
  }
  return firmware;
}

std::vector<uint8_t> MakeFirmwareFile(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> packed(DataUtil::CompressBound(image.size()));
  uint64_t written = 0;
  // An empty result means compression failed.
  if (!DataUtil::Compress(image.data(), image.size(), packed.data(), packed.size(), written)) return {};
  packed.resize(written);
  uint8_t table[kXorTableSize];
  BuildXorTable(table, kXorTableSize, kXorTableSeed);
  // XOR with the same table is its own inverse, so decoding repeats this step.
  XorWithTable(packed.data(), packed.data(), table, uint32_t(packed.size()));
  std::vector<uint8_t> file(8);
  WriteWord(file.data(), uint32_t(image.size()));
  WriteWord(file.data() + 4, uint32_t(packed.size()));
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

bool WalkFirmwareSections(const uint8_t* image, std::size_t size, uint32_t& dataSum, std::size_t& checksumOffset) {
  dataSum = 0;
  // The control byte, image[2], is not checked.
  if (size < 4 || image[0] != 'C' || image[1] != 'Y' || image[3] != 0xB0) return false;
  std::size_t offset = 4;
  for (;;) {
    // `offset` never exceeds `size`, so these subtractions cannot wrap. With one section of 2
    // words, its header is at 4, data at 12, the empty section at 20 and the checksum at 28.
    if (size - offset < 8) return false;
    const uint32_t words = ReadWord(image + offset);
    if (words > kMaxSectionWords) return false;
    offset += 8;
    if (words == 0) break;
    const std::size_t bytes = std::size_t(words) * 4;
    if (size - offset < bytes) return false;
    for (std::size_t i = 0; i < bytes; i += 4) dataSum += ReadWord(image + offset + i);
    offset += bytes;
  }
  if (size - offset < 4) return false;
  checksumOffset = offset;
  return true;
}

bool ValidateFirmwareImage(const std::vector<uint8_t>& image) {
  uint32_t sum = 0;
  std::size_t checksumOffset = 0;
  if (!WalkFirmwareSections(image.data(), image.size(), sum, checksumOffset)) return false;
  return ReadWord(image.data() + checksumOffset) == sum;
}

// "RIG-03" gives 0, "RIG-04" 1, "RIG-05" 1+8+6 = 15, "RIG-06" 1+8+2 = 11, and an id with none of
// these 9.
uint8_t FirmwareRevisionFlag(const std::string& id) {
  uint8_t flag = 0;
  if (!Contains(id, "RIG-03")) {
    flag |= 1;
    if (!Contains(id, "RIG-04")) flag |= 8;
  }
  if (Contains(id, "RIG-05")) {
    flag |= 6;
  } else if (Contains(id, "RIG-06")) {
    flag |= 2;
  }
  return flag;
}

bool PatchFirmwareImage(std::vector<uint8_t>& image, const std::string& deviceId) {
  if (deviceId.empty()) {
    WriteConsoleLine(ConsoleStream::Out,
                     "There is something wrong with your device. Please contact Vornex for support, and include "
                     "your device ID.");
    return false;
  }
  // Every rejection comes before the first write, which is what keeps a refused image unchanged.
  if (!ValidateFirmwareImage(image)) return false;
  const auto found = std::search(image.begin(), image.end(), kFirmwareIdPlaceholder.begin(),
                                 kFirmwareIdPlaceholder.end());
  if (found == image.end()) return false;
  const std::size_t at = std::size_t(found - image.begin());
  if (image.size() - at <= kFirmwareRevisionFlagOffset) return false;
  for (std::size_t i = 0; i < kFirmwareIdPlaceholder.size(); ++i) {
    // The 14th byte is zero even for a long id, so the stamped text stays terminated.
    image[at + i] = (i < 13 && i < deviceId.size()) ? uint8_t(deviceId[i]) : 0;
  }
  image[at + kFirmwareRevisionFlagOffset] = FirmwareRevisionFlag(deviceId);
  uint32_t sum = 0;
  std::size_t checksumOffset = 0;
  // The stamped bytes count in the sum, so it is taken only after both writes.
  WalkFirmwareSections(image.data(), image.size(), sum, checksumOffset);
  WriteWord(image.data() + checksumOffset, sum);
  return true;
}
