/*
 * Computes the values of the device authentication exchange and turns id registers into text. Id
 * bytes, secret bytes and a challenge form one 20-byte message, and parts of its SHA-1 digest are
 * compared with the answer or combined with the constant. Both sides must build the message byte
 * for byte alike, since a single different bit changes the digest.
 */
#include "capture/device/DeviceRegisters.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "runtime/ConfigStore.h"

DeviceAuthSecrets LoadDeviceAuthSecrets() {
  DeviceAuthSecrets secrets;
  int32_t constant = kDefaultDeviceAuthConstant;
  int32_t bytes = kDefaultDeviceAuthMessageBytes;
  LoadAttribute(kDeviceAuthConstantSetting, constant);
  LoadAttribute(kDeviceAuthMessageBytesSetting, bytes);
  secrets.constant = uint32_t(constant);
  // Low byte first: a setting of 0x1234 gives 0x34, then 0x12.
  secrets.messageBytes = {uint8_t(bytes & 0xFF), uint8_t((bytes >> 8) & 0xFF)};
  return secrets;
}

Digest20 Sha1Digest20(const AuthMessage& message) {
  Digest20 digest{};
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return digest;
}

AuthMessage MakeAuthMessage(const std::array<uint8_t, 14>& idRegisters, const DeviceAuthSecrets& secrets,
                            uint32_t challenge) {
  AuthMessage m{};
  std::memcpy(m.data(), idRegisters.data(), 14);
  m[14] = secrets.messageBytes[0];
  m[15] = secrets.messageBytes[1];
  // Shifting fixes the byte order whatever the host's own: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) m[16 + i] = uint8_t(challenge >> (8 * i));
  return m;
}

uint32_t KeyedDigestWord(const Digest20& digest, const DeviceAuthSecrets& secrets) {
  const uint32_t word = uint32_t(digest[0]) | uint32_t(digest[1]) << 8 | uint32_t(digest[2]) << 16 |
                        uint32_t(digest[3]) << 24;
  return word ^ secrets.constant;
}

bool AnswerMatches(const Digest20& digest, const std::array<uint8_t, 12>& answer) {
  // The time taken does not depend on where the first difference lies, so it does not show how
  // many leading bytes matched.
  return CRYPTO_memcmp(digest.data(), answer.data(), answer.size()) == 0;
}

bool SecureChallenge(uint32_t& challenge) {
  uint8_t bytes[4];
  // On failure challenge is left unchanged, so the result must be checked before using it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  challenge = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return true;
}

std::string DeviceIdFromRegisters(const std::array<uint8_t, 14>& idRegisters) {
  std::string id;
  // Register 13 is part of the authentication message but not of this text.
  for (int i = 0; i < 13 && idRegisters[i] != 0; ++i) id.push_back(char(idRegisters[i]));
  return id;
}

namespace {
bool PathSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

bool IsPathSafeDeviceId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!PathSafeChar(c)) return false;
  }
  return true;
}

std::string PathSafeDeviceId(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    // Different ids can end up alike: "A.1" and "A_1" both become "A-1". An empty id stays empty,
    // which IsPathSafeDeviceId rejects.
    if (!PathSafeChar(c)) c = '-';
  }
  return out;
}
