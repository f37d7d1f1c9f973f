// What a shared object exports, read from its file without loading it: none
// of its code runs. The reader takes the ELF header, the program headers, the
// section headers, the dynamic symbol table and its strings, each checked
// against the file's size and against fixed limits, so a truncated, damaged
// or foreign file gives an error, never a crash. Only files of this program's
// class (32 or 64 bits), byte order and machine are read, and only files
// whose loadable and dynamic segments lie within them: those are what the
// system's loader maps, and one past the file's end would crash it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/LibraryFiles.h"

// One symbol that a file defines and exports.
struct FileExport {
  bool function = false;         // code; else data
  std::optional<uint32_t> word;  // the value of a 4-byte data object whose bytes lie in the file
};
// Exported symbols by name.
using FileExports = std::map<std::string, FileExport>;

// Reads `size` bytes at `offset` of a file into `out`; false when not all of
// them could be read.
using ReadAt = std::function<bool(uint64_t offset, void* out, size_t size)>;

// The symbols among `names` that the ELF file of `fileSize` bytes, read
// through `read`, defines and exports (global, weak or unique binding,
// default or protected visibility, in its dynamic symbol table). A shared
// object without a dynamic symbol table exports nothing. False with `error`
// (a phrase such as "is not an ELF file") when the file is not a shared
// object that can be read.
bool ReadElfExports(uint64_t fileSize, const ReadAt& read, const std::vector<std::string>& names,
                    FileExports& found, std::string& error);
// The same over the bytes of a whole file.
bool ReadElfExports(std::string_view image, const std::vector<std::string>& names, FileExports& found,
                    std::string& error);
// The same over the file at `path`, which must be a regular file; with
// `identity`, that of the file read.
bool ReadElfFileExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                        std::string& error, FileIdentity* identity = nullptr);
