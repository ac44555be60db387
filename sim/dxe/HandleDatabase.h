// The DXE handle database: handles, their protocol interfaces, and protocol notifications.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/base/FaultLog.h"

// Byte-wise GUID equality. It lives beside EFI_GUID in the global namespace so that
// argument-dependent lookup finds it from any namespace.
bool operator==(const EFI_GUID& a, const EFI_GUID& b);

namespace sim {

class EventSystem;
class MemoryServices;
class PlatformObjects;

struct InstalledProtocol {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid{};
  VOID* interface = nullptr;
  std::uint64_t sequence = 0;  // installation order
};

class HandleDatabase {
 public:
  HandleDatabase(EventSystem& events, MemoryServices& memory, FaultLog& faults);
  ~HandleDatabase();

  // UEFI semantics: *handle NULL creates a new handle; installing a GUID twice on one
  // handle is EFI_INVALID_PARAMETER; an unknown non-NULL handle is EFI_INVALID_PARAMETER.
  // Every successful installation signals the events registered for that GUID.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, VOID** interface) const;
  // First instance in installation order; with a registration key, the next instance
  // installed since that registration last returned one (EFI_NOT_FOUND when none).
  EFI_STATUS LocateProtocol(const EFI_GUID& guid, VOID* registration, VOID** interface);
  // Buffer allocated from EfiBootServicesData pool; the caller frees it with FreePool.
  // LocateHandle: *bufferSize in bytes; EFI_BUFFER_TOO_SMALL sets it to the size needed.
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid, VOID* searchKey,
                          UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid, VOID* searchKey,
                                UINTN* count, EFI_HANDLE** buffer);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID& guid, EFI_EVENT event, VOID** registration);

  // The live protocol-notify registrations: the GUID and the event each signals.
  struct NotifyRegistration {
    EFI_GUID guid{};
    EFI_EVENT event = nullptr;
  };
  std::vector<NotifyRegistration> NotifyRegistrations() const;

  bool IsHandle(EFI_HANDLE handle) const;
  // Platform memory for the objects of the platform's that images hold pointers to: handles,
  // registration keys, and the protocol structs other parts install.
  PlatformObjects& Objects();
  std::vector<InstalledProtocol> Installed() const;  // in installation order
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;

  // The registry form, 8-4-4-4-12 hex digits in upper case.
  static std::string GuidToString(const EFI_GUID& guid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using ::operator==;

}  // namespace sim
