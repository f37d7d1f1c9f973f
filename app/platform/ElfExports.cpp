#include "app/platform/ElfExports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Shdr = Elf64_Shdr;
using Sym = Elf64_Sym;
constexpr unsigned char kClass = ELFCLASS64;
inline unsigned char Binding(unsigned char info) { return ELF64_ST_BIND(info); }
inline unsigned char Type(unsigned char info) { return ELF64_ST_TYPE(info); }
inline unsigned char Visibility(unsigned char other) { return ELF64_ST_VISIBILITY(other); }
#else
using Ehdr = Elf32_Ehdr;
using Shdr = Elf32_Shdr;
using Sym = Elf32_Sym;
constexpr unsigned char kClass = ELFCLASS32;
inline unsigned char Binding(unsigned char info) { return ELF32_ST_BIND(info); }
inline unsigned char Type(unsigned char info) { return ELF32_ST_TYPE(info); }
inline unsigned char Visibility(unsigned char other) { return ELF32_ST_VISIBILITY(other); }
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// Limits on what is read: more sections, or a larger symbol table or string
// table, than any plug-in has.
constexpr uint64_t kMaxSections = uint64_t{1} << 16;
constexpr uint64_t kMaxTableBytes = uint64_t{64} << 20;

// True when [offset, offset + size) lies within `fileSize` bytes.
bool Within(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

bool Fail(std::string& error, const char* why) {
  error = why;
  return false;
}

}  // namespace

bool ReadElfExports(uint64_t fileSize, const ReadAt& read, const std::vector<std::string>& names,
                    FileExports& found, std::string& error) {
  found.clear();
  Ehdr header{};
  if (fileSize < EI_NIDENT || !read(0, header.e_ident, EI_NIDENT) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return Fail(error, "is not an ELF file");
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kData)
    return Fail(error, "is an ELF file of another word size or byte order");
  if (!Within(0, sizeof header, fileSize) || !read(0, &header, sizeof header))
    return Fail(error, "is truncated within its ELF header");
  if (header.e_type != ET_DYN) return Fail(error, "is not a shared object");
  if (header.e_shoff == 0) return Fail(error, "has no section headers");
  if (header.e_shentsize != sizeof(Shdr)) return Fail(error, "has section headers of another size");

  // Section 0 holds the count when it does not fit in the header.
  Shdr first{};
  if (!Within(header.e_shoff, sizeof first, fileSize) || !read(header.e_shoff, &first, sizeof first))
    return Fail(error, "is truncated: its section headers lie past its end");
  const uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  if (count == 0 || count > kMaxSections) return Fail(error, "has an impossible number of sections");
  if (!Within(header.e_shoff, count * sizeof(Shdr), fileSize))
    return Fail(error, "is truncated: its section headers lie past its end");
  std::vector<Shdr> sections(count);
  if (!read(header.e_shoff, sections.data(), count * sizeof(Shdr)))
    return Fail(error, "is truncated: its section headers lie past its end");

  // Reads a whole section into `bytes`.
  const auto take = [&](const Shdr& section, std::vector<char>& bytes) {
    if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxTableBytes ||
        !Within(section.sh_offset, section.sh_size, fileSize))
      return false;
    bytes.resize(section.sh_size);
    return section.sh_size == 0 || read(section.sh_offset, bytes.data(), section.sh_size);
  };

  const auto table = std::find_if(sections.begin(), sections.end(),
                                  [](const Shdr& section) { return section.sh_type == SHT_DYNSYM; });
  if (table == sections.end()) return true;
  if (table->sh_entsize != sizeof(Sym) || table->sh_size % sizeof(Sym) != 0)
    return Fail(error, "has a malformed dynamic symbol table");
  if (table->sh_link >= count || sections[table->sh_link].sh_type != SHT_STRTAB)
    return Fail(error, "has a dynamic symbol table without its string table");
  std::vector<char> symbols, strings;
  if (!take(*table, symbols)) return Fail(error, "is truncated or too large within its dynamic symbol table");
  if (!take(sections[table->sh_link], strings))
    return Fail(error, "is truncated or too large within its dynamic string table");

  const size_t symbolCount = symbols.size() / sizeof(Sym);
  for (size_t i = 0; i < symbolCount; ++i) {
    Sym symbol{};
    std::memcpy(&symbol, symbols.data() + i * sizeof(Sym), sizeof symbol);
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.size()) continue;
    const unsigned char binding = Binding(symbol.st_info);
    if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
    const unsigned char visibility = Visibility(symbol.st_other);
    if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
    const char* start = strings.data() + symbol.st_name;
    const void* end = std::memchr(start, '\0', strings.size() - symbol.st_name);
    if (!end) continue;
    const std::string_view name(start, static_cast<size_t>(static_cast<const char*>(end) - start));
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (found.count(std::string(name))) continue;

    FileExport entry;
    const unsigned char type = Type(symbol.st_info);
    entry.function = type == STT_FUNC || type == STT_GNU_IFUNC;
    // A 4-byte object's bytes, through the section that holds it.
    if (type == STT_OBJECT && symbol.st_size == 4 && symbol.st_shndx < SHN_LORESERVE &&
        symbol.st_shndx < count) {
      const Shdr& holder = sections[symbol.st_shndx];
      uint32_t word = 0;
      if (holder.sh_type != SHT_NOBITS && symbol.st_value >= holder.sh_addr &&
          Within(symbol.st_value - holder.sh_addr, 4, holder.sh_size) &&
          Within(holder.sh_offset, holder.sh_size, fileSize) &&
          read(holder.sh_offset + (symbol.st_value - holder.sh_addr), &word, sizeof word))
        entry.word = word;
    }
    found.emplace(std::string(name), entry);
  }
  return true;
}

bool ReadElfExports(std::string_view image, const std::vector<std::string>& names, FileExports& found,
                    std::string& error) {
  const ReadAt read = [image](uint64_t offset, void* out, size_t size) {
    if (!Within(offset, size, image.size())) return false;
    std::memcpy(out, image.data() + offset, size);
    return true;
  };
  return ReadElfExports(image.size(), read, names, found, error);
}

bool ReadElfFileExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                        std::string& error) {
  found.clear();
  // Not blocking: a FIFO put in the file's place must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = false;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "is not a regular file";
  } else {
    const ReadAt read = [fd](uint64_t offset, void* out, size_t size) {
      auto* bytes = static_cast<char*>(out);
      while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
      }
      return true;
    };
    ok = ReadElfExports(static_cast<uint64_t>(info.st_size), read, names, found, error);
  }
  ::close(fd);
  return ok;
}
