// EFI_SMM_BASE2_PROTOCOL, EFI_SMM_COMMUNICATION_PROTOCOL and the SMI handlers by HeaderGuid.
#include "sim/smm/Smm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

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

}  // namespace sim
