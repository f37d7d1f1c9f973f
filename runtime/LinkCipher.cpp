// The low-level Blowfish calls are deprecated in OpenSSL 3 but still the
// only way to get plain 64-bit CFB with a caller-held schedule.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "runtime/LinkCipher.h"

#include <openssl/blowfish.h>


struct LinkCipher::Schedule {
  BF_KEY key;
};

LinkKeyMaterial BuildLinkKeyMaterial(int32_t seed) {
  LinkKeyMaterial material{};
  int32_t running = seed;
  for (auto& byte : material) {
    byte = static_cast<uint8_t>(static_cast<uint32_t>(running) & 0xFFu);
    running /= 2;
    if (running == 0) running = seed;
  }
  return material;
}

LinkCipher::LinkCipher() : schedule_(std::make_unique<Schedule>()) {
  SetKey(BuildLinkKeyMaterial(kDefaultLinkKeySeed));
}

LinkCipher::~LinkCipher() = default;

void LinkCipher::SetKey(const LinkKeyMaterial& material) {
  // Blowfish keys are at most 72 bytes; the library uses the first 72.
  BF_set_key(&schedule_->key, static_cast<int>(material.size()), material.data());
}

namespace {
void Run(const BF_KEY& key, const void* in, void* out, size_t length, int direction) {
  // A fresh zero vector and position for every part: nothing carries over.
  unsigned char iv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int num = 0;
  BF_cfb64_encrypt(static_cast<const unsigned char*>(in), static_cast<unsigned char*>(out),
                   static_cast<long>(length), &key, iv, &num, direction);
}
}  // namespace

void LinkCipher::Encipher(const void* in, void* out, size_t length) const {
  Run(schedule_->key, in, out, length, BF_ENCRYPT);
}

void LinkCipher::Decipher(const void* in, void* out, size_t length) const {
  Run(schedule_->key, in, out, length, BF_DECRYPT);
}
