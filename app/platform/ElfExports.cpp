/*
 * Looks up a given list of names in the dynamic symbol table of an ELF shared object, using reads
 * alone. The two outer entry points, one over bytes in memory and one over a path, each wrap their
 * source in a read callback and hand it to the central ReadElfExports. That one works from the
 * outside in: identification bytes, full header, segments, section headers, then symbols and
 * strings. Each step relies on the ranges and sizes the earlier ones checked, so the order
 * matters. No state outlives a call; results and the error phrase go back through the caller's
 * references.
 */
#include "app/platform/ElfExports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Shdr = Elf64_Shdr;
using Sym = Elf64_Sym;
// Chosen together with the struct aliases by this build's pointer width. ReadElfExports compares
// it with the file's class before it fills any of those structs beyond the identification bytes.
constexpr unsigned char kClass = ELFCLASS64;
inline unsigned char Binding(unsigned char info) { return ELF64_ST_BIND(info); }
inline unsigned char Type(unsigned char info) { return ELF64_ST_TYPE(info); }
inline unsigned char Visibility(unsigned char other) { return ELF64_ST_VISIBILITY(other); }
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Shdr = Elf32_Shdr;
using Sym = Elf32_Sym;
constexpr unsigned char kClass = ELFCLASS32;
inline unsigned char Binding(unsigned char info) { return ELF32_ST_BIND(info); }
inline unsigned char Type(unsigned char info) { return ELF32_ST_TYPE(info); }
inline unsigned char Visibility(unsigned char other) { return ELF32_ST_VISIBILITY(other); }
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Header fields are used just as read, without byte swapping, so a file of the other byte order
// has to be refused.
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// The processor this program runs on, as ELF names it; none on a processor
// not listed here, where the machine is not checked (the system's loader
// still refuses a file of another machine, only with a vaguer line).
#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kMachine = EM_PPC64;
#elif defined(__powerpc__)
constexpr unsigned kMachine = EM_PPC;
#elif defined(__s390__)
constexpr unsigned kMachine = EM_S390;
#elif defined(__mips__)
constexpr unsigned kMachine = EM_MIPS;
#elif defined(__loongarch__)
constexpr unsigned kMachine = EM_LOONGARCH;
#else
constexpr unsigned kMachine = EM_NONE;
#endif

// A machine's name for a line; its number when it has none here.
std::string MachineName(unsigned machine) {
  switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "32-bit x86";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "32-bit ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "64-bit PowerPC";
    case EM_PPC: return "32-bit PowerPC";
    case EM_S390: return "IBM Z";
    case EM_MIPS: return "MIPS";
    case EM_LOONGARCH: return "LoongArch";
    // This machine and the next have no kMachine branch above; they are listed only so that the
    // error can name a foreign file's machine.
    case EM_SPARCV9: return "SPARC V9";
    case EM_IA_64: return "IA-64";
    default: return "ELF machine number " + std::to_string(machine);
  }
}

// Limits on what is read: more sections, or a larger symbol table or string
// table, than any plug-in has.
constexpr uint64_t kMaxSections = uint64_t{1} << 16;
// 64 MiB, applied to the symbol table and the string table separately, before a buffer is
// allocated for either.
constexpr uint64_t kMaxTableBytes = uint64_t{64} << 20;

// True when [offset, offset + size) lies within `fileSize` bytes.
bool Within(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // Subtracting after the first test avoids offset + size, which could wrap around for huge values
  // from a damaged file. With fileSize 100, offset 90 and size 20, the second test is 20 <= 10, so
  // the range is refused; size 10 just fits.
  return offset <= fileSize && size <= fileSize - offset;
}

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

