// The reader of a shared object's exports, over a small image the test lays
// out itself (ELF header, program headers, a 4-byte constant, the dynamic
// string and symbol tables, a dynamic segment, the section headers last) and
// over damaged copies of it.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/platform/ElfExports.h"
#include "tests/fixtures/Fixtures.h"

namespace {

namespace fs = std::filesystem;

// The value the reader must return from the image's bytes; it is written there in this machine's
// byte order.
constexpr uint32_t kConstant = 7;
// Deliberately no file offset: 8192 lies past the end of the small image, so the constant can be
// reached only by translating the address through its section.
constexpr ElfW(Addr) kConstantAddress = 0x2000;
// The tests use these by index: 0 is the constant, 1 the version function, 2 "init". MakeImage()
// lays out the string table in the same order.
const std::vector<std::string> kNames = {"vorn_output_plugin_interface",
                                         "vorn_output_plugin_interface_version", "init"};

// The machine this test runs on, from its own executable's ELF header.
ElfW(Half) ThisMachine() {
  // Zeroed first, so a failed read yields machine 0 and not a stray value.
  ElfW(Ehdr) header{};
  std::ifstream(std::string("/proc/self/exe"), std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof header);
  return header.e_machine;
}
// Another machine: AArch64, unless that is this one.
ElfW(Half) AnotherMachine() { return ThisMachine() == EM_AARCH64 ? EM_X86_64 : EM_AARCH64; }

// The image and where its parts lie.
struct Image {
  // The offsets below are set once by MakeImage() and do not follow later changes, so a case that
  // shortens or replaces the bytes must not use the accessors for a part that is gone.
  std::string bytes;
  size_t segments = 0;  // offset of the program headers
  size_t constant = 0;  // of the constant's bytes
  size_t strings = 0;   // of the string table
  size_t symbols = 0;   // of the symbol table
  size_t dynamic = 0;   // of the dynamic segment
  size_t sections = 0;  // of the section headers

