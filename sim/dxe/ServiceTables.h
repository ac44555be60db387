// EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES and EFI_RUNTIME_SERVICES as the platform hands them to
// images. The tables live in platform memory; each service is an EFIAPI thunk that reaches
// the active platform's tables (ActivePlatformScope), which act on the parts handed over at
// construction. Services the platform does not offer return EFI_UNSUPPORTED and
// record a fault, so an image that relies on one is noticed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Uefi/Uefi.h"

namespace sim {

class EventSystem;
class FaultLog;
class HandleDatabase;
class MemoryServices;
class VariableStore;

// What the boot and runtime services act on.
struct DxeParts {
  MemoryServices& memory;
  EventSystem& events;
  HandleDatabase& handles;
  VariableStore& variables;
  FaultLog& faults;
  bool variablesOffered = true;  // false: the variable services answer EFI_UNSUPPORTED
};

class ServiceTables {
 public:
  explicit ServiceTables(const DxeParts& parts);

  MemoryServices& memory() const { return parts_.memory; }
  EventSystem& events() const { return parts_.events; }
  HandleDatabase& handles() const { return parts_.handles; }
  VariableStore& variables() const { return parts_.variables; }
  FaultLog& faults() const { return parts_.faults; }
  bool VariablesOffered() const { return parts_.variablesOffered; }

  EFI_SYSTEM_TABLE* SystemTable() const { return systemTable_; }
  EFI_BOOT_SERVICES* BootServices() const { return bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() const { return runtimeServices_; }

  // The system configuration table. Installing an existing GUID replaces its table;
  // a NULL table removes the entry.
  // The event group named by the GUID is signalled afterwards, as UEFI requires.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, VOID* table);

  // After ExitBootServices the boot service thunks refuse and record a fault.
  void MarkBootServicesExited() { bootServicesExited_ = true; }
  bool BootServicesExited() const { return bootServicesExited_; }

 private:
  DxeParts parts_;
  EFI_SYSTEM_TABLE* systemTable_ = nullptr;
  EFI_BOOT_SERVICES* bootServices_ = nullptr;
  EFI_RUNTIME_SERVICES* runtimeServices_ = nullptr;
  EFI_CONFIGURATION_TABLE* configTable_ = nullptr;  // platform memory, room for kMaxConfigTables
  bool bootServicesExited_ = false;
};

inline constexpr std::size_t kMaxConfigTables = 64;

// The CRC-32 of table headers and CalculateCrc32 (IEEE 802.3, reflected, as UEFI uses it).
std::uint32_t Crc32(const void* data, std::size_t size);

}  // namespace sim
