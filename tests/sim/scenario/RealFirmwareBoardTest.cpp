// Firmware nobody here wrote, brought in through a board's flash image entry: the VGA BIOS of
// the seabios package inside a flash image of our own making, and the OVMF code image.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/BothImagesFixture.h"
#include "sim/base/GuidNames.h"
#include "sim/base/InputFile.h"
#include "sim/board/BoardJson.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/FlashImage.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/rom/OptionRomReport.h"
#include "support/ScratchDirectory.h"

namespace {

constexpr const char* kVgaBios = "/usr/share/seabios/vgabios-stdvga.bin";
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";

class RealFirmwareBoard : public test::BothImages {};

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

const nlohmann::json* RomAnswerFor(const nlohmann::json& report, const std::string& bdf) {
  for (const auto& request : report["pci"]["rom_requests"]) {
    if (request["bdf"] == bdf) return &request;
  }
  return nullptr;
}

TEST_P(RealFirmwareBoard, VgaBiosInAFlashImageServesTheDisplayDeviceAsTheFirstOptionRomFile) {
  sim::InputFile vga = sim::ReadInputFile(kVgaBios, "VGA BIOS", 1u << 20);
  if (!vga.Ok()) GTEST_SKIP() << vga.error;

  // The flash image: an FFS2 volume holding the VGA BIOS as the first option ROM file, then a
  // variable store, which must be reported and not installed.
  sim::fv::VolumeSpec romVolume;
  sim::fv::FileSpec file;
  file.name = sim::kFirstOptionRomFile;
  file.sections = {sim::fv::UserInterfaceSection(u"VgaBios"), sim::fv::RawSection(vga.bytes)};
  romVolume.files.push_back(std::move(file));
  std::vector<std::uint8_t> flash = sim::fv::BuildVolume(romVolume);
  const std::size_t storeOffset = flash.size();
  sim::fv::VolumeSpec store;
  store.fileSystem = sim::fv::kVariableStoreFileSystemGuid;
  std::vector<std::uint8_t> storeBytes = sim::fv::BuildVolume(store);
  flash.insert(flash.end(), storeBytes.begin(), storeBytes.end());

  test::ScratchDirectory dir;
  WriteBytes(dir / "flash.fd", flash);
  // The display device has the IDs and class of the BIOS's PCI data structure; the image entry
  // comes before a built volume holding the default second option ROM file.
  auto boardPath = dir.Write("vga.json", R"({
    "pci": [{"name": "display", "bus": 0, "device": 2, "function": 0,
             "vendor_id": "0x1234", "device_id": "0x1111", "class": "0x030000"}],
    "firmware_volumes": [
      {"name": "flash", "image": "flash.fd"},
      {"name": "option-roms", "files": [{"guid": "6C568B33-E41D-420D-8591-A08BB06B33FD",
        "images": [{"code_type": "efi", "vendor_id": "0x1002", "device_id": "0x1638", "class": "0x030000"}]}]}
    ]})");
  sim::BootOptions options;
  options.board = sim::LoadBoardFile(boardPath.string());
  auto report = BootAndCompare(options, sim::BootOutcome::Completed);
  EXPECT_TRUE(report["faults"].empty()) << report["faults"].dump(2);

  const nlohmann::json* answer = RomAnswerFor(report, "00:02.0");
  ASSERT_NE(answer, nullptr) << report["pci"].dump(2);
  EXPECT_EQ((*answer)["status"], "0x0");
  EXPECT_EQ((*answer)["rom_size"], vga.bytes.size());
  EXPECT_EQ((*answer)["sha256"], sim::Sha256Text(vga.bytes));
  EXPECT_EQ((*answer)["rom_file"], sim::GuidText(sim::kFirstOptionRomFile));
  EXPECT_EQ((*answer)["rom_volume"], "flash@0x0");

  const auto& rejected = report["option_roms"]["rejected_volumes"];
  ASSERT_EQ(rejected.size(), 1u) << rejected.dump(2);
  EXPECT_EQ(rejected[0]["volume"], fmt::format("flash@{:#x}", storeOffset));
  EXPECT_NE(rejected[0]["reason"].get<std::string>().find("variable store"), std::string::npos) << rejected.dump();
}

TEST_P(RealFirmwareBoard, OvmfCodeImageBootsWithEveryVolumeInstalledNestedOnesAfterTheirParent) {
  if (!std::filesystem::is_regular_file(kOvmfCode)) GTEST_SKIP() << kOvmfCode << " is not installed";
  sim::BootOptions options;
  options.board.firmwareVolumes.push_back({"ovmf", {}, false, false, std::string(kOvmfCode)});
  auto report = BootAndCompare(options, sim::BootOutcome::Completed);
  EXPECT_TRUE(report["faults"].empty()) << report["faults"].dump(2);
  EXPECT_TRUE(report["option_roms"]["rejected_volumes"].empty()) << report["option_roms"].dump(2);

  options.imagePath = test::ImagePath(GetParam());
  sim::BootSession session(options);
  session.Run();
  const sim::FirmwareVolumes& volumes = session.platform().volumes();
  // The two default volumes, then the image's: its main volume, the two volumes of the
  // LZMA-compressed volume-image file (PEI and DXE) right after it, and the volume at 0x348000.
  ASSERT_EQ(volumes.Count(), 6u);
  const std::string nested = "ovmf@0x0/9E21FD93-9C72-4C15-8C4B-E77F1DB2D792";
  EXPECT_EQ(volumes.At(2).name, "ovmf@0x0");
  EXPECT_EQ(volumes.At(3).name, nested);
  EXPECT_EQ(volumes.At(4).name, nested);
  EXPECT_EQ(volumes.At(5).name, "ovmf@0x348000");
  for (std::size_t i : {3u, 4u}) EXPECT_EQ(volumes.Protocol(i)->ParentHandle, volumes.At(2).handle);
  EXPECT_EQ(volumes.Protocol(5)->ParentHandle, nullptr);

  // The DXE core file sits in the decompressed volume; the platform reads its PE32 section.
  const EFI_GUID dxeCore = {0xD6A2CB7F, 0x6A18, 0x4E2F, {0xB4, 0x3B, 0x99, 0x20, 0xA7, 0x33, 0x70, 0x0A}};
  bool found = false;
  for (std::size_t i = 0; i < volumes.Count(); ++i) {
    const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = volumes.Protocol(i);
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    if (fv->ReadSection(fv, &dxeCore, 0x10, 0, &buffer, &size, &authentication) == EFI_SUCCESS) {
      found = true;
      EXPECT_EQ(volumes.At(i).name, nested);
      EXPECT_EQ(static_cast<const std::uint8_t*>(buffer)[0], 'M');
    }
  }
  EXPECT_TRUE(found);
}

INSTANTIATE_FOR_BOTH_IMAGES(RealFirmwareBoard);

}  // namespace
