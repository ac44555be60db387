// pcisim rom on real option ROMs from the Debian ipxe-qemu and seabios packages.
#include <gtest/gtest.h>

#include "support/ScratchDirectory.h"
#include "support/PcisimTool.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using test::Pcisim;

// The tests run "pcisim rom" on option ROM files and compare its JSON with values known for those
// files. Each report has two sides: "images" is what the tool reads from the bytes, and "driver"
// holds views of what the driver registered and served for the same ROM. Two tests take whole
// ROMs, and ServedItsOwnDevice checks their driver views. The last one feeds in a cut ROM, a bare
// header and things that are no ROM, which separates exit code 1 from 2.
constexpr const char* kIpxe = "/usr/lib/ipxe/qemu/efi-e1000.rom";
constexpr const char* kVgaBios = "/usr/share/seabios/vgabios-stdvga.bin";

void RequireFile(const char* path, const char* package) {
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " missing: the Debian " << package << " package is not installed";
}

// True when some registered entry carries both ids and the ROM was requested exactly once, with
// status 0 and the given size. The count is tested before element 0 is read, so a view without
// answers gives false.
bool ServedItsOwnDevice(const nlohmann::json& view, const std::string& vendor, const std::string& device,
                        std::uint64_t size) {
  bool registered = false;
  for (const auto& id : view["registered"]) registered |= id["vendor_id"] == vendor && id["device_id"] == device;
  return registered && view["get_pci_rom"].size() == 1 && view["get_pci_rom"][0]["status"] == "0x0" &&
         view["get_pci_rom"][0]["rom_size"] == size;
}

TEST(PcisimRom, IpxeNetworkRomHasALegacyAndAnEfiImageAndIsServedFromEitherFile) {
  RequireFile(kIpxe, "ipxe-qemu");
  auto run = Pcisim(std::string("rom --json ") + kIpxe);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  auto rom = nlohmann::json::parse(run.out);
  // Read from the file: two images for 8086:100E, the second an x64 boot service driver.
  ASSERT_EQ(rom["images"].size(), 2u);
  const auto& legacy = rom["images"][0];
  const auto& efi = rom["images"][1];
  EXPECT_EQ(legacy["vendor_id"], "0x8086");
  EXPECT_EQ(legacy["device_id"], "0x100E");
  EXPECT_EQ(legacy["code_type"], 0);
  EXPECT_EQ(legacy["declared_length"], "0x12600");
  EXPECT_EQ(legacy["last"], false);
  EXPECT_EQ(legacy["class_code"], "0x020000");
  // The images lie back to back: the second starts where the first one's declared 0x12600 bytes
  // end.
  EXPECT_EQ(efi["offset"], "0x12600");
  EXPECT_EQ(efi["code_type"], 3);
  EXPECT_EQ(efi["declared_length"], "0x2aa00");
  EXPECT_EQ(efi["present_length"], "0x2aa00");
  EXPECT_EQ(efi["last"], true);
  EXPECT_EQ(efi["byte_sum"], "0x00");
  EXPECT_EQ(efi["efi"]["subsystem"], 11);
  EXPECT_EQ(efi["efi"]["machine_type"], "0x8664");
  EXPECT_EQ(efi["efi"]["compression_type"], 0);
  ASSERT_EQ(rom["driver"].size(), 2u);
  for (const auto& view : rom["driver"]) {
    // The served size is the whole ROM and not one image: 0x12600 + 0x2aa00 = 0x3d000.
    EXPECT_TRUE(ServedItsOwnDevice(view, "0x8086", "0x100E", 0x3d000)) << view.dump(2);
    EXPECT_FALSE(view.contains("not_registered")) << view.dump(2);
  }
}

