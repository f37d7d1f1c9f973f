#!/usr/bin/env python3
"""Lists and decodes the chunks of a dump file, independently of the C++ code.

    dump_chunks.py DUMP [OUTDIR]

Prints one line per chunk: the tag and the message length ("ENDD" alone).
With OUTDIR, writes each chunk's message bytes to OUTDIR/NNN-TAG.bin.
Exits with 1 on anything malformed. The layout is in docs/formats.md,
"Dump files".
"""
import argparse
import os
import struct
import sys
import zlib

XOR_SEED = 0x3A5C9E71


def xor_table(seed=XOR_SEED, length=128):
    table, value = [], seed
    for _ in range(length):
        table.append(value & 0xFF)
        value //= 2
        if value == 0:
            value = seed
    return bytes(table)


def chunks(data):
    table = xor_table()
    at = 0
    while at < len(data):
        tag = data[at:at + 4].decode("ascii")
        at += 4
        if tag == "ENDD":
            yield tag, None
            if at != len(data):
                raise ValueError("bytes after ENDD")
            return
        if tag not in ("HEAD", "FRME") or at + 8 > len(data):
            raise ValueError("bad chunk at %d" % (at - 4))
        n, m = struct.unpack_from("<II", data, at)
        at += 8
        stored = data[at:at + m]
        if len(stored) != m:
            raise ValueError("chunk cut off")
        at += m
        message = zlib.decompress(bytes(b ^ table[i & 127] for i, b in enumerate(stored)))
        if len(message) != n:
            raise ValueError("message length %d, declared %d" % (len(message), n))
        yield tag, message


def main():
    parser = argparse.ArgumentParser(
        description="Lists and decodes the chunks of a dump file (docs/formats.md, \"Dump files\").")
    parser.add_argument("dump", help="the dump file")
    parser.add_argument("outdir", nargs="?", help="writes each chunk's message bytes to OUTDIR/NNN-TAG.bin")
    args = parser.parse_args()
    try:
        with open(args.dump, "rb") as f:
            data = f.read()
        out = args.outdir
        if out:
            os.makedirs(out, exist_ok=True)
    except OSError as error:
        parser.error("%s: %s" % (error.filename or args.dump, error.strerror))
    try:
        for number, (tag, message) in enumerate(chunks(data)):
            if message is None:
                print(tag)
                continue
            print(tag, len(message))
            if out:
                with open(os.path.join(out, "%03d-%s.bin" % (number, tag)), "wb") as f:
                    f.write(message)
    except (ValueError, zlib.error, UnicodeDecodeError, struct.error) as error:
        print("malformed dump:", error, file=sys.stderr)
        sys.exit(1)
    except OSError as error:
        print("dump_chunks.py: %s: %s" % (error.filename, error.strerror), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
