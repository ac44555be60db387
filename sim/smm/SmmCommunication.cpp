// EFI_SMM_BASE2_PROTOCOL, EFI_SMM_COMMUNICATION_PROTOCOL and the SMI handlers by HeaderGuid.
#include "sim/smm/Smm.h"

#include "sim/image/CallIntoImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "sim/base/PlatformTime.h"
#include "sim/ActivePlatform.h"

namespace sim {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A sender's locals: on the host thread's stack, or on the stack in use when that is another
// (a native image runs on a stack of its own): at or above the current frame, within the
// images' 2 MiB and mapped throughout.
bool OnSendersStack(std::uint64_t address, std::uint64_t length) {
  if (OnCurrentStack(address, length)) {
    return true;
  }
  constexpr std::uint64_t kWindow = 2ull << 20;
  const auto frame = reinterpret_cast<std::uint64_t>(__builtin_frame_address(0));
  if (address < frame || address - frame > kWindow || length > kWindow - (address - frame)) {
    return false;
  }
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t first = address & ~(page - 1);
  return msync(reinterpret_cast<void*>(first), address + length - first, MS_ASYNC) == 0;
}

// EFI_SMM_BASE2_PROTOCOL.
EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
  PlatformTimeScope platformTime;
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
  PlatformTimeScope platformTime;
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
  PlatformTimeScope platformTime;
  const SmmCommunicationInstance* instance = SmmCommunicationInstance::From(This);
  if (instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A DXE protocol member: SMM code must not call it once SMM is locked.
  (void)instance->owner->CheckCallout("EFI_SMM_COMMUNICATION_PROTOCOL.Communicate (a DXE protocol)");
  return instance->owner->Communicate(CommBuffer, CommSize);
}

}  // namespace

SmmBase2Instance* SmmBase2Instance::From(const EFI_SMM_BASE2_PROTOCOL* This) {
  auto* instance = reinterpret_cast<SmmBase2Instance*>(const_cast<EFI_SMM_BASE2_PROTOCOL*>(This));
  return instance != nullptr && instance->signature == kSignature ? instance : nullptr;
}

SmmCommunicationInstance* SmmCommunicationInstance::From(const EFI_SMM_COMMUNICATION_PROTOCOL* This) {
  auto* instance = reinterpret_cast<SmmCommunicationInstance*>(const_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(This));
  return instance != nullptr && instance->signature == kSignature ? instance : nullptr;
}

void Smm::BuildProtocols() {
  base2_ = std::make_unique<SmmBase2Instance>();
  base2_->protocol.InSmm = Base2InSmm;
  base2_->protocol.GetSmstLocation = Base2GetSmstLocation;
  base2_->signature = SmmBase2Instance::kSignature;
  base2_->owner = this;
  communication_ = std::make_unique<SmmCommunicationInstance>();
  communication_->protocol.Communicate = CommunicateThunk;
  communication_->signature = SmmCommunicationInstance::kSignature;
  communication_->owner = this;
}

namespace {

// The entry every platform handler is registered with: the dispatch handle leads back to it.
EFI_STATUS EFIAPI PlatformHandlerEntry(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                       UINTN* CommBufferSize) {
  PlatformTimeScope platformTime;
  (void)Context;
  Smm& smm = ActivePlatformScope::Need(&ActiveParts::smm, "a platform SMI handler");
  return smm.RunPlatformHandler(DispatchHandle, CommBuffer, CommBufferSize);
}

}  // namespace

// The platform's own handlers are its bookkeeping, not code running in SMM: the CPU does not
// enter SMM for them, so SMRAM's protection does not switch (nothing touches SMRAM's bytes).
Smm::HandlerRegistration Smm::RegisterHandler(const EFI_GUID& guid, Handler handler) {
  UnregisterHandler(guid);
  EFI_HANDLE dispatch = nullptr;
  if (AddRootHandler(PlatformHandlerEntry, &guid, &dispatch) != EFI_SUCCESS) {
    throw std::runtime_error("SMRAM too small for an SMI handler registration");
  }
  const HandlerRegistration registration = nextRegistration_++;
  for (auto& root : rootHandlers_) {
    if (root.dispatch == dispatch) {
      root.platform = std::move(handler);
      root.registration = registration;
    }
  }
  return registration;
}