  // Gives a view into the bytes, without a range check. Anything that reallocates the string
  // leaves such a reference dangling.
  template <typename T>
  T& at(size_t offset) {
    return *reinterpret_cast<T*>(bytes.data() + offset);
  }
  ElfW(Ehdr) & header() { return at<ElfW(Ehdr)>(0); }
  // Segment 0 loads everything before the section headers; segment 1 is the
  // dynamic one, within it.
  ElfW(Phdr) & segment(size_t i) { return at<ElfW(Phdr)>(segments + i * sizeof(ElfW(Phdr))); }
  // Section 1 the symbols, 2 their strings, 3 the constant's.
  ElfW(Shdr) & section(size_t i) { return at<ElfW(Shdr)>(sections + i * sizeof(ElfW(Shdr))); }
  // Symbol 1 the constant, 2 the version function, 3 "init".
  ElfW(Sym) & symbol(size_t i) { return at<ElfW(Sym)>(symbols + i * sizeof(ElfW(Sym))); }
};

// A symbol's binding and type, as both word sizes pack them.
unsigned char Info(unsigned binding, unsigned type) {
  // Binding in the upper four bits, type in the lower four: a global function is 1 and 2, packed
  // as 0x12.
  return static_cast<unsigned char>((binding << 4) | (type & 0xf));
}

// Rounds up to a multiple of 8: 252 becomes 256, and 256 stays.
size_t Aligned(size_t n) { return (n + 7) & ~size_t{7}; }

// Works in two passes. The first grows the bytes part by part and notes each offset; the second
// takes references into them and fills in the headers. The order matters, since growing the string
// after a reference was taken could move the bytes away from under it. On a 64-bit machine the
// parts start at 64 (program headers), 176 (constant), 180 (strings), 256 (symbols), 352 (dynamic)
// and 384 (section headers), and the image ends at 640.
Image MakeImage() {
  Image image;
  image.bytes.assign(sizeof(ElfW(Ehdr)), '\0');
  image.segments = image.bytes.size();
  image.bytes.resize(image.segments + 2 * sizeof(ElfW(Phdr)), '\0');
  image.constant = image.bytes.size();
  image.bytes.append(reinterpret_cast<const char*>(&kConstant), sizeof kConstant);
  image.strings = image.bytes.size();
  // The leading zero byte makes offset 0 the empty name, as ELF expects. The names then start at
  // 1, 30 and 67, and the table is 72 bytes long.
  const std::string strings = std::string(1, '\0') + kNames[0] + '\0' + kNames[1] + '\0' + kNames[2] + '\0';
  image.bytes += strings;
  // The names end at an odd place, and the symbols are accessed through typed references, which
  // need proper alignment.
  image.symbols = Aligned(image.bytes.size());
  // Four entries for three names: symbol 0 is the reserved null symbol and stays zero.
  image.bytes.resize(image.symbols + 4 * sizeof(ElfW(Sym)), '\0');
  image.dynamic = image.bytes.size();
  image.bytes.resize(image.dynamic + 2 * sizeof(ElfW(Dyn)), '\0');  // DT_NULL entries
  image.sections = image.bytes.size();
  // Section 0 likewise stays zero, except in the case that stores a section count in it.
  image.bytes.resize(image.sections + 4 * sizeof(ElfW(Shdr)), '\0');

  ElfW(Ehdr)& header = image.header();
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  // Word size and byte order follow the machine the test is built for, because the reader refuses
  // a file that differs in either.
  header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = ThisMachine();
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(ElfW(Ehdr));
  header.e_phoff = image.segments;
  header.e_phentsize = sizeof(ElfW(Phdr));
  header.e_phnum = 2;
  header.e_shoff = image.sections;
  header.e_shentsize = sizeof(ElfW(Shdr));
  header.e_shnum = 4;

  ElfW(Phdr)& load = image.segment(0);
  // Offset and address stay 0, so within this segment a file offset and a memory address are the
  // same number. It ends where the section headers begin, which lets a case damage those without
  // touching what is loaded.
  load.p_type = PT_LOAD;
  load.p_filesz = load.p_memsz = image.sections;
  ElfW(Phdr)& dynamic = image.segment(1);
  dynamic.p_type = PT_DYNAMIC;
  // Must lie in the file and also inside the loadable segment's memory; separate cases break each
  // of the two. Equal values work because the loadable segment maps offset 0 to address 0.
  dynamic.p_offset = dynamic.p_vaddr = image.dynamic;
  dynamic.p_filesz = dynamic.p_memsz = 2 * sizeof(ElfW(Dyn));

  ElfW(Shdr)& symbols = image.section(1);
  symbols.sh_type = SHT_DYNSYM;
  symbols.sh_offset = image.symbols;
  symbols.sh_size = 4 * sizeof(ElfW(Sym));
  symbols.sh_entsize = sizeof(ElfW(Sym));
  // The index of the section holding the symbols' names. The reader follows this link, so pointing
  // it at 99 or changing that section's type makes the symbol table unusable.
  symbols.sh_link = 2;
  ElfW(Shdr)& names = image.section(2);
  names.sh_type = SHT_STRTAB;
  names.sh_offset = image.strings;
  // Ends exactly at the zero byte after "init". Taking one byte off therefore leaves that name
  // unended and drops it, while the two before it are still found.
  names.sh_size = strings.size();
  ElfW(Shdr)& data = image.section(3);
  data.sh_type = SHT_PROGBITS;
  data.sh_offset = image.constant;
  // The word's place in the file is its address, less this one, plus the section's offset: 0x2000
  // - 0x2000 + 176 = 176 on a 64-bit machine.
  data.sh_addr = kConstantAddress;
  // Exactly the constant's four bytes, so moving the symbol by 2 either way puts part of it
  // outside the section, and the reader must then give no word.
  data.sh_size = sizeof kConstant;

  // Adds a global symbol in section 3. The two functions share the constant's address, which does
  // no harm, as the tests look only at their names and types.
  const auto symbol = [&](size_t i, size_t name, unsigned char type, ElfW(Word) size) {
    ElfW(Sym)& entry = image.symbol(i);
    entry.st_name = static_cast<ElfW(Word)>(name);
    entry.st_info = Info(STB_GLOBAL, type);
    entry.st_shndx = 3;
    entry.st_value = kConstantAddress;
    entry.st_size = size;
  };
  // The size must be that of the 4-byte word: with 8 the symbol is still found, but without a
  // value.
  symbol(1, 1, STT_OBJECT, sizeof kConstant);
  // Skips the leading zero byte, the first name and its end: 1 + 28 + 1 = 30. The next one adds 36
  // + 1 and arrives at 67.
  symbol(2, 1 + kNames[0].size() + 1, STT_FUNC, 0);
  symbol(3, 1 + kNames[0].size() + 1 + kNames[1].size() + 1, STT_FUNC, 0);
  return image;
}

// The defaults describe the untouched image, so a case states just what its damage changes.
struct Expected {
  bool ok = true;
  std::string error;                         // part of the error when not ok
  bool constant = true;                      // the constant is found
  // Empty when the name is exported but no value can be read for it, which is different from the
  // name not being found.
  std::optional<uint32_t> word = kConstant;  // and its value
  bool function = true;                      // the version function is found
  bool init = true;                          // "init" is found
  bool constantIsCode = false;               // the constant's name is a function's
};

struct MalformedCase {
  const char* name;
  // Applied to a fresh image for each case, so no damage carries over.
  std::function<void(Image&)> change;
  Expected expected;
};

// The text is searched for within the message, so a case can name the part that matters and leave
// out numbers that depend on the machine.
Expected Refused(const char* error) {
  Expected e;
  e.ok = false;
  e.error = error;
  return e;
}
// For damage that does not spoil the file as a whole: it is still accepted, and just the named
// exports or the word are missing.
Expected Without(bool constant, std::optional<uint32_t> word, bool function = true, bool init = true) {
  Expected e;
  e.constant = constant;
  e.word = word;
  e.function = function;
  e.init = init;
  return e;
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// Runs one case: builds the image, damages it, reads it and compares. A refusal must carry its
// reason and leave no exports behind, so a caller cannot mistake a partial result for a good one.
TEST_P(Malformed, FilesGiveTheirExportsOrAnError) {
  Image image = MakeImage();
  GetParam().change(image);
  const Expected& expected = GetParam().expected;
  FileExports found;
  std::string error;
  ASSERT_EQ(ReadElfExports(image.bytes, kNames, found, error), expected.ok) << error;
  if (!expected.ok) {
    EXPECT_NE(error.find(expected.error), std::string::npos) << error;
    EXPECT_TRUE(found.empty());
    return;
  }
  // An assertion and not an expectation, because at() below would throw if the name were absent.
  ASSERT_EQ(found.count(kNames[0]) == 1, expected.constant);
  if (expected.constant) {
    EXPECT_EQ(found.at(kNames[0]).function, expected.constantIsCode);
    // Compares two optionals, so a missing word matches only where the case expects none.
    EXPECT_EQ(found.at(kNames[0]).word, expected.word);
  }
  ASSERT_EQ(found.count(kNames[1]) == 1, expected.function);
  if (expected.function) {
    EXPECT_TRUE(found.at(kNames[1]).function);
  }
  EXPECT_EQ(found.count(kNames[2]) == 1, expected.init);
}

// Goes from the file as a whole to its details: ELF header, program headers, section headers,
// symbol and string tables, then single symbols. Damage to the structure is refused, while damage
// to one symbol costs that symbol or its value. Offsets of ~ElfW(Off){0} - 8 test for overflow: on
// a 64-bit machine, adding 112 bytes of program headers to 2^64 - 9 wraps to 103, which would seem
// to lie inside the file. Case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(
        MalformedCase{"Whole", [](Image&) {}, Expected{}},
        MalformedCase{"Empty", [](Image& i) { i.bytes.clear(); }, Refused("is not an ELF file")},
        MalformedCase{"Text", [](Image& i) { i.bytes = "not a library at all\n"; },
                      Refused("is not an ELF file")},
        MalformedCase{
            "OtherWordSize",
            [](Image& i) { i.header().e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; },
            Refused("another word size or byte order")},
        MalformedCase{"TruncatedHeader", [](Image& i) { i.bytes.resize(sizeof(ElfW(Ehdr)) - 1); },
                      Refused("truncated within its ELF header")},
        MalformedCase{"Program", [](Image& i) { i.header().e_type = ET_EXEC; },
                      Refused("is not a shared object")},
        MalformedCase{"AnotherMachine", [](Image& i) { i.header().e_machine = AnotherMachine(); },
                      // Both named where the test knows the names.
                      Refused(ThisMachine() == EM_X86_64
                                  ? "is built for another machine (AArch64, not this program's x86-64)"
                                  : "is built for another machine (")},
        MalformedCase{"NoProgramHeaders", [](Image& i) { i.header().e_phoff = 0; },
                      Refused("has no program headers")},
        MalformedCase{"NoProgramHeaderCount", [](Image& i) { i.header().e_phnum = 0; },
                      Refused("has no program headers")},
        MalformedCase{"OtherProgramHeaderSize", [](Image& i) { i.header().e_phentsize = 32; },
                      Refused("program headers of another size")},
        MalformedCase{"ProgramHeadersPastTheEnd",
                      [](Image& i) { i.header().e_phoff = i.bytes.size() - sizeof(ElfW(Phdr)) + 1; },
                      Refused("its program headers lie past its end")},
        MalformedCase{"ProgramHeadersAtTheLastOffset",
                      [](Image& i) { i.header().e_phoff = ~ElfW(Off){0} - 8; },
                      Refused("its program headers lie past its end")},
        MalformedCase{"NoLoadableSegment", [](Image& i) { i.segment(0).p_type = PT_NOTE; },
                      Refused("has no loadable segments")},
        // What a file cut in its middle, its section headers put back, looks
        // like: the loader would map the segment past the file's end.
        MalformedCase{"ALoadableSegmentPastTheEnd",
                      [](Image& i) { i.segment(0).p_filesz = i.segment(0).p_memsz = i.bytes.size() + 1; },
                      [] {
                        // Checks the complete message, which tells a maintainer how much is
                        // missing; on a 64-bit machine it names 641 and 640 bytes.
                        Expected e;
                        e.ok = false;
                        // The numbers are the image's own: its segment's
                        // size at offset 0, one byte more than the file.
                        const size_t size = MakeImage().bytes.size();
                        e.error = "is truncated or damaged: its loadable segment of " + std::to_string(size + 1) +
                                  " bytes at offset 0 reaches past its end at " + std::to_string(size) + " bytes";
                        return e;
                      }()},
        MalformedCase{"ALoadableSegmentAtTheLastOffset",
                      [](Image& i) { i.segment(0).p_offset = ~ElfW(Off){0} - 8; },
                      Refused("its loadable segment of")},
        MalformedCase{"ALoadableSegmentWrappingAround",
                      [](Image& i) {
                        // With 64-bit fields the size is 2^64 - 9, and 16 more wraps round to 7,
                        // so a plain sum compared with the file's size would pass. The memory size
                        // is set to match, or the case could be refused for having more bytes in
                        // the file than in memory.
                        i.segment(0).p_offset = 16;
                        i.segment(0).p_filesz = i.segment(0).p_memsz = ~ElfW(Xword){0} - 8;
                      },
                      Refused("its loadable segment of")},
        MalformedCase{"ASecondLoadableSegmentPastTheEnd",
                      [](Image& i) {
                        // Segment 0 stays valid, so this shows that the check does not stop at the
                        // first loadable segment. The new one starts at the file's end and keeps
                        // its size of two dynamic entries, all of them outside.
                        i.segment(1).p_type = PT_LOAD;
                        i.segment(1).p_offset = i.bytes.size();
                      },
                      Refused("its loadable segment of")},
        MalformedCase{"MoreBytesInTheFileThanInMemory", [](Image& i) { i.segment(0).p_memsz -= 1; },
                      Refused("more bytes in the file than in memory")},
        MalformedCase{"TheDynamicSegmentPastTheEnd", [](Image& i) { i.segment(1).p_offset = i.bytes.size() - 1; },
                      Refused("its dynamic segment of")},
        MalformedCase{"TheDynamicSegmentAtTheLastOffset",
                      [](Image& i) { i.segment(1).p_offset = ~ElfW(Off){0} - 8; },
                      Refused("its dynamic segment of")},
        MalformedCase{"TheDynamicSegmentOutsideTheLoadableOne",
                      [](Image& i) { i.segment(1).p_vaddr = i.segment(0).p_memsz; },
                      Refused("its dynamic segment lies outside its loadable segments")},
        MalformedCase{"TheDynamicSegmentReachingOutOfTheLoadableOne",
                      [](Image& i) { i.segment(0).p_memsz = i.segment(0).p_filesz = i.dynamic + 1; },
                      Refused("its dynamic segment lies outside its loadable segments")},
        // Only what the loader maps must lie in the file.
        MalformedCase{"ANoteSegmentPastTheEnd",
                      [](Image& i) {
                        // The offset is one that gets a loadable or dynamic segment refused. The
                        // change also leaves the image without a dynamic segment, and the exports
                        // are still found, through the section headers.
                        i.segment(1).p_type = PT_NOTE;
                        i.segment(1).p_offset = ~ElfW(Off){0} - 8;
                      },
                      Expected{}},
        MalformedCase{"NoSectionHeaders", [](Image& i) { i.header().e_shoff = 0; },
                      Refused("has no section headers")},
        MalformedCase{"OtherSectionHeaderSize", [](Image& i) { i.header().e_shentsize = 16; },
                      Refused("section headers of another size")},
        MalformedCase{"SectionHeadersPastTheEnd", [](Image& i) { i.bytes.resize(i.bytes.size() - 1); },
                      Refused("its section headers lie past its end")},
        MalformedCase{"SectionHeadersAtTheLastOffset",
                      [](Image& i) { i.header().e_shoff = ~ElfW(Off){0} - 8; },
                      Refused("its section headers lie past its end")},
        MalformedCase{"ACountPastTheEnd", [](Image& i) { i.header().e_shnum = 0xffff; },
                      Refused("its section headers lie past its end")},
        MalformedCase{"AnImpossibleCount",
                      [](Image& i) {
                        // In ELF a count of 0 with section headers present means that the real
                        // count is in section 0's size. A claim of 2^30 sections must be refused
                        // from the number itself, before anything is sized or looped by it.
                        i.header().e_shnum = 0;
                        i.section(0).sh_size = ElfW(Xword){1} << 30;
                      },
                      Refused("impossible number of sections")},
        MalformedCase{"SymbolsOfAnotherSize", [](Image& i) { i.section(1).sh_entsize = 16; },
                      Refused("malformed dynamic symbol table")},
        MalformedCase{"APartSymbol", [](Image& i) { i.section(1).sh_size -= 1; },
                      Refused("malformed dynamic symbol table")},
        MalformedCase{"StringsOutOfRange", [](Image& i) { i.section(1).sh_link = 99; },
                      Refused("without its string table")},
        MalformedCase{"StringsNotAStringTable", [](Image& i) { i.section(2).sh_type = SHT_PROGBITS; },
                      Refused("without its string table")},
        MalformedCase{"SymbolsPastTheEnd", [](Image& i) { i.section(1).sh_size = 1000 * sizeof(ElfW(Sym)); },
                      Refused("within its dynamic symbol table")},
        MalformedCase{"SymbolsAtTheLastOffset", [](Image& i) { i.section(1).sh_offset = ~ElfW(Off){0} - 8; },
                      Refused("within its dynamic symbol table")},
        MalformedCase{"HugeStrings", [](Image& i) { i.section(2).sh_size = ElfW(Xword){1} << 40; },
                      Refused("within its dynamic string table")},
        MalformedCase{"NoSymbolTable", [](Image& i) { i.section(1).sh_type = SHT_PROGBITS; },
                      Without(false, std::nullopt, false, false)},
        MalformedCase{"ANameOutOfRange", [](Image& i) { i.symbol(1).st_name = 1u << 30; },
                      Without(false, std::nullopt)},
        MalformedCase{"AnUnendedName", [](Image& i) { i.section(2).sh_size -= 1; },
                      Without(true, kConstant, true, false)},
        MalformedCase{"Undefined", [](Image& i) { i.symbol(1).st_shndx = SHN_UNDEF; },
                      Without(false, std::nullopt)},
        MalformedCase{"Hidden", [](Image& i) { i.symbol(1).st_other = STV_HIDDEN; },
                      Without(false, std::nullopt)},
        MalformedCase{"Local", [](Image& i) { i.symbol(1).st_info = Info(STB_LOCAL, STT_OBJECT); },
                      Without(false, std::nullopt)},
        MalformedCase{"AFunctionUnderTheConstantsName",
                      [](Image& i) { i.symbol(1).st_info = Info(STB_GLOBAL, STT_FUNC); },
                      [] {
                        // The name is found but marked as a function, and its bytes are not read
                        // as a value although they still hold 7.
                        Expected e = Without(true, std::nullopt);
                        e.constantIsCode = true;
                        return e;
                      }()},
        MalformedCase{"AnotherSize", [](Image& i) { i.symbol(1).st_size = 8; }, Without(true, std::nullopt)},
        MalformedCase{"BeyondItsSection", [](Image& i) { i.symbol(1).st_value += 2; },
                      Without(true, std::nullopt)},
        MalformedCase{"BeforeItsSection", [](Image& i) { i.symbol(1).st_value -= 2; },
                      Without(true, std::nullopt)},
        MalformedCase{"InANoBitsSection", [](Image& i) { i.section(3).sh_type = SHT_NOBITS; },
                      Without(true, std::nullopt)},
        MalformedCase{"ItsSectionPastTheEnd", [](Image& i) { i.section(3).sh_offset = ~ElfW(Off){0} - 2; },
                      Without(true, std::nullopt)},
        MalformedCase{"ASectionIndexOutOfRange", [](Image& i) { i.symbol(1).st_shndx = 99; },
                      Without(true, std::nullopt)},
        MalformedCase{"AnAbsoluteValue", [](Image& i) { i.symbol(1).st_shndx = SHN_ABS; },
                      Without(true, std::nullopt)}),
    [](const auto& info) { return std::string(info.param.name); });

