#include "sim/smm/Smm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/ActivePlatform.h"

namespace sim {
namespace {

constexpr UINT32 kSmstRevision = (1u << 16) | 70;  // PI 1.70
constexpr std::uint64_t kSaveStateSize = 0x400;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// EFI_SMM_BASE2_PROTOCOL.
EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
  if (This == nullptr || InSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const SmmBase2Instance* instance = SmmBase2Instance::From(This);
  if (instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InSmram = instance->owner->InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst) {
  if (This == nullptr || Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const SmmBase2Instance* instance = SmmBase2Instance::From(This);
  if (instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!instance->owner->InSmm()) {
    return EFI_UNSUPPORTED;
  }
  *Smst = instance->owner->SystemTable();
  return EFI_SUCCESS;
}

// EFI_SMM_COMMUNICATION_PROTOCOL.
EFI_STATUS EFIAPI CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer, UINTN* CommSize) {
  const SmmCommunicationInstance* instance = SmmCommunicationInstance::From(This);
  if (instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return instance->owner->Communicate(CommBuffer, CommSize);
}

Smm& ActiveSmm() { return ActivePlatformScope::Need(&ActiveParts::smm, "an SMST service"); }

// The SMST services the platform offers.
EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return ActiveSmm().AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI SmstFreePool(VOID* Buffer) { return ActiveSmm().FreePool(Buffer); }
EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  return ActiveSmm().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                             VOID** Registration) {
  return ActiveSmm().RegisterProtocolNotify(Protocol, Function, Registration);
}
EFI_STATUS EFIAPI SmstLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return ActiveSmm().LocateProtocol(Protocol, Registration, Interface);
}

// Every other member: refused, and the use recorded.
EFI_STATUS EFIAPI SmstInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID*, VOID*, UINTN) {
  ActiveSmm().RecordUnsupported("SmmInstallConfigurationTable");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoMemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  ActiveSmm().RecordUnsupported("SmmIo.Mem.Read");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  ActiveSmm().RecordUnsupported("SmmIo.Mem.Write");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoIoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  ActiveSmm().RecordUnsupported("SmmIo.Io.Read");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstIoIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, UINT32, UINT64, UINTN, VOID*) {
  ActiveSmm().RecordUnsupported("SmmIo.Io.Write");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  ActiveSmm().RecordUnsupported("SmmAllocatePages");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  ActiveSmm().RecordUnsupported("SmmFreePages");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE, UINTN, VOID*) {
  ActiveSmm().RecordUnsupported("SmmStartupThisAp");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstUninstallProtocolInterface(EFI_HANDLE, const EFI_GUID*, VOID*) {
  ActiveSmm().RecordUnsupported("SmmUninstallProtocolInterface");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID**) {
  ActiveSmm().RecordUnsupported("SmmHandleProtocol");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*) {
  ActiveSmm().RecordUnsupported("SmmLocateHandle");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID*, const VOID*, VOID*, UINTN*) {
  ActiveSmm().RecordUnsupported("SmiManage");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, const EFI_GUID*, EFI_HANDLE*) {
  ActiveSmm().RecordUnsupported("SmiHandlerRegister");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE) {
  ActiveSmm().RecordUnsupported("SmiHandlerUnRegister");
  return EFI_UNSUPPORTED;
}

template <class T>
T* SmramPointer(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace

Smm::Smm(FaultLog& faults, std::size_t smramSize) : faults_(faults), smram_(smramSize) {
  base2_ = std::make_unique<SmmBase2Instance>();
  base2_->protocol.InSmm = Base2InSmm;
  base2_->protocol.GetSmstLocation = Base2GetSmstLocation;
  base2_->signature = SmmBase2Instance::kSignature;
  base2_->owner = this;
  communication_ = std::make_unique<SmmCommunicationInstance>();
  communication_->protocol.Communicate = CommunicateThunk;
  communication_->signature = SmmCommunicationInstance::kSignature;
  communication_->owner = this;
  BuildSystemTable();
}

Smm::~Smm() = default;

SmmBase2Instance* SmmBase2Instance::From(const EFI_SMM_BASE2_PROTOCOL* This) {
  auto* instance = reinterpret_cast<SmmBase2Instance*>(const_cast<EFI_SMM_BASE2_PROTOCOL*>(This));
  return instance != nullptr && instance->signature == kSignature ? instance : nullptr;
}

SmmCommunicationInstance* SmmCommunicationInstance::From(const EFI_SMM_COMMUNICATION_PROTOCOL* This) {
  auto* instance = reinterpret_cast<SmmCommunicationInstance*>(const_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(This));
  return instance != nullptr && instance->signature == kSignature ? instance : nullptr;
}

void Smm::BuildSystemTable() {
  // The table, its vendor string and the single CPU's save state all live in SMRAM: code
  // outside SMM that kept the pointer cannot read through it.
  static const char16_t kVendor[] = u"pcisim";
  auto table = smram_.Allocate(sizeof(EFI_SMM_SYSTEM_TABLE2));
  auto vendor = smram_.Allocate(sizeof kVendor);
  auto sizes = smram_.Allocate(sizeof(UINTN));
  auto states = smram_.Allocate(sizeof(VOID*));
  auto state = smram_.Allocate(kSaveStateSize);
  if (!table || !vendor || !sizes || !states || !state) {
    throw std::runtime_error("SMRAM too small for the SMM system table");
  }
  SmramScope access(smram_);
  std::memcpy(SmramPointer<void>(*vendor), kVendor, sizeof kVendor);
  std::memset(SmramPointer<void>(*state), 0, kSaveStateSize);
  *SmramPointer<UINTN>(*sizes) = kSaveStateSize;
  *SmramPointer<VOID*>(*states) = SmramPointer<VOID>(*state);

  auto* smst = SmramPointer<EFI_SMM_SYSTEM_TABLE2>(*table);
  std::memset(smst, 0, sizeof *smst);
  smst->Hdr.Signature = SMM_SMST_SIGNATURE;
  smst->Hdr.Revision = kSmstRevision;
  smst->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst->SmmFirmwareVendor = SmramPointer<CHAR16>(*vendor);
  smst->SmmFirmwareRevision = 1;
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
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  smst->CpuSaveStateSize = SmramPointer<UINTN>(*sizes);
  smst->CpuSaveState = SmramPointer<VOID*>(*states);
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
  smst_ = smst;
}

void Smm::Enter() {
  if (depth_++ == 0) {
    smram_.Open();
  }
}

void Smm::Leave() {
  if (depth_ == 0) {
    faults_.Record("smm-unbalanced-exit", "the CPU left SMM more often than it entered");
    return;
  }
  if (--depth_ == 0) {
    smram_.Close();
  }
}

void Smm::RunInSmm(const std::function<void()>& body) {
  SmmEntry entry(*this);
  body();
}

void Smm::RecordUnsupported(const char* member) {
  faults_.Record("smm-unsupported-service",
                 fmt::format("EFI_SMM_SYSTEM_TABLE2.{} is not offered by the platform; EFI_UNSUPPORTED", member));
}

bool Smm::RequireSmm(const char* service) {
  if (InSmm()) {
    return true;
  }
  faults_.Record("smm-service-outside-smm",
                 fmt::format("EFI_SMM_SYSTEM_TABLE2.{} called with the CPU outside SMM; EFI_ACCESS_DENIED", service));
  return false;
}

void Smm::RegisterHandler(const EFI_GUID& guid, Handler handler) {
  for (auto& [owned, existing] : handlers_) {
    if (SameGuid(owned, guid)) {
      existing = std::move(handler);
      return;
    }
  }
  handlers_.emplace_back(guid, std::move(handler));
}

void Smm::UnregisterHandler(const EFI_GUID& guid) {
  std::erase_if(handlers_, [&](const auto& entry) { return SameGuid(entry.first, guid); });
}

bool Smm::HasHandler(const EFI_GUID& guid) const {
  return std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& e) { return SameGuid(e.first, guid); });
}

EFI_STATUS Smm::Communicate(void* commBuffer, UINTN* commSize) {
  CommunicateCall call;
  call.buffer = reinterpret_cast<std::uint64_t>(commBuffer);
  call.commSize = commSize != nullptr ? *commSize : 0;
  call.fromSmm = InSmm();
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    communicateLog_.push_back(call);
    return status;
  };
  if (commBuffer == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  constexpr std::uint64_t kHeader = SMM_COMMUNICATE_HEADER_SIZE;
  std::uint64_t address = call.buffer;
  if (commSize != nullptr && *commSize < kHeader) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // The header is checked before it is read: a buffer in SMRAM is not read on behalf of
  // code outside SMM.
  std::uint64_t claimed = commSize != nullptr ? *commSize : kHeader;
  if (address + (claimed - 1) < address) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if (!call.fromSmm && OverlapsSmram(address, claimed)) {
    return finish(EFI_ACCESS_DENIED);
  }
  EFI_SMM_COMMUNICATE_HEADER header;
  std::memcpy(&header, commBuffer, kHeader);
  call.headerGuid = header.HeaderGuid;
  std::uint64_t length = header.MessageLength;
  if (length > UINT64_MAX - kHeader) {
    return finish(EFI_BAD_BUFFER_SIZE);
  }
  std::uint64_t total = kHeader + length;
  if (commSize != nullptr && total > *commSize) {
    return finish(EFI_BAD_BUFFER_SIZE);
  }
  if (address + (total - 1) < address) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if (!call.fromSmm && OverlapsSmram(address, total)) {
    return finish(EFI_ACCESS_DENIED);
  }
  Handler handler;
  for (const auto& [owned, candidate] : handlers_) {
    if (SameGuid(owned, header.HeaderGuid)) {
      handler = candidate;  // a copy: the handler may change the registrations
    }
  }
  if (!handler) {
    return finish(EFI_NOT_FOUND);
  }
  EFI_STATUS status;
  {
    SmmEntry entry(*this);
    auto* bytes = static_cast<std::uint8_t*>(commBuffer);
    status = handler(std::span<std::uint8_t>(bytes, static_cast<std::size_t>(total)), call.fromSmm);
  }
  call.delivered = true;
  if (commSize != nullptr) {
    *commSize = total;
  }
  return finish(status);
}

EFI_STATUS Smm::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  if (!RequireSmm("SmmAllocatePool")) {
    return EFI_ACCESS_DENIED;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (poolType != EfiRuntimeServicesCode && poolType != EfiRuntimeServicesData) {
    return EFI_INVALID_PARAMETER;
  }
  if (failPools_ != 0) {
    --failPools_;
    return EFI_OUT_OF_RESOURCES;
  }
  auto address = smram_.Allocate(size);
  if (!address) {
    return EFI_OUT_OF_RESOURCES;
  }
  pools_.push_back(*address);
  *buffer = SmramPointer<VOID>(*address);
  // Pool memory is not cleared: code that needs zeros must write them.
  std::memset(*buffer, kSmmPoolUninitialised, size);
  return EFI_SUCCESS;
}

EFI_STATUS Smm::FreePool(VOID* buffer) {
  if (!RequireSmm("SmmFreePool")) {
    return EFI_ACCESS_DENIED;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto address = reinterpret_cast<std::uint64_t>(buffer);
  auto it = std::find(pools_.begin(), pools_.end(), address);
  if (it == pools_.end()) {
    faults_.Record("smm-pool-free-unknown",
                   fmt::format("SmmFreePool of 0x{:x}, which is no live SMM pool block; EFI_INVALID_PARAMETER",
                               address));
    return EFI_INVALID_PARAMETER;
  }
  pools_.erase(it);
  smram_.Free(address);
  return EFI_SUCCESS;
}

Smm::Registration* Smm::FindRegistration(void* key) {
  for (auto& registration : registrations_) {
    if (registration.key == key) {
      return &registration;
    }
  }
  return nullptr;
}

EFI_STATUS Smm::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                         VOID* interface) {
  if (!RequireSmm("SmmInstallProtocolInterface")) {
    return EFI_ACCESS_DENIED;
  }
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE target = *handle;
  if (target == nullptr) {
    auto block = smram_.Allocate(1);
    if (!block) {
      return EFI_OUT_OF_RESOURCES;
    }
    target = SmramPointer<VOID>(*block);
    handles_.push_back(target);
  } else {
    if (std::find(handles_.begin(), handles_.end(), target) == handles_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto& entry : handleDatabase_) {
      if (entry.handle == target && SameGuid(entry.guid, *protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  handleDatabase_.push_back({target, *protocol, interface});
  *handle = target;

  // Every registration for the protocol is told, in registration order; a notification may
  // undo registrations, so each key is looked up again before its call.
  std::vector<void*> keys;
  for (auto& registration : registrations_) {
    if (SameGuid(registration.guid, *protocol)) {
      registration.pending.push_back(interface);
      keys.push_back(registration.key);
    }
  }
  for (void* key : keys) {
    Registration* registration = FindRegistration(key);
    if (registration != nullptr && registration->function != nullptr) {
      EFI_SMM_NOTIFY_FN function = registration->function;
      (void)function(protocol, interface, target);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Smm::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (!RequireSmm("SmmLocateProtocol")) {
    return EFI_ACCESS_DENIED;
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration != nullptr) {
    Registration* found = FindRegistration(registration);
    if (found == nullptr || !SameGuid(found->guid, *protocol) || found->pending.empty()) {
      return EFI_NOT_FOUND;
    }
    *interface = found->pending.front();
    found->pending.erase(found->pending.begin());
    return EFI_SUCCESS;
  }
  for (const auto& entry : handleDatabase_) {
    if (SameGuid(entry.guid, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Smm::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration) {
  if (!RequireSmm("SmmRegisterProtocolNotify")) {
    return EFI_ACCESS_DENIED;
  }
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmmNotifyEvent event;
  event.registered = function != nullptr;
  event.guid = *protocol;
  if (function == nullptr) {
    // Undo: the key must name a live registration for this very protocol.
    event.key = *registration;
    auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
      return r.key == *registration && SameGuid(r.guid, *protocol);
    });
    if (it == registrations_.end()) {
      event.status = EFI_NOT_FOUND;
      notifyLog_.push_back(event);
      return EFI_NOT_FOUND;
    }
    smram_.Free(reinterpret_cast<std::uint64_t>(it->key));
    registrations_.erase(it);
    notifyLog_.push_back(event);
    return EFI_SUCCESS;
  }
  auto key = smram_.Allocate(1);
  if (!key) {
    event.status = EFI_OUT_OF_RESOURCES;
    notifyLog_.push_back(event);
    return EFI_OUT_OF_RESOURCES;
  }
  Registration added;
  added.guid = *protocol;
  added.function = function;
  added.key = SmramPointer<void>(*key);
  registrations_.push_back(added);
  *registration = added.key;
  event.key = added.key;
  notifyLog_.push_back(event);
  return EFI_SUCCESS;
}

EFI_STATUS Smm::InstallProtocol(const EFI_GUID& guid, void* interface) {
  SmmEntry entry(*this);
  EFI_HANDLE handle = nullptr;
  return InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

std::vector<SmmInstalledProtocol> Smm::Installed() const {
  std::vector<SmmInstalledProtocol> result;
  for (const auto& entry : handleDatabase_) {
    result.push_back({entry.handle, entry.guid, entry.interface});
  }
  return result;
}

std::size_t Smm::LiveRegistrations(const EFI_GUID& guid) const {
  return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                                [&](const Registration& r) { return SameGuid(r.guid, guid); }));
}

}  // namespace sim
