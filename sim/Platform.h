// The host platform: a simulated UEFI machine that images are loaded into.
// Its lifetime is an ActivePlatformScope: the calls that carry no `This` reach the latest
// platform alive through it.
#pragma once
#include <memory>
#include <string>

#include "Uefi/Uefi.h"
#include "sim/ActivePlatform.h"
#include "sim/base/FaultLog.h"
#include "sim/board/Board.h"
#include "sim/dxe/EventSystem.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/dxe/ServiceTables.h"
#include "sim/dxe/VariableStore.h"
#include "sim/pcd/PcdStore.h"
#include "sim/chipset/Chipset.h"
#include "sim/amd_s3/AmdS3Support.h"
#include "sim/diagnostics/DebugOutput.h"
#include "sim/diagnostics/HaltRecogniser.h"
#include "sim/smm/Smm.h"
#include "sim/smm/VaultHandler.h"
#include "sim/fv/FirmwareVolumes.h"

namespace sim {

inline constexpr std::size_t kPlatformMemorySize = kDefaultMemorySize;  // unless the board sets memory_size

class Platform {
 public:
  explicit Platform(Board board);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform whose services the this-less thunks reach (ActivePlatformScope).
  // Construction makes a platform active; destruction restores the one active before it.
  static Platform& Active();

  const Board& board() const { return board_; }
  bool Has(BoardComponent component) const { return !board_.omit.contains(component); }

  FaultLog& faults() { return faults_; }
  PhysicalMemory& ram() { return ram_; }
  MemoryServices& memory() { return memory_; }
  EventSystem& events() { return events_; }
  HandleDatabase& handles() { return handles_; }
  VariableStore& variables() { return variables_; }
  ServiceTables& tables() { return tables_; }
  PcdStore& pcd() { return pcd_; }
  Chipset& chipset() { return chipset_; }
  EFI_SYSTEM_TABLE* SystemTable() { return tables_.SystemTable(); }
  DebugOutput& debugOutput() { return debugOutput_; }
  HaltRecogniser& haltRecogniser() { return halt_; }
  AmdS3Support& amdS3() { return amdS3_; }
  Smm& smm() { return smm_; }
  VaultHandler& vault() { return vault_; }
  std::uint64_t smmCommRegion() const { return smmCommRegion_; }  // 0: no SmmCommRegionTable
  // The firmware volumes: the board's are installed at construction, except those marked
  // installAfterEntry, which InstallLateFirmwareVolumes installs (once the driver entry ran).
  FirmwareVolumes& volumes() { return volumes_; }
  void InstallLateFirmwareVolumes();

 private:
  Board board_;
  FaultLog faults_;
  PhysicalMemory ram_;
  MemoryServices memory_;
  EventSystem events_;
  HandleDatabase handles_;
  VariableStore variables_;
  ServiceTables tables_;
  PcdStore pcd_{faults_};
  Chipset chipset_;
  DebugOutput debugOutput_;
  HaltRecogniser halt_{chipset_};
  AmdS3Support amdS3_;
  Smm smm_{faults_};
  VaultHandler vault_{smm_, &ram_};
  std::uint64_t smmCommRegion_ = 0;
  FirmwareVolumes volumes_{handles_, memory_, faults_};
  // Last: active while the constructor body installs the board's components.
  ActivePlatformScope active_{{this, &tables_, &faults_, &smm_, &pcd_, &debugOutput_, &chipset_}};
};

}  // namespace sim
