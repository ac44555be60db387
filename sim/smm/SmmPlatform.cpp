/*
 * Connects the simulated SMM to the DXE services for one board. InstallSmmComponents goes through
 * the parts in turn and skips those in the board's omit set; DXE memory and tables must therefore
 * be ready beforehand. The communication region comes from the page allocator, is described in a
 * pool-allocated table and its address is handed back to the caller. A failed allocation or
 * protocol or table installation throws, with the steps before it left in place.
 */
#include "sim/smm/SmmPlatform.h"

#include <cstring>
#include <stdexcept>

#include "Guid/SmmCommRegionTable.h"
#include "sim/board/Board.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/dxe/ServiceTables.h"
#include "sim/smm/Smm.h"
#include "sim/smm/VaultHandler.h"

namespace sim {
namespace {

// The table as the platform publishes it: the header and a single descriptor.
struct CommRegionTable {
  SMM_COMM_REGION_TABLE_HEADER header;
  EFI_MEMORY_DESCRIPTOR region;
};
// Readers step from the header straight to the descriptor, so padding between them would shift
// every field they read.
static_assert(sizeof(CommRegionTable) == sizeof(SMM_COMM_REGION_TABLE_HEADER) + sizeof(EFI_MEMORY_DESCRIPTOR));

std::uint64_t PublishCommRegion(ServiceTables& tables) {
  // In and out: on entry the highest address allowed, which keeps the region below 4 GiB, and on
  // return the address allocated.
  EFI_PHYSICAL_ADDRESS region = 0xFFFFFFFF;
  if (tables.memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kSmmCommRegionPages, &region) !=
      EFI_SUCCESS) {
    throw std::runtime_error("no memory for the SMM communication region");
  }
  VOID* block = nullptr;
  if (tables.memory().AllocatePool(EfiRuntimeServicesData, sizeof(CommRegionTable), &block) != EFI_SUCCESS) {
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
  // The table is assembled in a local and copied to pool, because the pointer installed below must
  // outlive this function.
  std::memcpy(block, &table, sizeof table);
  if (tables.InstallConfigurationTable(gSmmCommRegionTableGuid, block) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install SmmCommRegionTable");
  }
  return region;
}

}  // namespace

std::uint64_t InstallSmmComponents(ServiceTables& tables, const Board& board, Smm& smm, VaultHandler& vault) {
  if (!board.omit.contains(BoardComponent::SmmBase2)) {
    // A null handle asks for a new one, so the two protocols sit on separate handles.
    EFI_HANDLE handle = nullptr;
    if (tables.handles().InstallProtocolInterface(&handle, gEfiSmmBase2ProtocolGuid, smm.Base2Protocol()) !=
        EFI_SUCCESS) {
      throw std::runtime_error("cannot install EFI_SMM_BASE2_PROTOCOL");
    }
  }
  if (!board.omit.contains(BoardComponent::SmmCommunication)) {
    EFI_HANDLE handle = nullptr;
    if (tables.handles().InstallProtocolInterface(&handle, gEfiSmmCommunicationProtocolGuid,
                                                    smm.CommunicationProtocol()) != EFI_SUCCESS) {
      throw std::runtime_error("cannot install EFI_SMM_COMMUNICATION_PROTOCOL");
    }
  }
  if (!board.omit.contains(BoardComponent::VaultHandler)) {
    vault.Register();
  }
  return !board.omit.contains(BoardComponent::SmmCommRegionTable) ? PublishCommRegion(tables) : 0;
}

}  // namespace sim
