#include "sim/amd_s3/AmdS3Support.h"

#include <fmt/format.h>

#include <stdexcept>

#include "amd_s3_save/AmdS3SaveFormats.h"
#include "sim/ActivePlatform.h"
#include "sim/dxe/ServiceTables.h"

namespace sim {

void AmdS3Support::ReserveCommBuffer(MemoryServices& memory, PcdStore& pcd) {
  if (pcd.Get(PcdStore::DefaultTokenSpace(), AmdS3CommBufferSetting) != 0) {
    return;
  }
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  EFI_STATUS status = memory.AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kCommBufferPages, &address);
  if (status != EFI_SUCCESS) {
    throw std::runtime_error(fmt::format("cannot reserve the AMD S3 communication buffer: 0x{:X}", status));
  }
  commBuffer_ = address;
  pcd.Seed(PcdStore::DefaultTokenSpace(), AmdS3CommBufferSetting, address);
}

AmdS3Handler& AmdS3Support::AttachHandler(const PhysicalMemory& ram, Smm& smm) {
  SmramAccess smram;
  smram.overlaps = [&smm](std::uint64_t address, std::uint64_t length) { return smm.OverlapsSmram(address, length); };
  smram.delivered = [&smm](std::uint64_t a, std::uint64_t length) { return smm.IsDeliveredMessage(a, length); };
  smram.allocate = [&smm](std::size_t size) -> std::span<std::uint8_t> {
    auto block = smm.smram().Allocate(size);
    if (!block) {
      return {};
    }
    return {reinterpret_cast<std::uint8_t*>(*block), size};
  };
  smram.free = [&smm](std::uint64_t block) { (void)smm.smram().Free(block); };
  smram.bootServicesExited = [] {
    const ServiceTables* tables = ActivePlatformScope::Find(&ActiveParts::tables);
    return tables != nullptr && tables->BootServicesExited();
  };
  smram.reads = &smm.osReads();
  handler_ = std::make_unique<AmdS3Handler>(ram, std::move(smram));
  smm.RegisterHandler(AmdS3SmmHandlerGuid, [handler = handler_.get()](std::span<std::uint8_t> buffer, bool fromSmm) {
    return handler->Handle(buffer, fromSmm);
  });
  return *handler_;
}

}  // namespace sim