// Every part of a whole image is refused: its section headers come last, and
// its loadable segment reaches up to them.
TEST(ElfExports, EveryTruncatedImageIsRefused) {
  const Image image = MakeImage();
  // Starts at the empty file and stops one byte short of the whole image, which would be accepted.
  for (size_t size = 0; size < image.bytes.size(); ++size) {
    FileExports found;
    std::string error;
    // The view is cut without copying and ends at the given size. Results are new for each length,
    // so an error left from the last one cannot hide a missing message.
    EXPECT_FALSE(ReadElfExports(std::string_view(image.bytes).substr(0, size), kNames, found, error)) << size;
    EXPECT_FALSE(error.empty()) << size;
  }
}

TEST(ElfExports, FilesAreReadFromDisk) {
  fixtures::TempDir folder;
  const fs::path file = folder.path() / "image.so";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(file, std::ios::binary) << MakeImage().bytes;
  FileExports found;
  std::string error;
  ASSERT_TRUE(ReadElfFileExports(file.string(), kNames, found, error)) << error;
  EXPECT_EQ(found.at(kNames[0]).word, kConstant);
  // A directory exists and can even be opened on Linux, so it needs its own check and message,
  // apart from that for a missing file.
  EXPECT_FALSE(ReadElfFileExports(folder.path().string(), kNames, found, error));
  EXPECT_EQ(error, "is not a regular file");
  EXPECT_FALSE(ReadElfFileExports((folder.path() / "missing.so").string(), kNames, found, error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

}  // namespace
