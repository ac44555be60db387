#include "sim/smm/SmmPlatform.h"

#include <cstring>
#include <stdexcept>

#include "Guid/SmmCommRegionTable.h"
#include "sim/Platform.h"
#include "sim/smm/Smm.h"
#include "sim/smm/VaultHandler.h"

namespace sim {
namespace {

// The table as the platform publishes it: the header and a single descriptor.
struct CommRegionTable {
  SMM_COMM_REGION_TABLE_HEADER header;
  EFI_MEMORY_DESCRIPTOR region;
};
static_assert(sizeof(CommRegionTable) == sizeof(SMM_COMM_REGION_TABLE_HEADER) + sizeof(EFI_MEMORY_DESCRIPTOR));

std::uint64_t PublishCommRegion(Platform& platform) {
  EFI_PHYSICAL_ADDRESS region = 0xFFFFFFFF;
  if (platform.memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kSmmCommRegionPages, &region) !=
      EFI_SUCCESS) {
    throw std::runtime_error("no memory for the SMM communication region");
  }
  VOID* block = nullptr;
  if (platform.memory().AllocatePool(EfiRuntimeServicesData, sizeof(CommRegionTable), &block) != EFI_SUCCESS) {
    throw std::runtime_error("no memory for SmmCommRegionTable");
  }
  CommRegionTable table{};
  table.header.Version = 1;
  table.header.DescriptorCount = 1;
  table.header.DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  // Announced as conventional memory, as communication regions are, though the pages are reserved.
  table.region.Type = EfiConventionalMemory;
  table.region.PhysicalStart = region;
  table.region.VirtualStart = region;
  table.region.NumberOfPages = kSmmCommRegionPages;
  std::memcpy(block, &table, sizeof table);
  if (platform.tables().InstallConfigurationTable(gSmmCommRegionTableGuid, block) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install SmmCommRegionTable");
  }
  return region;
}

}  // namespace

std::uint64_t InstallSmmComponents(Platform& platform, Smm& smm, VaultHandler& vault) {
  if (platform.Has("smm_base2")) {
    EFI_HANDLE handle = nullptr;
    if (platform.handles().InstallProtocolInterface(&handle, gEfiSmmBase2ProtocolGuid, smm.Base2Protocol()) !=
        EFI_SUCCESS) {
      throw std::runtime_error("cannot install EFI_SMM_BASE2_PROTOCOL");
    }
  }
  if (platform.Has("smm_communication")) {
    EFI_HANDLE handle = nullptr;
    if (platform.handles().InstallProtocolInterface(&handle, gEfiSmmCommunicationProtocolGuid,
                                                    smm.CommunicationProtocol()) != EFI_SUCCESS) {
      throw std::runtime_error("cannot install EFI_SMM_COMMUNICATION_PROTOCOL");
    }
  }
  if (platform.Has("vault_handler")) {
    vault.Register();
  }
  return platform.Has("smm_comm_region_table") ? PublishCommRegion(platform) : 0;
}

}  // namespace sim
