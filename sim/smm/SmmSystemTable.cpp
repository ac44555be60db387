// EFI_SMM_SYSTEM_TABLE2: the table in SMRAM, its this-less thunks and the SMRAM pool.
#include "sim/smm/Smm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/base/PlatformTime.h"
#include "sim/ActivePlatform.h"

namespace sim {
namespace {

// The major version is in the upper 16 bits and the minor, counted in hundredths, in the lower:
// 0x10000 + 0x46 = 0x10046.
constexpr UINT32 kSmstRevision = (1u << 16) | 70;  // PI 1.70
constexpr std::uint64_t kSaveStateSize = 0x400;

// SMST members receive no This pointer, so the thunks find their Smm through the platform active
// at the time of the call, not through the table they were called from.
Smm& ActiveSmm() { return ActivePlatformScope::Need(&ActiveParts::smm, "an SMST service"); }

// The SMST services the platform offers.
EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  // Declared first, here and in the other thunks, so that the scope covers both the lookup of the
  // Smm and the service itself.
  PlatformTimeScope platformTime;
  return ActiveSmm().AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI SmstFreePool(VOID* Buffer) { PlatformTimeScope platformTime; return ActiveSmm().FreePool(Buffer); }
EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  PlatformTimeScope platformTime;
  return ActiveSmm().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                             VOID** Registration) {
  PlatformTimeScope platformTime;
  return ActiveSmm().RegisterProtocolNotify(Protocol, Function, Registration);
}
EFI_STATUS EFIAPI SmstLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  PlatformTimeScope platformTime;
  return ActiveSmm().LocateProtocol(Protocol, Registration, Interface);
}

// Every other member: refused, and the use recorded.
EFI_STATUS EFIAPI SmstInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID*, VOID*, UINTN) {
  // The refused members share this pattern. The arguments are unnamed because they are ignored: no
  // output is written, and a caller must look at the status before using any result.
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmInstallConfigurationTable");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoMemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmIo.Mem.Read");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmIo.Mem.Write");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoIoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmIo.Io.Read");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmIo.Io.Write");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmAllocatePages");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmFreePages");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE, UINTN, VOID*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmStartupThisAp");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstUninstallProtocolInterface(EFI_HANDLE, const EFI_GUID*, VOID*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmUninstallProtocolInterface");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID**) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmHandleProtocol");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*) {
  PlatformTimeScope platformTime;
  ActiveSmm().RecordUnsupported("SmmLocateHandle");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                                UINTN* CommBufferSize) {
  PlatformTimeScope platformTime;
  // May be reached from inside a handler that SmiManage is already running, so dispatch can nest.
  return ActiveSmm().SmiManage(HandlerType, Context, CommBuffer, CommBufferSize);
}
EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                         EFI_HANDLE* DispatchHandle) {
  PlatformTimeScope platformTime;
  return ActiveSmm().SmiHandlerRegister(Handler, HandlerType, DispatchHandle);
}
EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  PlatformTimeScope platformTime;
  return ActiveSmm().SmiHandlerUnRegister(DispatchHandle);
}