TEST(PcisimRom, SeabiosVgaBiosIsOneLegacyDisplayImageServedToItsDevice) {
  RequireFile(kVgaBios, "seabios");
  auto run = Pcisim(std::string("rom --json ") + kVgaBios);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  auto rom = nlohmann::json::parse(run.out);
  ASSERT_EQ(rom["images"].size(), 1u);
  const auto& image = rom["images"][0];
  EXPECT_EQ(image["pcir_offset"], "0x99dc");
  EXPECT_EQ(image["vendor_id"], "0x1234");
  EXPECT_EQ(image["device_id"], "0x1111");
  EXPECT_EQ(image["class_code"], "0x030000");
  EXPECT_EQ(image["revision"], 0);
  EXPECT_EQ(image["declared_length"], "0x9c00");
  EXPECT_EQ(image["last"], true);
  EXPECT_FALSE(image.contains("efi"));
  // With a single image, the size served equals that image's declared length, 0x9c00.
  for (const auto& view : rom["driver"]) EXPECT_TRUE(ServedItsOwnDevice(view, "0x1234", "0x1111", 0x9c00)) << view.dump(2);
}

TEST(PcisimRom, ACutRomIsDamagedAndWhatIsNoRomIsRefused) {
  RequireFile(kIpxe, "ipxe-qemu");
  std::ifstream in(kIpxe, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  bytes.resize(0x20000);  // inside the EFI image
  test::ScratchDirectory scratch;
  auto cut = (scratch / "pcisim-rom-cut.rom").string();
  std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto run = Pcisim("rom --json " + cut);
  // Exit code 1 still comes with a full report, which is why the output can be parsed here; the
  // inputs at the end of this test give 2.
  ASSERT_EQ(run.exitCode, 1);
  auto rom = nlohmann::json::parse(run.out);
  ASSERT_EQ(rom["images"].size(), 2u);
  // What is left of the second image after the cut: 0x20000 - 0x12600 = 0xda00, against a declared
  // 0x2aa00.
  EXPECT_EQ(rom["images"][1]["present_length"], "0xda00");
  EXPECT_FALSE(rom["images"][1]["problems"].empty());

  // A header whose PCI data structure is missing: the driver reads the section and keeps nothing;
  // pcisim says so and adds its own reading, marked as its own.
  std::vector<char> headerOnly(0x200, 0);
  // 0x55 0xAA is the option ROM signature, and the next byte is the length in 512-byte units: 1
  // means 0x200, just the size of this buffer. Signature and length therefore hold, and only the
  // PCI data structure is wrong.
  headerOnly[0] = 0x55;
  headerOnly[1] = static_cast<char>(0xAA);
  headerOnly[2] = 1;
  headerOnly[0x18] = 0x40;  // PcirOffset to bytes that are not "PCIR"
  auto noPcir = (scratch / "pcisim-rom-no-pcir.rom").string();
  std::ofstream(noPcir, std::ios::binary).write(headerOnly.data(), static_cast<std::streamsize>(headerOnly.size()));
  run = Pcisim("rom --json " + noPcir);
  ASSERT_EQ(run.exitCode, 1) << run.out;
  rom = nlohmann::json::parse(run.out);
  for (const auto& view : rom["driver"]) {
    EXPECT_TRUE(view["registered"].empty()) << view.dump(2);
    EXPECT_EQ(view["not_registered"], "read from the volume but not registered") << view.dump(2);
    EXPECT_NE(view["pcisim_reading"].get<std::string>().find("PCIR"), std::string::npos) << view.dump(2);
    ASSERT_FALSE(view["section_reads"].empty());
    // The first section read succeeded, so the empty registration above comes from the content and
    // not from a failed read.
    EXPECT_EQ(view["section_reads"][0]["status"], "0x0");
    // An empty list passes too: the driver may answer with an error or not be asked, but it must
    // not serve this ROM.
    for (const auto& answer : view["get_pci_rom"]) EXPECT_NE(answer["status"], "0x0") << view.dump(2);
  }
  auto text = Pcisim("rom " + noPcir);
  EXPECT_NE(text.out.find("pcisim's own reading of the bytes:"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("scan run"), std::string::npos) << text.out;

  EXPECT_EQ(Pcisim("rom /usr/share/OVMF/OVMF_VARS_4M.fd").exitCode, 2) << "a variable store is no ROM";
  EXPECT_EQ(Pcisim("rom " + std::filesystem::temp_directory_path().string()).exitCode, 2);
  EXPECT_EQ(Pcisim("rom /nonexistent.rom").exitCode, 2);
}

}  // namespace
