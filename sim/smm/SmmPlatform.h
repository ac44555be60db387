// The SMM pieces a board includes, published to DXE: EFI_SMM_BASE2_PROTOCOL and
// EFI_SMM_COMMUNICATION_PROTOCOL in the handle database ("smm_base2", "smm_communication"),
// the vault handler ("vault_handler"), and the SmmCommRegionTable configuration table with
// one communication region outside SMRAM ("smm_comm_region_table").
#pragma once
#include <cstdint>

namespace sim {

struct Board;
class ServiceTables;
class Smm;
class VaultHandler;

inline constexpr std::uint64_t kSmmCommRegionPages = 4;

// Returns the communication region's address, or 0 when the board omits the table.
std::uint64_t InstallSmmComponents(ServiceTables& tables, const Board& board, Smm& smm, VaultHandler& vault);

}  // namespace sim
