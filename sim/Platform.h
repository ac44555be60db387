// The host platform: a simulated UEFI machine that images are loaded into.
// One Platform is active at a time; the EFIAPI service thunks reach it through Active().
#pragma once
#include <memory>
#include <string>

#include "Uefi/Uefi.h"
#include "sim/FaultLog.h"
#include "sim/board/Board.h"
#include "sim/dxe/EventSystem.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/dxe/ServiceTables.h"
#include "sim/dxe/VariableStore.h"
#include "sim/pcd/PcdStore.h"
#include "sim/chipset/Chipset.h"

namespace sim {

inline constexpr std::size_t kPlatformMemorySize = 64ull << 20;

class Platform {
 public:
  explicit Platform(Board board);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform whose services the thunks reach. Construction makes a platform active;
  // destruction restores the one active before it.
  static Platform& Active();

  const Board& board() const { return board_; }
  bool Has(const std::string& component) const { return !board_.omit.contains(component); }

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

 private:
  Board board_;
  Platform* previous_ = nullptr;
  FaultLog faults_;
  PhysicalMemory ram_;
  MemoryServices memory_;
  EventSystem events_;
  HandleDatabase handles_;
  VariableStore variables_;
  ServiceTables tables_;
  PcdStore pcd_;
  Chipset chipset_;
};

}  // namespace sim
