/*
 * Builds the UEFI system, boot services and runtime services tables in platform memory and
 * supplies the functions their slots point to. A call from an image enters a thunk, which finds
 * the active platform's ServiceTables, runs the callout, exit and TPL checks that apply to it, and
 * hands the work to the memory, event, handle or variable part. Services without an implementation
 * get a stub that records a fault. The constructor fills and seals the tables, and
 * InstallConfigurationTable later edits the array behind the system table and seals its header
 * again.
 */
#include "sim/dxe/ServiceTables.h"

#include <fmt/format.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "sim/base/PlatformTime.h"
#include "sim/ActivePlatform.h"
#include "sim/base/FaultLog.h"
#include "sim/dxe/EventSystem.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/dxe/VariableStore.h"
#include "sim/dxe/SmmCalloutCheck.h"
#include "sim/smm/Smm.h"

namespace sim {

namespace {

// Major version in the upper 16 bits and minor in the lower, so 0x00020046; all three table
// headers carry it.
constexpr UINT32 kUefiRevision = (2u << 16) | 70u;  // 2.70
constexpr UINT64 kMemoryWriteBack = 0x8;            // EFI_MEMORY_WB
constexpr UINT32 kDescriptorVersion = 1;
// Larger than the structure, as real firmware reports it, so that a caller that steps
// through the map by sizeof instead of DescriptorSize goes wrong here too.
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
constexpr char16_t kFirmwareVendor[] = u"PciSim host platform";

// Offsets inside the runtime-data page that holds the system table.
constexpr std::size_t kRuntimeServicesOffset = 0x80;
constexpr std::size_t kVendorOffset = 0x110;
constexpr std::size_t kConfigTableOffset = 0x200;
// The system table, runtime services, vendor string and configuration array share one page at
// fixed offsets. These asserts stop the build when one grows into the next or the array runs past
// the page end: from 0x200, 3584 bytes remain, room for 149 entries of 24 bytes.
static_assert(kRuntimeServicesOffset >= sizeof(EFI_SYSTEM_TABLE));
static_assert(kVendorOffset >= kRuntimeServicesOffset + sizeof(EFI_RUNTIME_SERVICES));
static_assert(kConfigTableOffset >= kVendorOffset + sizeof(kFirmwareVendor));
static_assert(kConfigTableOffset + kMaxConfigTables * sizeof(EFI_CONFIGURATION_TABLE) <= EFI_PAGE_SIZE);

// The checksum covers HeaderSize bytes with its own field taken as zero, so HeaderSize must be set
// first. Any later change to a covered field makes the stored value stale until the header is
// sealed again.
void SealHeader(EFI_TABLE_HEADER& header) {
  header.CRC32 = 0;
  header.CRC32 = Crc32(&header, header.HeaderSize);
}

// Boot and runtime services carry no `This`: they reach the active platform's tables.
ServiceTables& Services() { return ActivePlatformScope::Need(&ActiveParts::tables, "a boot or runtime service"); }

// Boot services are gone after ExitBootServices.
bool BootServicesAvailable(const char* service) {
  // The callout check comes before the exit test, so a call made after ExitBootServices passes
  // through it too.
  ServiceTables& services = Services();
  CheckSmmCalloutFormatted("EFI_BOOT_SERVICES.{}", service);
  if (services.BootServicesExited()) {
    // The fault is booked here, so a thunk that gets false only has to return its refusal.
    services.faults().Record("boot-service-after-exit", fmt::format("{} called after ExitBootServices", service));
    return false;
  }
  return true;
}

// Each service may be called only up to a TPL; above it real firmware misbehaves.
void CheckTpl(const char* service, EFI_TPL limit) {
  ServiceTables& services = Services();
  EFI_TPL current = services.events().CurrentTpl();
  // A breach is recorded but does not stop the call. AllocatePages at TPL_HIGH_LEVEL (31) against
  // its limit TPL_NOTIFY (16) books a fault and still allocates; a call exactly at the limit
  // passes.
  if (current > limit) {
    services.faults().Record("service-tpl",
                             fmt::format("{} called at TPL {}, above its limit {}", service, current, limit));
  }
}

// The common gate of the boot services that have a TPL limit. False means only that boot services
// are gone; a TPL breach still returns true. Availability is tested first, so a call after exit is
// not also booked for its TPL.
bool Enter(const char* service, EFI_TPL limit) {
  if (!BootServicesAvailable(service)) {
    return false;
  }
  CheckTpl(service, limit);
  return true;
}

// Shared body of the stubs. It needs neither the exit test nor a TPL limit, since the call is
// refused in every state.
EFI_STATUS Unsupported(const char* service) {
  CheckSmmCalloutFormatted("the boot or runtime service {}", service);
  Services().faults().Record("unsupported-service", fmt::format("{} is not offered by this platform", service));
  return EFI_UNSUPPORTED;
}

// --- Boot services the platform offers ---------------------------------------------

EFI_TPL EFIAPI ThunkRaiseTpl(EFI_TPL newTpl) {
  // The scope opens first in each thunk and closes last, so the checks and any refusal run inside
  // it as well.
  PlatformTimeScope platformTime;
  // Raising and restoring the TPL skip Enter because they have no TPL limit of their own to test.
  if (!BootServicesAvailable("RaiseTPL")) {
    // EFI_TPL has no error value, so the lowest level stands in and only the recorded fault tells
    // of the refusal.
    return TPL_APPLICATION;
  }
  return Services().events().RaiseTpl(newTpl);
}

VOID EFIAPI ThunkRestoreTpl(EFI_TPL oldTpl) {
  PlatformTimeScope platformTime;
  // There is no status to return: after exit the level stays as it was and the fault is the only
  // trace.
  if (!BootServicesAvailable("RestoreTPL")) {
    return;
  }
  Services().events().RestoreTpl(oldTpl);
}

EFI_STATUS EFIAPI ThunkAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory) {
  PlatformTimeScope platformTime;
  // On refusal the output address is left untouched, so a caller must look at the status before
  // using it.
  if (!Enter("AllocatePages", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().memory().AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS EFIAPI ThunkFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  PlatformTimeScope platformTime;
  if (!Enter("FreePages", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().memory().FreePages(memory, pages);
}

// Serves the usual two-step use: a call with too small a size learns the bytes needed, and a
// second call with a large enough buffer gets the map and its key.
EFI_STATUS EFIAPI ThunkGetMemoryMap(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey,
                                    UINTN* descriptorSize, UINT32* descriptorVersion) {
  PlatformTimeScope platformTime;
  if (!Enter("GetMemoryMap", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  if (mapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MemoryServices& memory = Services().memory();
  // The copy lives in a host vector, so taking it uses no platform memory and the key read at the
  // end still belongs to these ranges.
  std::vector<MemoryRange> ranges = memory.MemoryMap();
  // The stride is 48 bytes for a 40-byte descriptor, so three ranges need 144 bytes.
  UINTN needed = ranges.size() * kDescriptorSize;
  // Size and version are written before the buffer test, so a sizing call learns the stride as
  // well.
  if (descriptorSize != nullptr) {
    *descriptorSize = kDescriptorSize;
  }
  if (descriptorVersion != nullptr) {
    *descriptorVersion = kDescriptorVersion;
  }
  if (*mapSize < needed) {
    *mapSize = needed;
    // The size reported is exact for this moment. Allocating the buffer may itself add a range, so
    // a caller should leave room for more descriptors or be ready to ask again.
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size, because a sizing call may pass a null map. With a large enough
  // size, a null map or key is an error.
  if (map == nullptr || mapKey == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* cursor = reinterpret_cast<std::uint8_t*>(map);
  for (const MemoryRange& range : ranges) {
    EFI_MEMORY_DESCRIPTOR descriptor{};
    descriptor.Type = range.type;
    descriptor.PhysicalStart = range.start;
    descriptor.VirtualStart = 0;
    descriptor.NumberOfPages = range.pages;
    descriptor.Attribute = kMemoryWriteBack;
    // Clears the whole stride, so the 8 bytes behind the copied structure are zero rather than old
    // buffer contents.
    std::memset(cursor, 0, kDescriptorSize);
    std::memcpy(cursor, &descriptor, sizeof(descriptor));
    // Steps by the reported stride, not by sizeof: the second descriptor starts at byte 48, the
    // third at 96.
    cursor += kDescriptorSize;
  }
  *mapSize = needed;
  *mapKey = memory.MapKey();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ThunkAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  PlatformTimeScope platformTime;
  if (!Enter("AllocatePool", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().memory().AllocatePool(poolType, size, buffer);
}

EFI_STATUS EFIAPI ThunkFreePool(VOID* buffer) {
  PlatformTimeScope platformTime;
  if (!Enter("FreePool", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().memory().FreePool(buffer);
}

EFI_STATUS EFIAPI ThunkCreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                   EFI_EVENT* event) {
  PlatformTimeScope platformTime;
  if (!Enter("CreateEvent", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().events().CreateEvent(type, notifyTpl, notify, context, event);
}

EFI_STATUS EFIAPI ThunkCreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     const EFI_GUID* group, EFI_EVENT* event) {
  PlatformTimeScope platformTime;
  if (!Enter("CreateEventEx", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().events().CreateEventEx(type, notifyTpl, notify, context, group, event);
}

EFI_STATUS EFIAPI ThunkSignalEvent(EFI_EVENT event) {
  PlatformTimeScope platformTime;
  // TPL_HIGH_LEVEL is the highest level, so signalling is allowed even from a notify function that
  // runs at a raised TPL.
  if (!Enter("SignalEvent", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  return Services().events().SignalEvent(event);
}

EFI_STATUS EFIAPI ThunkCloseEvent(EFI_EVENT event) {
  PlatformTimeScope platformTime;
  if (!Enter("CloseEvent", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().events().CloseEvent(event);
}

EFI_STATUS EFIAPI ThunkInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                EFI_INTERFACE_TYPE interfaceType, VOID* interface) {
  PlatformTimeScope platformTime;
  if (!Enter("InstallProtocolInterface", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The GUID goes on by reference, so null has to be caught before it is dereferenced. Native is
  // the one interface type accepted; the handle pointer is passed on as it came.
  if (protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return Services().handles().InstallProtocolInterface(handle, *protocol, interface);
}

EFI_STATUS EFIAPI ThunkUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
  PlatformTimeScope platformTime;
  if (!Enter("UninstallProtocolInterface", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Services().handles().UninstallProtocolInterface(handle, *protocol, interface);
}

EFI_STATUS EFIAPI ThunkHandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  PlatformTimeScope platformTime;
  if (!Enter("HandleProtocol", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  if (protocol == nullptr) {
    // Clears the output so that a caller who ignores the status finds null instead of an old
    // pointer. The output pointer may itself be null, hence the test.
    if (interface != nullptr) {
      *interface = nullptr;
    }
    return EFI_INVALID_PARAMETER;
  }
  return Services().handles().HandleProtocol(handle, *protocol, interface);
}

EFI_STATUS EFIAPI ThunkRegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  PlatformTimeScope platformTime;
  if (!Enter("RegisterProtocolNotify", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Services().handles().RegisterProtocolNotify(*protocol, event, registration);
}

EFI_STATUS EFIAPI ThunkLocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                    UINTN* bufferSize, EFI_HANDLE* buffer) {
  PlatformTimeScope platformTime;
  if (!Enter("LocateHandle", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The protocol stays a pointer here because a search for all handles or by registration key has
  // no use for it, and null is then legitimate.
  return Services().handles().LocateHandle(searchType, protocol, searchKey, bufferSize, buffer);
}

EFI_STATUS EFIAPI ThunkInstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  PlatformTimeScope platformTime;
  if (!Enter("InstallConfigurationTable", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // Only the GUID is required: a null table is a valid request to remove the entry.
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Services().InstallConfigurationTable(*guid, table);
}

EFI_STATUS EFIAPI ThunkLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                          VOID* searchKey, UINTN* count, EFI_HANDLE** buffer) {
  PlatformTimeScope platformTime;
  if (!Enter("LocateHandleBuffer", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Services().handles().LocateHandleBuffer(searchType, protocol, searchKey, count, buffer);
}

EFI_STATUS EFIAPI ThunkLocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  PlatformTimeScope platformTime;
  if (!Enter("LocateProtocol", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // Refused without touching the output. A null registration is passed on, as it is an optional
  // argument.
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Services().handles().LocateProtocol(*protocol, registration, interface);
}

EFI_STATUS EFIAPI ThunkCalculateCrc32(VOID* data, UINTN dataSize, UINT32* crc32) {
  PlatformTimeScope platformTime;
  if (!Enter("CalculateCrc32", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  // An empty buffer is an error here, although Crc32 itself would return 0 for it.
  if (data == nullptr || dataSize == 0 || crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *crc32 = Crc32(data, dataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI ThunkCopyMem(VOID* destination, VOID* source, UINTN length) {
  PlatformTimeScope platformTime;
  // Availability is tested before the length, so even a zero-length call after exit is recorded.
  // The early return also keeps null pointers with length 0 away from memmove. There is no TPL
  // test.
  if (!BootServicesAvailable("CopyMem") || length == 0) {
    return;
  }
  // CopyMem allows source and destination to overlap, which memcpy would not.
  std::memmove(destination, source, length);
}

VOID EFIAPI ThunkSetMem(VOID* buffer, UINTN size, UINT8 value) {
  PlatformTimeScope platformTime;
  if (!BootServicesAvailable("SetMem") || size == 0) {
    return;
  }
  // SetMem takes the size before the value, memset the value before the size, so the arguments
  // swap places.
  std::memset(buffer, value, size);
}

// --- Runtime services the platform offers -----------------------------------------

EFI_STATUS EFIAPI ThunkGetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* dataSize,
                                   VOID* data) {
  PlatformTimeScope platformTime;
  // Variable services are runtime services and outlive ExitBootServices, so this path leaves out
  // BootServicesAvailable and makes the callout check itself.
  ServiceTables& services = Services();
  CheckSmmCallout("EFI_RUNTIME_SERVICES.GetVariable");
  // A platform without variables answers EFI_UNSUPPORTED with no unsupported-service fault, unlike
  // the stubs below.
  if (!services.VariablesOffered()) {
    return EFI_UNSUPPORTED;
  }
  // The limit is TPL_CALLBACK, lower than the TPL_NOTIFY of most boot services here.
  CheckTpl("GetVariable", TPL_CALLBACK);
  return services.variables().Get(name, vendor, attributes, dataSize, data);
}

EFI_STATUS EFIAPI ThunkSetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN dataSize,
                                   VOID* data) {
  PlatformTimeScope platformTime;
  ServiceTables& services = Services();
  CheckSmmCallout("EFI_RUNTIME_SERVICES.SetVariable");
  // Same order as in GetVariable: the callout check runs even where variables are not offered, the
  // TPL check only where they are.
  if (!services.VariablesOffered()) {
    return EFI_UNSUPPORTED;
  }
  CheckTpl("SetVariable", TPL_CALLBACK);
  return services.variables().SetFromFirmware(name, vendor, attributes, dataSize, data);
}

// --- Everything else: refused and recorded -----------------------------------------

#define SIM_UNSUPPORTED(Name, Parameters) \
  EFI_STATUS EFIAPI Unsupported##Name Parameters { PlatformTimeScope platformTime; return Unsupported(#Name); }

// Each line defines a function, here UnsupportedSetTimer, whose name also goes into the fault
// text. The parameter list must match the table slot's type, or the assignment in the constructor
// does not compile. Arguments are ignored and outputs stay unwritten.
SIM_UNSUPPORTED(SetTimer, (EFI_EVENT, EFI_TIMER_DELAY, UINT64))
SIM_UNSUPPORTED(WaitForEvent, (UINTN, EFI_EVENT*, UINTN*))
SIM_UNSUPPORTED(CheckEvent, (EFI_EVENT))
SIM_UNSUPPORTED(ReinstallProtocolInterface, (EFI_HANDLE, const EFI_GUID*, VOID*, VOID*))
SIM_UNSUPPORTED(LocateDevicePath, (const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*))
SIM_UNSUPPORTED(LoadImage, (BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*))
SIM_UNSUPPORTED(StartImage, (EFI_HANDLE, UINTN*, CHAR16**))
SIM_UNSUPPORTED(Exit, (EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*))
SIM_UNSUPPORTED(UnloadImage, (EFI_HANDLE))
SIM_UNSUPPORTED(ExitBootServices, (EFI_HANDLE, UINTN))
SIM_UNSUPPORTED(GetNextMonotonicCount, (UINT64*))
SIM_UNSUPPORTED(Stall, (UINTN))
SIM_UNSUPPORTED(SetWatchdogTimer, (UINTN, UINT64, UINTN, CHAR16*))
SIM_UNSUPPORTED(ConnectController, (EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN))
SIM_UNSUPPORTED(DisconnectController, (EFI_HANDLE, EFI_HANDLE, EFI_HANDLE))
SIM_UNSUPPORTED(OpenProtocol, (EFI_HANDLE, const EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE, UINT32))
SIM_UNSUPPORTED(CloseProtocol, (EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE))
SIM_UNSUPPORTED(OpenProtocolInformation, (EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*))
SIM_UNSUPPORTED(ProtocolsPerHandle, (EFI_HANDLE, EFI_GUID***, UINTN*))
SIM_UNSUPPORTED(InstallMultipleProtocolInterfaces, (EFI_HANDLE*, ...))
SIM_UNSUPPORTED(UninstallMultipleProtocolInterfaces, (EFI_HANDLE, ...))

SIM_UNSUPPORTED(GetTime, (EFI_TIME*, EFI_TIME_CAPABILITIES*))
SIM_UNSUPPORTED(SetTime, (EFI_TIME*))
SIM_UNSUPPORTED(GetWakeupTime, (BOOLEAN*, BOOLEAN*, EFI_TIME*))
SIM_UNSUPPORTED(SetWakeupTime, (BOOLEAN, EFI_TIME*))
SIM_UNSUPPORTED(SetVirtualAddressMap, (UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*))
SIM_UNSUPPORTED(ConvertPointer, (UINTN, VOID**))
SIM_UNSUPPORTED(GetNextVariableName, (UINTN*, CHAR16*, EFI_GUID*))
SIM_UNSUPPORTED(GetNextHighMonotonicCount, (UINT32*))
SIM_UNSUPPORTED(UpdateCapsule, (EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS))
SIM_UNSUPPORTED(QueryCapsuleCapabilities, (EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*))
SIM_UNSUPPORTED(QueryVariableInfo, (UINT32, UINT64*, UINT64*, UINT64*))

#undef SIM_UNSUPPORTED

VOID EFIAPI UnsupportedResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) { PlatformTimeScope platformTime; (void)Unsupported("ResetSystem"); }

// Starts the lifetime of a T at a platform address, which is also a host pointer. construct_at
// value-initializes, so members not assigned afterwards are zero or null; it must run before any
// field is filled.
template <class T>
T* PlaceIn(std::uint64_t address) {
  return std::construct_at(reinterpret_cast<T*>(address));
}

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t size) {
  // zlib's starting value, which is also the result for size 0; the data pointer is then never
  // read.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* bytes = static_cast<const Bytef*>(data);
  // zlib takes the length as uInt: feed a large buffer in pieces.
  while (size > 0) {
    // Each piece continues from the running value, so the result equals a single pass: 2.5 GiB
    // goes in as 1, 1 and 0.5 GiB.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

// Takes two pages, one of runtime and one of boot services data, and fills the tables from the
// inside out: the system table comes last because it points to the others.
ServiceTables::ServiceTables(const DxeParts& parts) : parts_(parts) {
  MemoryServices& memory = parts_.memory;
  EFI_PHYSICAL_ADDRESS runtimePage = 0;
  EFI_PHYSICAL_ADDRESS bootPage = 0;
  // What must stay valid after ExitBootServices goes into the runtime page, and the boot services
  // table gets a page of its own type. If either allocation fails there is no usable platform, so
  // construction ends with an exception.
  if (memory.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &runtimePage) != EFI_SUCCESS ||
      memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &bootPage) != EFI_SUCCESS) {
    throw std::runtime_error("no platform memory for the service tables");
  }
  // Clears the gaps between the tables and the unused configuration entries along with everything
  // else.
  std::memset(reinterpret_cast<void*>(runtimePage), 0, EFI_PAGE_SIZE);
  std::memset(reinterpret_cast<void*>(bootPage), 0, EFI_PAGE_SIZE);

  // The string is copied because images follow this pointer and should find it in platform memory.
  // sizeof includes the terminator: 21 characters, 42 bytes.
  auto* vendor = reinterpret_cast<char16_t*>(runtimePage + kVendorOffset);
  std::memcpy(vendor, kFirmwareVendor, sizeof(kFirmwareVendor));
  configTable_ = reinterpret_cast<EFI_CONFIGURATION_TABLE*>(runtimePage + kConfigTableOffset);

  EFI_RUNTIME_SERVICES* rt = PlaceIn<EFI_RUNTIME_SERVICES>(runtimePage + kRuntimeServicesOffset);
  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt->Hdr.Revision = kUefiRevision;
  // Spans the whole structure, so the checksum covers the service pointers and not just the
  // header.
  rt->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  // A service that is not offered gets a stub instead of null, so calling it leaves a fault that
  // names it rather than a jump to address zero.
  rt->GetTime = UnsupportedGetTime;
  rt->SetTime = UnsupportedSetTime;
  rt->GetWakeupTime = UnsupportedGetWakeupTime;
  rt->SetWakeupTime = UnsupportedSetWakeupTime;
  rt->SetVirtualAddressMap = UnsupportedSetVirtualAddressMap;
  rt->ConvertPointer = UnsupportedConvertPointer;
  rt->GetVariable = ThunkGetVariable;
  rt->GetNextVariableName = UnsupportedGetNextVariableName;
  rt->SetVariable = ThunkSetVariable;
  rt->GetNextHighMonotonicCount = UnsupportedGetNextHighMonotonicCount;
  // ResetSystem has no status to return, and this stub comes back to its caller after recording
  // the fault.
  rt->ResetSystem = UnsupportedResetSystem;
  rt->UpdateCapsule = UnsupportedUpdateCapsule;
  rt->QueryCapsuleCapabilities = UnsupportedQueryCapsuleCapabilities;
  rt->QueryVariableInfo = UnsupportedQueryVariableInfo;
  // Must follow the last pointer assignment; a slot changed after this would no longer match the
  // checksum.
  SealHeader(rt->Hdr);

  // Sits at the start of its page, with nothing else beside it.
  EFI_BOOT_SERVICES* bs = PlaceIn<EFI_BOOT_SERVICES>(bootPage);
  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = kUefiRevision;
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs->RaiseTPL = ThunkRaiseTpl;
  bs->RestoreTPL = ThunkRestoreTpl;
  bs->AllocatePages = ThunkAllocatePages;
  bs->FreePages = ThunkFreePages;
  bs->GetMemoryMap = ThunkGetMemoryMap;
  bs->AllocatePool = ThunkAllocatePool;
  bs->FreePool = ThunkFreePool;
  bs->CreateEvent = ThunkCreateEvent;
  bs->SetTimer = UnsupportedSetTimer;
  bs->WaitForEvent = UnsupportedWaitForEvent;
  bs->SignalEvent = ThunkSignalEvent;
  bs->CloseEvent = ThunkCloseEvent;
  bs->CheckEvent = UnsupportedCheckEvent;
  bs->InstallProtocolInterface = ThunkInstallProtocolInterface;
  bs->ReinstallProtocolInterface = UnsupportedReinstallProtocolInterface;
  bs->UninstallProtocolInterface = ThunkUninstallProtocolInterface;
  bs->HandleProtocol = ThunkHandleProtocol;
  bs->Reserved = nullptr;
  bs->RegisterProtocolNotify = ThunkRegisterProtocolNotify;
  bs->LocateHandle = ThunkLocateHandle;
  bs->LocateDevicePath = UnsupportedLocateDevicePath;
  bs->InstallConfigurationTable = ThunkInstallConfigurationTable;
  bs->LoadImage = UnsupportedLoadImage;
  bs->StartImage = UnsupportedStartImage;
  bs->Exit = UnsupportedExit;
  bs->UnloadImage = UnsupportedUnloadImage;
  bs->ExitBootServices = UnsupportedExitBootServices;
  bs->GetNextMonotonicCount = UnsupportedGetNextMonotonicCount;
  bs->Stall = UnsupportedStall;
  bs->SetWatchdogTimer = UnsupportedSetWatchdogTimer;
  bs->ConnectController = UnsupportedConnectController;
  bs->DisconnectController = UnsupportedDisconnectController;
  bs->OpenProtocol = UnsupportedOpenProtocol;
  bs->CloseProtocol = UnsupportedCloseProtocol;
  bs->OpenProtocolInformation = UnsupportedOpenProtocolInformation;
  bs->ProtocolsPerHandle = UnsupportedProtocolsPerHandle;
  bs->LocateHandleBuffer = ThunkLocateHandleBuffer;
  bs->LocateProtocol = ThunkLocateProtocol;
  bs->InstallMultipleProtocolInterfaces = UnsupportedInstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UnsupportedUninstallMultipleProtocolInterfaces;
  bs->CalculateCrc32 = ThunkCalculateCrc32;
  bs->CopyMem = ThunkCopyMem;
  bs->SetMem = ThunkSetMem;
  bs->CreateEventEx = ThunkCreateEventEx;
  SealHeader(bs->Hdr);

  EFI_SYSTEM_TABLE* st = PlaceIn<EFI_SYSTEM_TABLE>(runtimePage);
  st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st->Hdr.Revision = kUefiRevision;
  st->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = 0x00010000;
  // The platform has no consoles: their handles and protocols stay NULL.
  st->RuntimeServices = rt;
  st->BootServices = bs;
  // The array's address is set from the start even though it is empty, so later installs change
  // only the count and the entries.
  st->NumberOfTableEntries = 0;
  st->ConfigurationTable = configTable_;
  // The checksum covers the pointers to the other two tables but not their contents, nor the
  // configuration array's.
  SealHeader(st->Hdr);

  // Kept for later use: InstallConfigurationTable edits the system table through this pointer.
  systemTable_ = st;
  bootServices_ = bs;
  runtimeServices_ = rt;
}

// Adds, replaces or removes the entry for a GUID, depending on whether it is present and whether
// the table is null. Images come through the thunk with its checks; a direct call from the
// platform skips them.
EFI_STATUS ServiceTables::InstallConfigurationTable(const EFI_GUID& guid, VOID* table) {
  UINTN count = systemTable_->NumberOfTableEntries;
  UINTN index = 0;
  // Leaves index equal to count when the GUID is absent. As an entry is added only in that case, a
  // GUID appears at most once.
  while (index < count && !(configTable_[index].VendorGuid == guid)) {
    ++index;
  }
  if (index < count) {
    if (table != nullptr) {
      configTable_[index].VendorTable = table;
    } else {
      // Removal keeps the order of the remaining entries.
      std::memmove(&configTable_[index], &configTable_[index + 1],
                   (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      // Clears the slot that fell free at the end. With 4 entries and index 1, two entries move
      // down, slot 3 is zeroed and the count becomes 3.
      std::memset(&configTable_[count - 1], 0, sizeof(EFI_CONFIGURATION_TABLE));
      --count;
    }
  } else {
    if (table == nullptr) {
      // Returns before anything has changed, so neither the checksum nor the event group is
      // touched.
      return EFI_NOT_FOUND;
    }
    // A full array refuses only new GUIDs; replacing or removing an entry still works.
    if (count == kMaxConfigTables) {
      return EFI_OUT_OF_RESOURCES;
    }
    configTable_[count].VendorGuid = guid;
    configTable_[count].VendorTable = table;
    ++count;
  }
  // The count is part of the sealed system table, so the checksum has to be renewed after it is
  // stored.
  systemTable_->NumberOfTableEntries = count;
  SealHeader(systemTable_->Hdr);
  // Comes last, so that a notify function run by the signal finds the array, count and checksum in
  // agreement. Adding, replacing and removing all signal the group named by the table's GUID.
  parts_.events.SignalGroup(guid);
  return EFI_SUCCESS;
}

}  // namespace sim