void Smm::UnregisterPlatform(const std::function<bool(const RootHandler&)>& chosen) {
  std::vector<EFI_HANDLE> owned;
  for (const auto& root : rootHandlers_) {
    if (root.platform && chosen(root)) {
      owned.push_back(root.dispatch);
    }
  }
  for (EFI_HANDLE dispatch : owned) {
    (void)RemoveRootHandler(dispatch);
  }
}

void Smm::UnregisterHandler(const EFI_GUID& guid) {
  UnregisterPlatform([&](const RootHandler& root) { return root.typed && SameGuid(root.type, guid); });
}

void Smm::UnregisterHandler(HandlerRegistration registration) {
  if (registration == 0) {
    return;
  }
  UnregisterPlatform([&](const RootHandler& root) { return root.registration == registration; });
}

void Smm::UnregisterPlatformHandlers() {
  UnregisterPlatform([](const RootHandler&) { return true; });
}

void Smm::ClearLogs() {
  communicateLog_.clear();
  notifyLog_.clear();
}

bool Smm::HasHandler(const EFI_GUID& guid) const {
  return std::any_of(rootHandlers_.begin(), rootHandlers_.end(),
                     [&](const RootHandler& root) { return root.typed && SameGuid(root.type, guid); });
}

bool Smm::IsDeliveredMessage(std::uint64_t address, std::uint64_t length) const {
  return delivery_ && address == delivery_->message && length == delivery_->total;
}

EFI_STATUS Smm::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                   EFI_HANDLE* dispatchHandle) {
  if (!RequireSmm("SmiHandlerRegister")) {
    return EFI_ACCESS_DENIED;
  }
  if (handler == nullptr || dispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return AddRootHandler(handler, handlerType, dispatchHandle);
}

EFI_STATUS Smm::SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  if (!RequireSmm("SmiHandlerUnRegister")) {
    return EFI_ACCESS_DENIED;
  }
  return RemoveRootHandler(dispatchHandle);
}

EFI_STATUS Smm::AddRootHandler(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                               EFI_HANDLE* dispatchHandle) {
  auto block = smram_.Allocate(1);
  if (!block) {
    return EFI_OUT_OF_RESOURCES;
  }
  RootHandler root;
  root.dispatch = reinterpret_cast<EFI_HANDLE>(*block);
  root.typed = handlerType != nullptr;
  if (handlerType != nullptr) {
    root.type = *handlerType;
  }
  root.entry = handler;
  rootHandlers_.push_back(std::move(root));
  *dispatchHandle = rootHandlers_.back().dispatch;
  return EFI_SUCCESS;
}

