// The encipherment of parts on TCP links: Blowfish in 64-bit cipher-feedback
// mode, every part on its own with a zero initialisation vector.
//
// The key material is 1024 bytes built from a 32-bit seed; the key schedule
// takes its first 72 bytes. Threading: SetKey() before the links are used;
// Encipher()/Decipher() only read the schedule and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// The seed every program of the system uses unless the setting
// "link_key_seed" says otherwise.
inline constexpr int32_t kDefaultLinkKeySeed = 0x4E7A91C3;

using LinkKeyMaterial = std::array<uint8_t, 1024>;

// Fills the material from the seed: a running value starts at the seed; each
// byte is its low 8 bits, then the value is halved (signed, towards zero)
// and restarts at the seed when it reaches 0.
LinkKeyMaterial BuildLinkKeyMaterial(int32_t seed);

class LinkCipher {
 public:
  LinkCipher();
  ~LinkCipher();
  LinkCipher(const LinkCipher&) = delete;
  LinkCipher& operator=(const LinkCipher&) = delete;

  // Sets the key schedule from the material (its first 72 bytes count).
  void SetKey(const LinkKeyMaterial& material);
  // Enciphers `length` bytes from `in` to `out` (which may be the same).
  void Encipher(const void* in, void* out, size_t length) const;
  // Deciphers `length` bytes from `in` to `out` (which may be the same).
  void Decipher(const void* in, void* out, size_t length) const;

 private:
  struct Schedule;
  std::unique_ptr<Schedule> schedule_;
};
