/*
 * Checks how firmware is unpacked, validated, stamped with a device id and installed on a
 * simulated camera. The first group of tests works on byte vectors and files alone: a file must
 * decode to its exact image, and each kind of damage must be refused. The second group writes a
 * programmer and a firmware file, sets the simulated device's version, starts the camera and then
 * watches log lines, UI counters and simulator state. There the version must be set before the
 * camera starts, because it decides whether an upgrade happens and by which path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "capture/device/DeviceRegisters.h"
#include "capture/device/Firmware.h"
#include "tests/capture/DeviceTestSupport.h"

using namespace capture_test;

namespace {

class FirmwareFileTest : public CaptureFixture {};

// Gives the offset of the id placeholder, or image.size() when there is none, since std::search
// then returns the end.
std::size_t PlaceholderAt(const std::vector<uint8_t>& image) {
  return std::size_t(std::search(image.begin(), image.end(), kFirmwareIdPlaceholder.begin(),
                                 kFirmwareIdPlaceholder.end()) -
                     image.begin());
}

// Round trip through a file, then the ways a load can fail. A missing file and a damaged one both
// give an empty image; only the damaged flag tells them apart.
TEST_F(FirmwareFileTest, FilesDecodeToTheirImage) {
  const std::vector<uint8_t> image = MakeFirmwareImage(300);
  ASSERT_TRUE(ValidateFirmwareImage(image));
  const std::vector<uint8_t> file = MakeFirmwareFile(image);
  fixtures::WriteFile(dir / "good.dat", std::string(file.begin(), file.end()));
  const FirmwareFile loaded = LoadFirmwareFile(File("good.dat"));
  EXPECT_FALSE(loaded.damaged);
  EXPECT_EQ(loaded.image, image);

  // Damaged files: missing, not combined with the XOR table, cut short,
  // stating an absurd length.
  const FirmwareFile missing = LoadFirmwareFile(File("none.dat"));
  EXPECT_TRUE(missing.image.empty());
  EXPECT_FALSE(missing.damaged);
  EXPECT_TRUE(HasLine("cannot open firmware file"));

  std::vector<uint8_t> plain = MakeFirmwareFile(image);
  uint8_t table[kXorTableSize];
  BuildXorTable(table, kXorTableSize, kXorTableSeed);
  // XOR is its own inverse, so applying the table again takes the encoding off. The first 8 bytes
  // are skipped because the table covers only what follows them.
  XorWithTable(plain.data() + 8, plain.data() + 8, table, uint32_t(plain.size() - 8));
  std::vector<uint8_t> cut = MakeFirmwareFile(image);
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> huge = MakeFirmwareFile(image);
  // Byte 3 is the top byte of a little-endian 32-bit length, so the stated size becomes about 2
  // GB.
  huge[3] = 0x7F;
  const std::vector<std::vector<uint8_t>> damaged = {plain, cut, huge, {1, 2, 3}};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    // All four files must log the same message, so a line left by the previous one would hide a
    // missing report.
    ClearLines();
    fixtures::WriteFile(dir / "bad.dat", std::string(damaged[i].begin(), damaged[i].end()));
    const FirmwareFile bad = LoadFirmwareFile(File("bad.dat"));
    EXPECT_TRUE(bad.damaged) << i;
    EXPECT_TRUE(bad.image.empty()) << i;
    EXPECT_TRUE(HasLine("error decompressing chunk.")) << i;
  }
}

TEST_F(FirmwareFileTest, ImageChecks) {
  const std::vector<uint8_t> good = MakeFirmwareImage(16);
  EXPECT_TRUE(ValidateFirmwareImage(good));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // With 16 words of data the image is 88 bytes: 12 before the data, 64 of data and 12 after it.
  // Bytes 4 to 7 hold the section length, byte 20 lies inside the data, and the last 4 bytes are
  // the checksum. Cutting to 12 + 64 = 76 bytes therefore removes both the end section and the
  // checksum.
  const Case cases[] = {
      {"magic", [](std::vector<uint8_t>& i) { i[1] = 'Z'; }},
      {"type", [](std::vector<uint8_t>& i) { i[3] = 0xB1; }},
      {"checksum", [](std::vector<uint8_t>& i) { i.back() ^= 1; }},
      {"data", [](std::vector<uint8_t>& i) { i[20] ^= 1; }},
      {"section past the end", [](std::vector<uint8_t>& i) { i[4] = 200; }},
      {"huge section", [](std::vector<uint8_t>& i) { i[7] = 0xFF; }},
      {"no checksum", [](std::vector<uint8_t>& i) { i.resize(i.size() - 4); }},
      {"no end section", [](std::vector<uint8_t>& i) { i.resize(12 + 16 * 4); }},
      {"empty", [](std::vector<uint8_t>& i) { i.clear(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so that exactly one kind of damage is present when the check refuses
    // the image.
    std::vector<uint8_t> image = good;
    c.damage(image);
    EXPECT_FALSE(ValidateFirmwareImage(image)) << c.name;
  }
}

TEST_F(FirmwareFileTest, PatchStampsIdAndRevisionFlag) {
  struct Case {
    const char* id;
    const char* stamp;  // 14 bytes, zero-padded
    uint8_t flag;
  };
  // The flag follows the id's prefix: RIG-03 to RIG-06 give 0, 1, 15 and 11, and the ids without
  // such a prefix give 9.
  const Case cases[] = {
      {"RIG-03-1", "RIG-03-1", 0}, {"RIG-04-12345", "RIG-04-12345", 1}, {"RIG-05", "RIG-05", 15},
      {"RIG-06-9", "RIG-06-9", 11}, {"ZQ123", "ZQ123", 9},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLM", 9},  // cut to 13 characters
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = MakeFirmwareImage(64);
    // The offset has to be found before patching, because the stamp overwrites the placeholder
    // that the search looks for.
    const std::size_t at = PlaceholderAt(image);
    ASSERT_TRUE(PatchFirmwareImage(image, c.id)) << c.id;
    EXPECT_TRUE(ValidateFirmwareImage(image)) << c.id;  // checksum recomputed
    // Comparing all 14 bytes also proves that the rest of the field is cleared: "RIG-05" must be
    // followed by 8 zero bytes, with no placeholder text left over.
    std::string stamp(14, '\0');
    std::copy(c.stamp, c.stamp + std::strlen(c.stamp), stamp.begin());
    EXPECT_EQ(std::string(image.begin() + at, image.begin() + at + 14), stamp) << c.id;
    EXPECT_EQ(image[at + kFirmwareRevisionFlagOffset], c.flag) << c.id;
  }

  // Refused, leaving the image as it was: no placeholder, an invalid image,
  // no device id, no room for the flag byte.
  const std::vector<uint8_t> plain = MakeFirmwareImage(64, false);
  std::vector<uint8_t> image = plain;
  EXPECT_FALSE(PatchFirmwareImage(image, "RIG-05"));
  EXPECT_EQ(image, plain);
  image = MakeFirmwareImage(64);
  image[0] = 'X';
  EXPECT_FALSE(PatchFirmwareImage(image, "RIG-05"));
  image = MakeFirmwareImage(64);
  EXPECT_FALSE(PatchFirmwareImage(image, ""));
  EXPECT_TRUE(HasLine("There is something wrong with your device."));
  image = MakeFirmwareImage(20);  // the placeholder is 40 bytes into 80 bytes of data
  EXPECT_FALSE(PatchFirmwareImage(image, "RIG-05"));
}

// --- Upgrades through the camera ---

class FirmwareUpgradeTest : public DeviceFixture {
 protected:
  // Wraps both images in the file encoding. The programmer comes first; only the second image is
  // the one expected on the device afterwards.
  void WriteFirmware(const std::vector<uint8_t>& programmer, const std::vector<uint8_t>& firmware) {
    const std::vector<uint8_t> a = MakeFirmwareFile(programmer);
    const std::vector<uint8_t> b = MakeFirmwareFile(firmware);
    fixtures::WriteFile(dir / kProgrammerFirmwareFile, std::string(a.begin(), a.end()));
    fixtures::WriteFile(dir / kDeviceFirmwareFile, std::string(b.begin(), b.end()));
  }
  // Resets the simulator with the new version, so it belongs before Start and before a test arms
  // any upload or flash failure.
  void SetVersion(int version) {
    settings.firmwareVersion = version;
    Sim().Reset(settings);
  }
  // Keeps log order and repeats, so a test can compare the whole progress sequence, including that
  // of a repeated upload.
  std::vector<std::string> ProgressLines() {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.rfind("Progress: ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// Version 11 is upgraded through registers and needs no replug. The repeated upload counts as a
// second start, yet the UI is told of one update and one finish.
TEST_F(FirmwareUpgradeTest, RegisterPathUploadsTheStampedImage) {
  SetVersion(11);
  const std::vector<uint8_t> firmware = MakeFirmwareImage(244);  // 1000 bytes, sent as 512 words
  ASSERT_EQ(firmware.size(), 1000u);
  WriteFirmware(MakeFirmwareImage(32, false), firmware);
  Sim().CorruptUploads(1);  // the first upload is not confirmed and is repeated
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(cam.WaitForFirstConnection(15000));
  EXPECT_EQ(Sim().FirmwareVersion(), 12);
  EXPECT_EQ(Sim().UploadsStarted(), 2);
  EXPECT_EQ(ui.updating.load(), 1);
  EXPECT_EQ(ui.finished.load(), 1);
  for (const char* line : {"Device firmware out of date. Initiating mandatory upgrade...",
                           "This may take a couple of minutes...", "Old version: 11", "New version: 12",
                           "Firmware update succeeded."}) {
    EXPECT_TRUE(HasLine(line)) << line;
  }
  // Per upload: 0, then 10 to 99 as the words go out.
  std::vector<std::string> once = {"Progress: 0%"};
  for (int p = 10; p <= 99; ++p) once.push_back("Progress: " + std::to_string(p) + "%");
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  // An exact match: 91 lines per upload, 182 in all, so a skipped or doubled percentage fails.
  EXPECT_EQ(ProgressLines(), expected);

  std::vector<uint8_t> stamped = firmware;
  // The expected image is built with the same patch function, so this checks that the stamped
  // bytes arrive intact. The id has exactly 13 characters and is stamped uncut.
  ASSERT_TRUE(PatchFirmwareImage(stamped, "RIG-05-S00001"));
  EXPECT_EQ(Sim().FlashedImage(), stamped);
  EXPECT_EQ(cam.GetDeviceId(), "RIG-05-S00001");
  CountingConsumer consumer;
  EXPECT_TRUE(cam.Run(&consumer, 1));
}

// Version 7 goes through the boot loader and ends by waiting for a replug. The programmer image
// has no placeholder here, which shows that only the device firmware has to be stamped.
TEST_F(FirmwareUpgradeTest, BootLoaderPathProgramsRamThenFlash) {
  SetVersion(7);
  const std::vector<uint8_t> firmware = MakeFirmwareImage(100);
  WriteFirmware(MakeFirmwareImage(32, false), firmware);
  Sim().FailFlashWrites(1);  // one failed flash write is tried again
  UVCIntCapture& cam = Start();
  ASSERT_TRUE(Eventually([&] { return Sim().AwaitingReplug(); }, 15000));
  ASSERT_TRUE(Eventually([&] { return ui.finished.load() == 1; }));
  EXPECT_TRUE(HasLine("Firmware update succeeded."));
  EXPECT_TRUE(HasLine("Vorn device must be unplugged and plugged back in."));
  EXPECT_FALSE(cam.BootPhase());
  // This counter belongs to the register path, so zero shows that the boot loader path was taken.
  EXPECT_EQ(Sim().UploadsStarted(), 0);
  std::vector<uint8_t> stamped = firmware;
  ASSERT_TRUE(PatchFirmwareImage(stamped, "RIG-05-S00001"));
  EXPECT_EQ(Sim().FlashedImage(), stamped);
  EXPECT_FALSE(cam.WaitForFirstConnection(200));  // waits for the user to replug

  Sim().Unplug();
  Sim().Plug();
  ASSERT_TRUE(cam.WaitForFirstConnection(5000));
  EXPECT_EQ(Sim().FirmwareVersion(), 12);
  // Still one: the replugged device reports version 12, so no second upgrade begins.
  EXPECT_EQ(ui.updating.load(), 1);
}

TEST_F(FirmwareUpgradeTest, BadFirmwareFilesChangeNothingOnTheDevice) {
  struct Case {
    const char* name;
    std::function<void()> files;
    const char* line;
  };
  // The cases capture this image by reference, so it must outlive them.
  const std::vector<uint8_t> good = MakeFirmwareImage(64);
  const Case cases[] = {
      {"missing", [] {}, "Unable to find firmware to install."},
      {"corrupt programmer",
       [this, &good] {
         // Valid files are written first and the programmer is then overwritten, leaving it as the
         // only fault.
         WriteFirmware(good, good);
         fixtures::WriteFile(dir / kProgrammerFirmwareFile, "corrupt");
       },
       "Invalid firmware detected."},
      {"bad checksum",
       [this, &good] {
         std::vector<uint8_t> bad = good;
         bad.back() ^= 1;
         WriteFirmware(good, bad);
       },
       "Invalid firmware detected."},
      {"no placeholder",
       [this] { WriteFirmware(MakeFirmwareImage(64), MakeFirmwareImage(64, false)); },
       "Invalid firmware detected."},
  };
  for (int version : {7, 10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
      // Files of the previous case must go, because the "missing" case writes none and relies on
      // an empty start.
      std::filesystem::remove(dir / kProgrammerFirmwareFile);
      std::filesystem::remove(dir / kDeviceFirmwareFile);
      c.files();
      SetVersion(version);
      // Three cases expect the same line, so an old one would end the wait below before this
      // camera had done anything.
      ClearLines();
      UVCIntCapture& cam = Start();
      ASSERT_TRUE(Eventually([&] { return HasLine(c.line); }));
      // Time for a wrongly continued upgrade to show itself; without it the checks below could
      // pass merely by running too early.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(cam.WaitForFirstConnection(10));  // parked
      EXPECT_EQ(Sim().FirmwareVersion(), version);
      EXPECT_FALSE(Sim().InBootLoader());
      EXPECT_EQ(Sim().UploadsStarted(), 0);
      EXPECT_EQ(Sim().Register(device_register::kCommand), 0);
      EXPECT_EQ(Sim().DataPortWrites(), 16);  // the authentication's writes only
      EXPECT_EQ(ui.finished.load(), 0);
      // Ends this camera before the next round removes the files and resets the simulator under
      // it.
      camera.reset();  // a parked thread ends with the camera
    }
  }
}

}  // namespace
