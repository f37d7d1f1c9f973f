#!/usr/bin/env python3
"""Computes test vectors for the encipherment of TCP link parts.

An implementation independent of the C++ code: it builds the key material
from the seed in Python and calls libcrypto's Blowfish (64-bit CFB, zero
initialisation vector, position 0) through ctypes.

    tools/link_cipher_vector.py [seed] [plaintext-hex ...]
"""
import argparse
import ctypes
import ctypes.util
import sys

DEFAULT_SEED = 0x4E7A91C3


def key_material(seed):
    out = bytearray()
    running = seed
    for _ in range(1024):
        out.append(running & 0xFF)
        # Signed halving towards zero.
        running = -((-running) // 2) if running < 0 else running // 2
        if running == 0:
            running = seed
    return bytes(out)


def cfb64(libcrypto, material, data, encrypt=True):
    key = ctypes.create_string_buffer(4 * (18 + 4 * 256))  # BF_KEY
    libcrypto.BF_set_key(key, ctypes.c_int(len(material)), material)
    out = ctypes.create_string_buffer(len(data))
    iv = ctypes.create_string_buffer(8)
    num = ctypes.c_int(0)
    libcrypto.BF_cfb64_encrypt(data, out, ctypes.c_long(len(data)), key, iv,
                               ctypes.byref(num), ctypes.c_int(1 if encrypt else 0))
    return out.raw


def main():
    parser = argparse.ArgumentParser(description="Computes test vectors for the encipherment of TCP link parts.")
    parser.add_argument("seed", nargs="?", default=str(DEFAULT_SEED),
                        help="the 32-bit key seed (decimal or 0x hex; default 0x%X)" % DEFAULT_SEED)
    parser.add_argument("plaintext", nargs="*", help="texts to encipher, in hex")
    args = parser.parse_args()
    try:
        seed = int(args.seed, 0)
        texts = [bytes.fromhex(h) for h in args.plaintext]
    except ValueError as error:
        parser.error(str(error))
    if not -2**31 <= seed < 2**32:
        parser.error("the seed is a 32-bit number")
    if seed >= 2**31:
        seed -= 2**32
    texts = texts or [
        bytes(range(16)),
        b"The quick brown fox jumps over the lazy dog",
    ]
    try:
        libcrypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    except OSError as error:
        print("link_cipher_vector.py: libcrypto cannot be loaded:", error, file=sys.stderr)
        sys.exit(1)
    material = key_material(seed)
    print("seed", seed)
    print("material[0:72]", material[:72].hex())
    for t in texts:
        c = cfb64(libcrypto, material, t)
        assert cfb64(libcrypto, material, c, encrypt=False) == t
        print("plain ", t.hex())
        print("cipher", c.hex())


if __name__ == "__main__":
    main()
