// A platform with firmware volumes the test composes, and the driver image started in it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PlatformPciDxe.h"
#include "sim/Platform.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/FirmwareVolumes.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/image/HostImage.h"
#include "sim/rom/OptionRomBuilder.h"
#include "sim/rom/OptionRomReport.h"
#include "support/ImageFixture.h"

namespace optrom {

using Bytes = std::vector<std::uint8_t>;
using sim::kFirstOptionRomFile;
using sim::kSecondOptionRomFile;

inline bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct RomFile {
  EFI_GUID name;
  Bytes rom;
};

// A volume holding each ROM as the raw section of a freeform file, after a user interface section.
inline Bytes VolumeOf(const std::vector<RomFile>& files) {
  sim::fv::VolumeSpec spec;
  for (const RomFile& file : files) {
    sim::fv::FileSpec ffs;
    ffs.name = file.name;
    ffs.sections = {sim::fv::UserInterfaceSection(u"Rom"), sim::fv::RawSection(file.rom)};
    spec.files.push_back(std::move(ffs));
  }
  return sim::fv::BuildVolume(spec);
}

// The setup bytes 0 to 2 that let both files be scanned.
inline std::vector<std::uint8_t> SetupBothFiles() {
  std::vector<std::uint8_t> setup(34, 0);
  setup[2] = 1;
  return setup;
}

class ScanWorld {
 public:
  // A default board without its volumes; `volumes` are installed before the driver starts, in order.
  explicit ScanWorld(std::vector<Bytes> volumes, std::optional<std::vector<std::uint8_t>> setup = SetupBothFiles(),
                     std::vector<sim::PciFunctionConfig> extraFunctions = {})
      : ScanWorld(MakeBoard(std::move(setup), std::move(extraFunctions)), std::move(volumes)) {}

  ScanWorld(sim::Board board, std::vector<Bytes> volumes) {
    platform_ = std::make_unique<sim::Platform>(std::move(board));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      EXPECT_NE(this->volumes().Install("volume-" + std::to_string(i), std::move(volumes[i])), nullptr);
    }
    std::string error;
    image_ = sim::HostImage::Load(*platform_, PCISIM_DEFAULT_HOST_IMAGE, error);
    if (!image_) {
      throw test::ImageMissing("the host image does not load: " + error);
    }
    entryStatus = image_->Start();
  }
  ~ScanWorld() { platform_.reset(); }  // before the image is unmapped

  static sim::Board MakeBoard(std::optional<std::vector<std::uint8_t>> setup,
                              std::vector<sim::PciFunctionConfig> extraFunctions) {
    sim::Board board = sim::DefaultBoard();
    board.firmwareVolumes.clear();
    board.amdPlatformSetup = std::move(setup);
    for (auto& function : extraFunctions) board.pci.push_back(function);
    return board;
  }

  sim::Platform& platform() { return *platform_; }
  sim::FirmwareVolumes& volumes() { return platform_->volumes(); }
  sim::HostImage& image() { return *image_; }

  std::vector<sim::RegistryEntryView> Registry() {
    return sim::ReadOptionRomRegistry(*image_, platform_->ram(), volumes()).entries;
  }

  EFI_STATUS Scan() { return IMAGE_FUNCTION(*image_, ScanOptionRomFiles)(); }

  EFI_PCI_PLATFORM_PROTOCOL* Protocol() {
    VOID* found = nullptr;
    EXPECT_EQ(platform_->handles().LocateProtocol(gEfiPciPlatformProtocolGuid, nullptr, &found), EFI_SUCCESS);
    return static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(found);
  }

  // The PCI I/O handle of the first function with these IDs.
  EFI_HANDLE DeviceHandle(std::uint16_t vendor, std::uint16_t device) {
    for (const auto& d : platform_->chipset().PciIoHandles()) {
      auto ids = platform_->chipset().ConfigRead(d.bus, d.device, d.function, 0, 4);
      if ((ids & 0xFFFF) == vendor && (ids >> 16) == device) return d.handle;
    }
    ADD_FAILURE() << "no function " << std::hex << vendor << ":" << device;
    return nullptr;
  }

  EFI_STATUS GetPciRom(EFI_HANDLE handle, VOID** image, UINTN* size) {
    EFI_PCI_PLATFORM_PROTOCOL* protocol = Protocol();
    return protocol->GetPciRom(protocol, handle, image, size);
  }

  EFI_STATUS entryStatus = EFI_NOT_STARTED;

 private:
  std::unique_ptr<sim::HostImage> image_;  // unmapped last
  std::unique_ptr<sim::Platform> platform_;
};

}  // namespace optrom