template <class T>
T* SmramPointer(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace

// Allocates the five blocks, fills those the table points to, then writes the table and publishes
// its address in smst_. The thunks are ordinary host functions; SMRAM holds pointers to them.
void Smm::BuildSystemTable() {
  // The table, its vendor string and the single CPU's save state all live in SMRAM: code
  // outside SMM that kept the pointer cannot read through it.
  static const char16_t kVendor[] = u"pcisim";
  auto table = smram_.Allocate(sizeof(EFI_SMM_SYSTEM_TABLE2));
  // sizeof counts the terminator: six characters and a null at two bytes each make 14 bytes.
  auto vendor = smram_.Allocate(sizeof kVendor);
  // The sizes and the save-state pointers are arrays indexed by CPU number. With one CPU, each is
  // a single element.
  auto sizes = smram_.Allocate(sizeof(UINTN));
  auto states = smram_.Allocate(sizeof(VOID*));
  auto state = smram_.Allocate(kSaveStateSize);
  // Checked together before the first write, so none of the addresses is used unless all five
  // exist.
  if (!table || !vendor || !sizes || !states || !state) {
    throw std::runtime_error("SMRAM too small for the SMM system table");
  }
  // Written through the host's view: the CPU's stays closed, so building costs no switch.
  auto write = [this](std::uint64_t address, const void* bytes, std::size_t length) {
    (void)smram_.HostWrite(address, {static_cast<const std::uint8_t*>(bytes), length});
  };
  write(*vendor, kVendor, sizeof kVendor);
  (void)smram_.HostFill(*state, 0, kSaveStateSize);
  const UINTN saveStateSize = kSaveStateSize;
  write(*sizes, &saveStateSize, sizeof saveStateSize);
  // Code reaches the save state in two steps: CpuSaveState leads to this pointer, and the pointer
  // to the state's bytes.
  VOID* const saveState = SmramPointer<VOID>(*state);
  write(*states, &saveState, sizeof saveState);

  // Assembled in a local because SMRAM is written through HostWrite and not by plain stores. The
  // braces zero the members not assigned below, such as the header's CRC32.
  EFI_SMM_SYSTEM_TABLE2 built{};
  EFI_SMM_SYSTEM_TABLE2* smst = &built;
  smst->Hdr.Signature = SMM_SMST_SIGNATURE;
  smst->Hdr.Revision = kSmstRevision;
  smst->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst->SmmFirmwareVendor = SmramPointer<CHAR16>(*vendor);
  smst->SmmFirmwareRevision = 1;
  // Unsupported members get a recording thunk and not null, so an image that calls one receives
  // EFI_UNSUPPORTED and does not jump to address zero.
  smst->SmmInstallConfigurationTable = SmstInstallConfigurationTable;
  smst->SmmIo.Mem.Read = SmstIoMemRead;
  smst->SmmIo.Mem.Write = SmstIoMemWrite;
  smst->SmmIo.Io.Read = SmstIoIoRead;
  smst->SmmIo.Io.Write = SmstIoIoWrite;
  smst->SmmAllocatePool = SmstAllocatePool;
  smst->SmmFreePool = SmstFreePool;
  smst->SmmAllocatePages = SmstAllocatePages;
  smst->SmmFreePages = SmstFreePages;
  smst->SmmStartupThisAp = SmstStartupThisAp;
  // CPU numbers start at zero, so with one CPU the current one is 0. It must stay below
  // NumberOfCpus, as code uses it to index the two arrays that follow.
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  smst->CpuSaveStateSize = SmramPointer<UINTN>(*sizes);
  smst->CpuSaveState = SmramPointer<VOID*>(*states);
  // The zero count and the null pointer belong together: code that walks the configuration tables
  // stops at once. Nothing is added later, since SmmInstallConfigurationTable is refused.
  smst->NumberOfTableEntries = 0;
  smst->SmmConfigurationTable = nullptr;
  smst->SmmInstallProtocolInterface = SmstInstallProtocolInterface;
  smst->SmmUninstallProtocolInterface = SmstUninstallProtocolInterface;
  smst->SmmHandleProtocol = SmstHandleProtocol;
  smst->SmmRegisterProtocolNotify = SmstRegisterProtocolNotify;
  smst->SmmLocateHandle = SmstLocateHandle;
  smst->SmmLocateProtocol = SmstLocateProtocol;
  smst->SmiManage = SmstSmiManage;
  smst->SmiHandlerRegister = SmstSmiHandlerRegister;
  smst->SmiHandlerUnRegister = SmstSmiHandlerUnRegister;
  write(*table, smst, sizeof built);
  // Points to the copy in SMRAM; the local one ends with this function.
  smst_ = SmramPointer<EFI_SMM_SYSTEM_TABLE2>(*table);
}

// The checks run from caller to arguments to the forced failures, and *buffer is written only on
// success. The block is listed in pools_, which is what makes FreePool accept it later.
EFI_STATUS Smm::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  if (!RequireSmm("SmmAllocatePool")) {
    return EFI_ACCESS_DENIED;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the two runtime types are accepted. The type is not stored and does not change where the
  // block is placed.
  if (poolType != EfiRuntimeServicesCode && poolType != EfiRuntimeServicesData) {
    return EFI_INVALID_PARAMETER;
  }
  // A countdown of forced failures, used up only by requests that passed the checks above. With
  // failPools_ at 2, the next two valid requests fail and the third reaches SMRAM.
  if (failPools_ != 0) {
    --failPools_;
    return EFI_OUT_OF_RESOURCES;
  }
  auto address = smram_.Allocate(size);
  if (!address) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Handles, registration keys and the system table come from the same allocator but are not
  // listed here, so FreePool refuses to release them.
  pools_.push_back(*address);
  *buffer = SmramPointer<VOID>(*address);
  // Pool memory is not cleared: code that needs zeros must write them. The fill goes through
  // the host's view: the CPU's maps only the pages the caller goes on to touch.
  (void)smram_.HostFill(*address, kSmmPoolUninitialised, size);
  return EFI_SUCCESS;
}

// Accepts exactly the addresses AllocatePool returned and has not yet taken back. A null buffer is
// refused without a fault record, unlike an unknown address.
EFI_STATUS Smm::FreePool(VOID* buffer) {
  if (!RequireSmm("SmmFreePool")) {
    return EFI_ACCESS_DENIED;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto address = reinterpret_cast<std::uint64_t>(buffer);
  // The match is on the start of the block. If a block begins at 0x1000, freeing 0x1008 is refused
  // and recorded, and so is freeing 0x1000 a second time while no new pool block has that address.
  auto it = std::find(pools_.begin(), pools_.end(), address);
  if (it == pools_.end()) {
    faults_.Record("smm-pool-free-unknown",
                   fmt::format("SmmFreePool of 0x{:x}, which is no live SMM pool block; EFI_INVALID_PARAMETER",
                               address));
    return EFI_INVALID_PARAMETER;
  }
  // The entry goes together with the block: one left behind would let a stale pointer pass the
  // search above and free whatever is placed there next.
  pools_.erase(it);
  smram_.Free(address);
  return EFI_SUCCESS;
}

}  // namespace sim
