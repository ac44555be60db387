// What one GetPciRom call costs the platform, counted from the platform's own logs: every
// configuration access by path and width, MMIO and MSR reads, port accesses, firmware volume
// section reads, boot script records and boot-services memory held afterwards. Shared by the
// performance contract test and pcisim_bench.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "Protocol/PciPlatform.h"
#include "sim/Platform.h"
#include "sim/image/HostImage.h"
#include "sim/s3/BootScriptReport.h"

namespace perf {

struct CallCounts {
  // (path, write, width in bytes) -> accesses
  std::map<std::tuple<sim::ConfigPath, bool, std::uint8_t>, std::size_t> config;
  std::size_t mmioReads = 0;
  std::size_t msrReads = 0;
  std::size_t portAccesses = 0;
  std::size_t sectionReads = 0;
  std::size_t scriptRecords = 0;
  std::int64_t bootServicesBytes = 0;  // held after the call, less before it
  EFI_STATUS status = EFI_NOT_STARTED;

  std::size_t Config(sim::ConfigPath path, bool write, std::uint8_t width) const {
    auto it = config.find({path, write, width});
    return it == config.end() ? 0 : it->second;
  }
  std::size_t ConfigTotal() const {
    std::size_t total = 0;
    for (const auto& [key, count] : config) total += count;
    return total;
  }
};

inline std::size_t ScriptRecords(sim::Platform& platform) { return sim::BootScriptJson(platform)["entries"].size(); }

// The default board (or `board`) with its volumes, and a fresh copy of the host image started in it.
class GetPciRomWorld {
 public:
  explicit GetPciRomWorld(sim::Board board = sim::DefaultBoard()) {
    platform_ = std::make_unique<sim::Platform>(std::move(board));
    std::string error;
    image_ = sim::HostImage::Load(*platform_, PCISIM_DEFAULT_HOST_IMAGE, error);
    if (!image_) throw std::runtime_error(error);
    entryStatus = image_->Start();
    VOID* found = nullptr;
    if (platform_->handles().LocateProtocol(gEfiPciPlatformProtocolGuid, nullptr, &found) != EFI_SUCCESS) {
      throw std::runtime_error("the driver installed no EFI_PCI_PLATFORM_PROTOCOL");
    }
    protocol_ = static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(found);
  }
  ~GetPciRomWorld() { platform_.reset(); }  // before the image is unmapped

  sim::Platform& platform() { return *platform_; }

  // The PCI I/O handle of the first function with these IDs, or nullptr.
  EFI_HANDLE Handle(std::uint16_t vendor, std::uint16_t device) {
    for (const auto& d : platform_->chipset().PciIoHandles()) {
      auto ids = platform_->chipset().ConfigRead(d.bus, d.device, d.function, 0, 4);
      if ((ids & 0xFFFF) == vendor && (ids >> 16) == device) return d.handle;
    }
    return nullptr;
  }

  EFI_STATUS GetPciRom(EFI_HANDLE handle, VOID** image, UINTN* size) {
    return protocol_->GetPciRom(protocol_, handle, image, size);
  }

  // One call, with what it cost.
  CallCounts Count(EFI_HANDLE handle) {
    sim::Chipset& chipset = platform_->chipset();
    std::size_t config = chipset.ConfigLog().size();
    std::size_t mmio = chipset.MmioReads().size();
    std::size_t msr = chipset.MsrReads().size();
    std::size_t ports = chipset.PortLog().size();
    std::size_t sections = platform_->volumes().SectionReads().size();
    std::size_t records = ScriptRecords(*platform_);
    auto bytes = static_cast<std::int64_t>(platform_->memory().BytesInUse(EfiBootServicesData));

    CallCounts counts;
    VOID* image = nullptr;
    UINTN size = 0;
    counts.status = GetPciRom(handle, &image, &size);

    const auto& log = chipset.ConfigLog();
    for (std::size_t i = config; i < log.size(); ++i) {
      ++counts.config[{log[i].path, log[i].write, log[i].width}];
    }
    counts.mmioReads = chipset.MmioReads().size() - mmio;
    counts.msrReads = chipset.MsrReads().size() - msr;
    counts.portAccesses = chipset.PortLog().size() - ports;
    counts.sectionReads = platform_->volumes().SectionReads().size() - sections;
    counts.scriptRecords = ScriptRecords(*platform_) - records;
    counts.bootServicesBytes =
        static_cast<std::int64_t>(platform_->memory().BytesInUse(EfiBootServicesData)) - bytes;
    return counts;
  }

  EFI_STATUS entryStatus = EFI_NOT_STARTED;

 private:
  std::unique_ptr<sim::HostImage> image_;  // unmapped last
  std::unique_ptr<sim::Platform> platform_;
  EFI_PCI_PLATFORM_PROTOCOL* protocol_ = nullptr;
};

}  // namespace perf