EFI_STATUS Smm::RemoveRootHandler(EFI_HANDLE dispatchHandle) {
  auto it = std::find_if(rootHandlers_.begin(), rootHandlers_.end(),
                         [&](const RootHandler& root) { return root.dispatch == dispatchHandle; });
  if (it == rootHandlers_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  smram_.Free(reinterpret_cast<std::uint64_t>(it->dispatch));
  rootHandlers_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Smm::SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer, UINTN* commSize) {
  if (!RequireSmm("SmiManage")) {
    return EFI_ACCESS_DENIED;
  }
  // Handlers may register and unregister while they run: each is looked up again before its call.
  std::vector<EFI_HANDLE> chosen;
  for (const auto& root : rootHandlers_) {
    if (root.typed == (handlerType != nullptr) && (handlerType == nullptr || SameGuid(root.type, *handlerType))) {
      chosen.push_back(root.dispatch);
    }
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  for (EFI_HANDLE dispatch : chosen) {
    auto it = std::find_if(rootHandlers_.begin(), rootHandlers_.end(),
                           [&](const RootHandler& root) { return root.dispatch == dispatch; });
    if (it == rootHandlers_.end()) {
      continue;
    }
    EFI_SMM_HANDLER_ENTRY_POINT2 entry = it->entry;
    if (it->platform) {
      status = entry(dispatch, context, commBuffer, commSize);
      continue;
    }
    // An image's handler: its faults end its call, as any other call into an image.
    status = EFI_ABORTED;
    (void)CallIntoImage("an SMI handler", [&] { status = entry(dispatch, context, commBuffer, commSize); });
  }
  return status;
}

EFI_STATUS Smm::RunPlatformHandler(EFI_HANDLE dispatchHandle, VOID* commBuffer, UINTN* commSize) {
  auto it = std::find_if(rootHandlers_.begin(), rootHandlers_.end(),
                         [&](const RootHandler& root) { return root.dispatch == dispatchHandle; });
  if (it == rootHandlers_.end() || !it->platform) {
    return EFI_NOT_FOUND;
  }
  Handler handler = it->platform;  // a copy: the handler may change the registrations
  constexpr std::uint64_t kHeader = SMM_COMMUNICATE_HEADER_SIZE;
  auto data = reinterpret_cast<std::uint64_t>(commBuffer);
  // Communicate's own copy: the handler sees the whole message and the sender's mode.
  if (delivery_ && data == delivery_->message + kHeader) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(delivery_->message);
    return handler(std::span<std::uint8_t>(bytes, static_cast<std::size_t>(delivery_->total)), delivery_->fromSmm);
  }
  // SMM code calling SmiManage itself hands over the data alone: the platform's handlers
  // read a message with its header, built for the call in SMRAM.
  if (commBuffer == nullptr || commSize == nullptr || *commSize > UINT64_MAX - kHeader) {
    return EFI_INVALID_PARAMETER;
  }
  std::uint64_t length = *commSize;
  auto block = smram_.Allocate(kHeader + length);
  if (!block) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* message = reinterpret_cast<std::uint8_t*>(*block);
  EFI_SMM_COMMUNICATE_HEADER header{};
  header.HeaderGuid = it->type;
  header.MessageLength = length;
  std::memcpy(message, &header, kHeader);
  std::memcpy(message + kHeader, commBuffer, length);
  EFI_STATUS status = handler(std::span<std::uint8_t>(message, static_cast<std::size_t>(kHeader + length)), true);
  std::memcpy(commBuffer, message + kHeader, length);
  smram_.Free(*block);
  return status;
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
  // Nor memory the platform does not have: the header would be read from nowhere.
  if (!call.fromSmm && ram_ != nullptr && !ram_->Contains(address, claimed) && !OnSendersStack(address, claimed)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // Each byte of the sender's buffer is read once: the header here, the rest into the copy.
  OsMemoryReads::Call reads(osReads_, "Communicate");
  EFI_SMM_COMMUNICATE_HEADER header;
  osReads_.Read(address, &header, kHeader);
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
  if (!call.fromSmm && ram_ != nullptr && !ram_->Contains(address, total) && !OnSendersStack(address, total)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if (!HasHandler(header.HeaderGuid)) {
    return finish(EFI_NOT_FOUND);
  }
  EFI_STATUS status;
  {
    SmmEntry entry(*this);
    // The handlers work on a copy in SMRAM: the sender cannot change the message under them.
    auto block = smram_.Allocate(total);
    if (!block) {
      return finish(EFI_OUT_OF_RESOURCES);
    }
    auto* copy = reinterpret_cast<std::uint8_t*>(*block);
    std::memcpy(copy, &header, kHeader);
    osReads_.Read(address + kHeader, copy + kHeader, length);
    std::optional<Delivery> outer = delivery_;
    delivery_ = Delivery{*block, total, call.fromSmm, address};
    UINTN dataSize = length;
    status = SmiManage(&header.HeaderGuid, nullptr, copy + kHeader, &dataSize);
    delivery_ = outer;
    std::memcpy(commBuffer, copy, total);
    smram_.Free(*block);
  }
  call.delivered = true;
  if (commSize != nullptr) {
    *commSize = total;
  }
  return finish(status);
}

}  // namespace sim