// Checks the program headers, which are what the loader maps: at least one
// loadable segment, each loadable segment and the dynamic one within the
// file, and the dynamic segment within a loadable one in memory. A segment
// that reached past the file's end would be mapped past it, and the loader's
// first touch there ends the process (SIGBUS).
bool CheckSegments(const Ehdr& header, uint64_t fileSize, const ReadAt& read, std::string& error) {
  if (header.e_phoff == 0 || header.e_phnum == 0) return Fail(error, "has no program headers");
  // The headers are read below as one array of Phdr, which is only right when the file's stride
  // equals the struct's size.
  if (header.e_phentsize != sizeof(Phdr)) return Fail(error, "has program headers of another size");
  const uint64_t count = header.e_phnum;  // at most 65535, as the loader takes it
  // Checked against the file's size before anything is allocated for them.
  if (!Within(header.e_phoff, count * sizeof(Phdr), fileSize))
    return Fail(error, "is truncated: its program headers lie past its end");
  std::vector<Phdr> segments(count);
  if (!read(header.e_phoff, segments.data(), count * sizeof(Phdr)))
    return Fail(error, "is truncated: its program headers lie past its end");
  // Builds the message for a segment whose file range does not fit, and returns false as Fail
  // does.
  const auto outside = [&](const Phdr& segment, const char* what) {
    return Fail(error, std::string("is truncated or damaged: its ") + what + " of " +
                           std::to_string(segment.p_filesz) + " bytes at offset " +
                           std::to_string(segment.p_offset) + " reaches past its end at " +
                           std::to_string(fileSize) + " bytes");
  };
  bool loadable = false;
  for (const Phdr& segment : segments) {
    // Other segment types, such as notes, are passed over; PT_DYNAMIC has its own pass below.
    if (segment.p_type != PT_LOAD) continue;
    loadable = true;
    if (!Within(segment.p_offset, segment.p_filesz, fileSize)) return outside(segment, "loadable segment");
    // The opposite is normal: memory beyond the file's bytes is zero-filled, as for .bss.
    if (segment.p_filesz > segment.p_memsz)
      return Fail(error, "is damaged: a loadable segment has more bytes in the file than in memory");
  }
  if (!loadable) return Fail(error, "has no loadable segments");
  // A second pass, because the dynamic segment may be held by any of the loadable ones. A file
  // without a dynamic segment passes.
  for (const Phdr& dynamic : segments) {
    if (dynamic.p_type != PT_DYNAMIC) continue;
    if (!Within(dynamic.p_offset, dynamic.p_filesz, fileSize)) return outside(dynamic, "dynamic segment");
    // The address comparison comes first so that the unsigned subtraction cannot wrap. For a
    // loadable segment at 0x1000 of 0x500 bytes, a dynamic one at 0x1200 may take up to 0x300
    // bytes.
    const bool held = std::any_of(segments.begin(), segments.end(), [&](const Phdr& segment) {
      return segment.p_type == PT_LOAD && dynamic.p_vaddr >= segment.p_vaddr &&
             Within(dynamic.p_vaddr - segment.p_vaddr, dynamic.p_memsz, segment.p_memsz);
    });
    if (!held) return Fail(error, "is damaged: its dynamic segment lies outside its loadable segments");
  }
  return true;
}

}  // namespace

bool ReadElfExports(uint64_t fileSize, const ReadAt& read, const std::vector<std::string>& names,
                    FileExports& found, std::string& error) {
  // Every failure below returns before the first symbol is added, so a false result leaves this
  // empty.
  found.clear();
  // Only the identification bytes are read at first: their layout is the same for both classes,
  // while the rest of the header's is not.
  Ehdr header{};
  if (fileSize < EI_NIDENT || !read(0, header.e_ident, EI_NIDENT) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return Fail(error, "is not an ELF file");
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kData)
    return Fail(error, "is an ELF file of another word size or byte order");
  if (!Within(0, sizeof header, fileSize) || !read(0, &header, sizeof header))
    return Fail(error, "is truncated within its ELF header");
  // Position-independent executables carry this type too, so they pass here.
  if (header.e_type != ET_DYN) return Fail(error, "is not a shared object");
  if (kMachine != EM_NONE && header.e_machine != kMachine)
    return Fail(error, "is built for another machine (" + MachineName(header.e_machine) + ", not this program's " +
                           MachineName(kMachine) + ")");
  if (!CheckSegments(header, fileSize, read, error)) return false;
  if (header.e_shoff == 0) return Fail(error, "has no section headers");
  if (header.e_shentsize != sizeof(Shdr)) return Fail(error, "has section headers of another size");

  // Section 0 holds the count when it does not fit in the header.
  Shdr first{};
  // Section 0 is read alone, since the number of sections may not be known until its sh_size is
  // seen.
  if (!Within(header.e_shoff, sizeof first, fileSize) || !read(header.e_shoff, &first, sizeof first))
    return Fail(error, "is truncated: its section headers lie past its end");
  const uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  // The upper limit also keeps the multiplication below from overflowing. A header count of 0 with
  // 70000 in section 0 gives 70000, above 65536, and is refused.
  if (count == 0 || count > kMaxSections) return Fail(error, "has an impossible number of sections");
  if (!Within(header.e_shoff, count * sizeof(Shdr), fileSize))
    return Fail(error, "is truncated: its section headers lie past its end");
  std::vector<Shdr> sections(count);
  if (!read(header.e_shoff, sections.data(), count * sizeof(Shdr)))
    return Fail(error, "is truncated: its section headers lie past its end");

  // Reads a whole section into `bytes`.
  const auto take = [&](const Shdr& section, std::vector<char>& bytes) {
    // A SHT_NOBITS section takes no room in the file, so it has no bytes to read whatever its size
    // says.
    if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxTableBytes ||
        !Within(section.sh_offset, section.sh_size, fileSize))
      return false;
    bytes.resize(section.sh_size);
    return section.sh_size == 0 || read(section.sh_offset, bytes.data(), section.sh_size);
  };

  // Only the first dynamic symbol table is used.
  const auto table = std::find_if(sections.begin(), sections.end(),
                                  [](const Shdr& section) { return section.sh_type == SHT_DYNSYM; });
  if (table == sections.end()) return true;
  // In the 64-bit class an entry is 24 bytes, so a table of 72 bytes holds 3 symbols and one of 80
  // is refused.
  if (table->sh_entsize != sizeof(Sym) || table->sh_size % sizeof(Sym) != 0)
    return Fail(error, "has a malformed dynamic symbol table");
  // sh_link is an index from the file, so it is bounded before it is used on `sections`.
  if (table->sh_link >= count || sections[table->sh_link].sh_type != SHT_STRTAB)
    return Fail(error, "has a dynamic symbol table without its string table");
  std::vector<char> symbols, strings;
  if (!take(*table, symbols)) return Fail(error, "is truncated or too large within its dynamic symbol table");
  if (!take(sections[table->sh_link], strings))
    return Fail(error, "is truncated or too large within its dynamic string table");

  const size_t symbolCount = symbols.size() / sizeof(Sym);
  for (size_t i = 0; i < symbolCount; ++i) {
    Sym symbol{};
    // Copied out because a char buffer gives no promise of alignment for Sym.
    std::memcpy(&symbol, symbols.data() + i * sizeof(Sym), sizeof symbol);
    // Undefined symbols are imports, not exports. From here on an unusable symbol is skipped and
    // does not fail the whole file.
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.size()) continue;
    const unsigned char binding = Binding(symbol.st_info);
    if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
    const unsigned char visibility = Visibility(symbol.st_other);
    if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
    const char* start = strings.data() + symbol.st_name;
    // The name must end inside the table; without a terminator there, reading it as a string would
    // run past the buffer.
    const void* end = std::memchr(start, '\0', strings.size() - symbol.st_name);
    if (!end) continue;
    const std::string_view name(start, static_cast<size_t>(static_cast<const char*>(end) - start));
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // When a name occurs more than once, its first qualifying entry stays.
    if (found.count(std::string(name))) continue;

    FileExport entry;
    const unsigned char type = Type(symbol.st_info);
    // An indirect function counts as code; types other than these two leave this false.
    entry.function = type == STT_FUNC || type == STT_GNU_IFUNC;
    // A 4-byte object's bytes, through the section that holds it.
    if (type == STT_OBJECT && symbol.st_size == 4 && symbol.st_shndx < SHN_LORESERVE &&
        symbol.st_shndx < count) {
      // Turns the symbol's address into a file offset: with st_value 0x4010 in a section at
      // address 0x4000 and file offset 0x3000, the word is read at 0x3010. When a check or the
      // read fails, `word` stays empty but the symbol is still reported.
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
  // Captures the view, not the bytes, so the image must stay alive during the call.
  const ReadAt read = [image](uint64_t offset, void* out, size_t size) {
    if (!Within(offset, size, image.size())) return false;
    std::memcpy(out, image.data() + offset, size);
    return true;
  };
  return ReadElfExports(image.size(), read, names, found, error);
}

bool ReadElfFileExports(const std::string& path, const std::vector<std::string>& names, FileExports& found,
                        std::string& error, FileIdentity* identity) {
  found.clear();
  // Not blocking: a FIFO put in the file's place must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = false;
  // Asks the open descriptor and not the path, so the size and identity belong to the very file
  // being read, even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "is not a regular file";
  } else {
    const ReadAt read = [fd](uint64_t offset, void* out, size_t size) {
      auto* bytes = static_cast<char*>(out);
      // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A
      // result of 0 means the file ended early, for instance because it shrank after fstat, and
      // counts as failure.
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
    // Filled for a regular file even when reading its exports failed; the earlier failures leave
    // it untouched.
    if (identity) *identity = IdentityOf(info);
  }
  ::close(fd);
  return ok;
}
