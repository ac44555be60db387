/*
 * Keeps private copies of memory ranges in SMRAM, keyed by GUID, and serves commands to save,
 * update, restore and mark them. Handle receives a communicate message, checks its sizes,
 * dispatches on the command, then writes the status into the message and logs the request. Each
 * command checks the sender's range before it moves bytes; the sender's fromSmm flag and the SMM
 * lock decide what is allowed. The copies' blocks come from the SMM pool and are tracked in
 * copies_, which the query methods read too. Register must run before messages arrive, and the Smm
 * must outlive this object, whose destructor still uses it.
 */
#include "sim/smm/VaultHandler.h"

#include <fmt/format.h>

#include <pthread.h>

#include <cstring>
#include <utility>

#include "boot_script/BootScriptFormat.h"
#include "vault/VaultMessages.h"
#include "sim/base/GuidNames.h"

namespace sim {
namespace {

// A byte compare is exact here because EFI_GUID is 16 bytes without padding.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void* At(std::uint64_t address) { return reinterpret_cast<void*>(address); }

// Ranges are half-open, so neighbours do not overlap: 0x1000 with length 0x10 and a range starting
// at 0x1010 give false. An empty range overlaps nothing.
bool Overlap(std::uint64_t a, std::uint64_t aLength, std::uint64_t b, std::uint64_t bLength) {
  return aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

// Copies the block out, so the message needs no particular alignment and later writes to it do not
// change the values. The caller must have checked that bytes holds at least sizeof(Block).
template <class Block>
Block ReadBlock(std::span<const std::uint8_t> bytes) {
  Block block;
  std::memcpy(&block, bytes.data(), sizeof block);
  return block;
}

}  // namespace

// Code in the host build keeps its locals on the host thread's stack. Its bounds are looked
// up once per thread (for the main thread the lookup reads /proc/self/maps).
bool OnCurrentStack(std::uint64_t address, std::uint64_t length) {
  struct Stack {
    std::uint64_t low = 0;
    std::uint64_t size = 0;
  };
  thread_local const Stack stack = [] {
    Stack found;
    pthread_attr_t attributes;
    // If the lookup fails, low and size stay 0, and then no range of nonzero length counts as on
    // the stack.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
      return found;
    }
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
      found = {reinterpret_cast<std::uint64_t>(base), size};
    }
    pthread_attr_destroy(&attributes);
    return found;
  }();
  // Comparing offsets instead of end addresses avoids overflow. With low 0x7000 and size 0x1000,
  // address 0x7f00 leaves 0x100 bytes, so length 0x100 passes and 0x101 does not.
  return address >= stack.low && address - stack.low <= stack.size && length <= stack.size - (address - stack.low);
}


// ram may be null; CheckRange then skips its test for platform memory and only keeps senders
// outside SMM away from SMRAM. The pointer is kept, so the memory must outlive the handler.
VaultHandler::VaultHandler(Smm& smm, const PhysicalMemory* ram) : smm_(smm), ram_(ram) {
  // The vault's platform memory is Communicate's too: no message is read from outside it.
  if (ram != nullptr) {
    smm_.AttachMemory(ram);
  }
}

VaultHandler::~VaultHandler() {
  smm_.UnregisterHandler(registration_);  // the SMM must not call into a vault that is gone
  // The blocks go back to the SMM pool only after unregistering, so no request can reach a copy
  // whose block is already freed and poisoned.
  for (const auto& copy : copies_) {
    smm_.smram().Free(copy.smram);
  }
}

// The callback captures this, so the object must stay at its address while registered. The
// destructor uses registration_ to take the callback back.
void VaultHandler::Register() {
  registration_ = smm_.RegisterHandler(
      VaultHandlerGuid, [this](std::span<std::uint8_t> message, bool fromSmm) { return Handle(message, fromSmm); });
}

// Returns a pointer into copies_, or null for an unknown id. Use it before copies_ changes. Save
// refuses an id already present, so there is at most one match.
VaultHandler::Copy* VaultHandler::FindCopy(const EFI_GUID& id) {
  for (auto& copy : copies_) {
    if (SameGuid(copy.id, id)) {
      return &copy;
    }
  }
  return nullptr;
}

const VaultHandler::Copy* VaultHandler::FindCopy(const EFI_GUID& id) const {
  return const_cast<VaultHandler*>(this)->FindCopy(id);
}

// Decides whether this sender may name the range as source or destination. Save, Update and
// Restore call it before touching memory. A zero length is refused, so stored copies are never
// empty.
EFI_STATUS VaultHandler::CheckRange(std::uint64_t address, std::uint64_t length, bool fromSmm) const {
  if (address == 0 || length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Tests the last byte, so a range ending exactly at the top is accepted: 0xfffffffffffff000 with
  // length 0x1000 passes, while length 0x1001 wraps to 0 and is refused.
  if (address + (length - 1) < address) {
    return EFI_INVALID_PARAMETER;  // wraps around the top of the address space
  }
  // Code outside SMM must not make the vault read or write SMRAM on its behalf.
  if (!fromSmm && smm_.OverlapsSmram(address, length)) {
    return EFI_ACCESS_DENIED;
  }
  // Platform RAM is open to either sender. SMM code may also name SMRAM, and its own stack when
  // acceptsCallerStack_ is set.
  if (ram_ != nullptr && !ram_->Contains(address, length) &&
      !(fromSmm && (smm_.smram().Contains(address, length) ||
                    (acceptsCallerStack_ && OnCurrentStack(address, length))))) {
    return EFI_ACCESS_DENIED;  // no memory there that this sender may name
  }
  return EFI_SUCCESS;
}

EFI_STATUS VaultHandler::Handle(std::span<std::uint8_t> message, bool fromSmm) {
  OsMemoryReads::Call reads(smm_.osReads(), "the vault handler");
  VaultRequestRecord record;
  record.fromSmm = fromSmm;
  auto base = reinterpret_cast<std::uint64_t>(message.data());
  std::uint64_t size = message.size();
  // For messages too malformed to answer in: the status is returned directly and the message is
  // left untouched, but the request is still recorded.
  auto refuse = [&](EFI_STATUS status) {
    record.status = status;
    requests_.push_back(record);
    return status;
  };
  // The communicate buffer itself: a sender outside SMM must not have SMM write into SMRAM.
  // Communicate's own SMRAM copy of a checked buffer is the one exception.
  if (size == 0 || base + (size - 1) < base ||
      (!fromSmm && smm_.OverlapsSmram(base, size) && !smm_.IsDeliveredMessage(base, size))) {
    return refuse(EFI_ACCESS_DENIED);
  }
  constexpr std::uint64_t kHeader = SMM_COMMUNICATE_HEADER_SIZE;
  // Room for the whole head is required before it is read, and it also guarantees that answer can
  // write ReturnStatus inside the block.
  if (size < kHeader + sizeof(VaultRequestHead)) {
    return refuse(EFI_BAD_BUFFER_SIZE);
  }
  EFI_SMM_COMMUNICATE_HEADER header;
  std::memcpy(&header, message.data(), kHeader);
  std::span<std::uint8_t> block = message.subspan(kHeader);
  auto head = ReadBlock<VaultRequestHead>(block);
  record.command = head.Command;
  record.id = head.VaultId;
  // Once the head is readable, the command's result travels in ReturnStatus and Handle itself
  // returns EFI_SUCCESS. An unknown command thus yields EFI_SUCCESS here and EFI_UNSUPPORTED in
  // the message.
  auto answer = [&](EFI_STATUS status) {
    record.status = status;
    UINT64 value = status;
    std::memcpy(block.data() + OFFSET_OF(VaultRequestHead, ReturnStatus), &value, sizeof value);
    requests_.push_back(record);
    return EFI_SUCCESS;
  };
  // MessageLength, BlockLength and the command's own block size must all agree.
  if (header.MessageLength != block.size() || head.BlockLength != block.size()) {
    return answer(EFI_BAD_BUFFER_SIZE);
  }
  std::uint64_t blockSize = block.size();

  switch (head.Command) {
    case VaultSaveCommand: {
      if (blockSize != sizeof(VaultSaveBlock)) {
        return answer(EFI_BAD_BUFFER_SIZE);
      }
      auto save = ReadBlock<VaultSaveBlock>(block);
      record.buffer = save.Buffer;
      record.length = save.Length;
      return answer(Save(head.VaultId, save.Buffer, save.Length, fromSmm));
    }
    case VaultUpdateCommand: {
      if (blockSize != sizeof(VaultUpdateBlock)) {
        return answer(EFI_BAD_BUFFER_SIZE);
      }
      auto update = ReadBlock<VaultUpdateBlock>(block);
      record.offset = update.Offset;
      record.buffer = update.Buffer;
      record.length = update.Length;
      return answer(Update(head.VaultId, update.Offset, update.Buffer, update.Length, fromSmm));
    }
    case VaultRestoreCommand: {
      if (blockSize != sizeof(VaultRestoreBlock)) {
        return answer(EFI_BAD_BUFFER_SIZE);
      }
      auto restore = ReadBlock<VaultRestoreBlock>(block);
      record.buffer = restore.Buffer;
      record.length = restore.Length;
      // Restore takes the buffer's size in length and hands back the copy's size. record.length
      // keeps what the sender asked for.
      std::uint64_t length = restore.Length;
      EFI_STATUS status = Restore(head.VaultId, restore.Buffer, length, fromSmm, message);
      // Only these two results give length a meaning for the sender; after other failures the
      // message keeps its Length.
      if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
        UINT64 value = length;
        std::memcpy(block.data() + OFFSET_OF(VaultRestoreBlock, Length), &value, sizeof value);
      }
      return answer(status);
    }
    case VaultSetAttributesCommand: {
      if (blockSize != sizeof(VaultSetAttributesBlock)) {
        return answer(EFI_BAD_BUFFER_SIZE);
      }
      auto attributes = ReadBlock<VaultSetAttributesBlock>(block);
      return answer(SetAttributes(head.VaultId, attributes.Attributes, fromSmm));
    }
    default:
      return answer(EFI_UNSUPPORTED);
  }
}

bool VaultHandler::OverlapsStore(std::uint64_t address, std::uint64_t length) const {
  for (const auto& copy : copies_) {
    if (Overlap(address, length, copy.smram, copy.length)) {
      return true;
    }
  }
  return false;
}

// Counts the requested lengths, not the pool's rounded extents. Save keeps this total within
// kMaxStoreBytes, so its subtraction for the remaining room cannot go below zero.
std::uint64_t VaultHandler::StoredBytes() const {
  std::uint64_t total = 0;
  for (const auto& copy : copies_) {
    total += copy.length;
  }
  return total;
}

EFI_STATUS VaultHandler::Save(const EFI_GUID& id, std::uint64_t buffer, std::uint64_t length, bool fromSmm) {
  if (!fromSmm && smm_.Locked()) {
    return EFI_ACCESS_DENIED;  // after the lock only SMM code adds to the vault
  }
  if (FindCopy(id) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  if (EFI_STATUS status = CheckRange(buffer, length, fromSmm); EFI_ERROR(status)) {
    return status;
  }
  // The block is taken before the overlap test because the sender may have named free pool memory
  // that this very allocation hands out.
  auto kept = smm_.smram().Allocate(length);
  if (!kept) {
    return EFI_OUT_OF_RESOURCES;
  }
  // SMM code may name SMRAM, but not the vault's own store, the new copy's block included.
  if (Overlap(buffer, length, *kept, length) || OverlapsStore(buffer, length)) {
    smm_.smram().Free(*kept);
    return EFI_ACCESS_DENIED;
  }
  // Over the quota the block goes straight back: a full vault leaves the SMM pool as it was.
  if (length > kMaxCopyBytes || length > kMaxStoreBytes - StoredBytes() || copies_.size() >= kMaxCopies) {
    smm_.smram().Free(*kept);
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy is the vault's own: written and read through the host's view of SMRAM.
  smm_.osReads().Read(buffer, smm_.smram().HostBytes(*kept, length).data(), length);
  // The source address is remembered for restoring in place. Attributes start at 0, so that stays
  // refused until SetAttributes allows it.
  copies_.push_back({{id, buffer, length, 0}, *kept});
  return EFI_SUCCESS;
}

EFI_STATUS VaultHandler::Update(const EFI_GUID& id, std::uint64_t offset, std::uint64_t buffer,
                                std::uint64_t length, bool fromSmm) {
  if (!fromSmm && smm_.Locked()) {
    return EFI_ACCESS_DENIED;
  }
  Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (EFI_STATUS status = CheckRange(buffer, length, fromSmm); EFI_ERROR(status)) {
    return status;
  }
  // Checking offset first keeps the subtraction from wrapping. In a copy of 0x100 bytes, offset
  // 0xf0 takes length 0x10 but not 0x11. An update never resizes the copy.
  if (offset > copy->length || length > copy->length - offset) {
    return EFI_BAD_BUFFER_SIZE;  // past the end of the copy
  }
  if (OverlapsStore(buffer, length)) {
    return EFI_ACCESS_DENIED;
  }
  smm_.osReads().Read(buffer, smm_.smram().HostBytes(copy->smram + offset, length).data(), length);
  return EFI_SUCCESS;
}

// Unlike the other commands, this one stays available to code outside SMM after the lock, with
// limits on what it may read back.
EFI_STATUS VaultHandler::Restore(const EFI_GUID& id, std::uint64_t buffer, std::uint64_t& length, bool fromSmm,
                                 std::span<const std::uint8_t> message) {
  Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::uint64_t destination = buffer;
  // A null buffer asks for a restore to where the bytes came from. It must come with length 0 and
  // needs the in-place attribute.
  if (buffer == 0) {
    if (length != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((copy->attributes & VaultAttributeRestoreInPlace) == 0) {
      return EFI_ACCESS_DENIED;
    }
    destination = copy->savedFrom;
  } else if (!fromSmm && smm_.Locked() && smm_.OverlapsSmram(copy->savedFrom, copy->length)) {
    return EFI_ACCESS_DENIED;  // SMRAM's bytes are not handed to code outside SMM
  } else if (length < copy->length) {
    length = copy->length;  // the caller learns the length it needs
    return EFI_BUFFER_TOO_SMALL;
  }
  // The check covers the copy's length, not the sender's, because exactly that many bytes are
  // written; the rest of a larger buffer stays as it was.
  if (EFI_STATUS status = CheckRange(destination, copy->length, fromSmm); EFI_ERROR(status)) {
    return status;
  }
  if (OverlapsStore(destination, copy->length)) {
    return EFI_ACCESS_DENIED;
  }
  // The answer is written into the message afterwards; restored bytes must not be in it.
  // Nor in the sender's buffer, which Communicate overwrites with the message afterwards.
  const auto messageAddress = reinterpret_cast<std::uint64_t>(message.data());
  if (Overlap(destination, copy->length, messageAddress, message.size()) ||
      (smm_.IsDeliveredMessage(messageAddress, message.size()) &&
       Overlap(destination, copy->length, smm_.DeliveredFrom(), message.size()))) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(At(destination), smm_.smram().HostView(copy->smram, copy->length).data(), copy->length);
  // After an in-place restore this turns the 0 passed in into the number of bytes written.
  length = copy->length;
  return EFI_SUCCESS;
}

EFI_STATUS VaultHandler::SetAttributes(const EFI_GUID& id, std::uint64_t attributes, bool fromSmm) {
  if (!fromSmm && smm_.Locked()) {
    return EFI_ACCESS_DENIED;
  }
  Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    return EFI_NOT_FOUND;
  }
  // One unknown bit refuses the whole request and leaves the old attributes. An accepted value
  // replaces them, so 0 withdraws the right to restore in place.
  if ((attributes & ~VaultAttributeRestoreInPlace) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  copy->attributes = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VaultHandler::RestoreInPlace(const EFI_GUID& id) {
  // Held until the function returns, so the copy below runs within the entry.
  SmmEntry entry(smm_);
  Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    return EFI_NOT_FOUND;
  }
  if ((copy->attributes & VaultAttributeRestoreInPlace) == 0) {
    return EFI_ACCESS_DENIED;
  }
  std::memcpy(At(copy->savedFrom), smm_.smram().HostView(copy->smram, copy->length).data(), copy->length);
  return EFI_SUCCESS;
}

// Puts a second copy of the bytes in a new pool block, which the caller must free: it is not in
// copies_, so neither the destructor nor StoredBytes knows it. status is set on every path.
std::optional<std::uint64_t> VaultHandler::RestoreIntoSmram(const EFI_GUID& id, EFI_STATUS& status) {
  const Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    status = EFI_NOT_FOUND;
    return std::nullopt;
  }
  auto block = smm_.smram().Allocate(copy->length);
  if (!block) {
    status = EFI_OUT_OF_RESOURCES;
    return std::nullopt;
  }
  // Both sides use the host's view, so this works while SMRAM is closed to the CPU. The write
  // cannot miss, since the block was just allocated inside SMRAM with this length.
  auto bytes = smm_.smram().HostView(copy->smram, copy->length);
  (void)smm_.smram().HostWrite(*block, bytes);
  status = EFI_SUCCESS;
  return block;
}

// The bytes are duplicated into a vector, so the view stays valid after the copy is updated or its
// block freed.
VaultCopyView VaultHandler::ViewOf(const Copy& copy) const {
  auto bytes = smm_.smram().HostView(copy.smram, copy.length);
  return {copy, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::vector<VaultCopyView> VaultHandler::Copies() const {
  std::vector<VaultCopyView> views;
  views.reserve(copies_.size());
  for (const auto& copy : copies_) {
    views.push_back(ViewOf(copy));
  }
  return views;
}

// Converting each Copy to its VaultCopyEntry part drops the SMRAM address and reads no stored
// bytes, which makes it cheaper than Copies.
std::vector<VaultCopyEntry> VaultHandler::Entries() const {
  return {copies_.begin(), copies_.end()};
}

std::optional<VaultCopyEntry> VaultHandler::FindEntry(const EFI_GUID& id) const {
  const Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    return std::nullopt;
  }
  return *copy;
}

std::optional<VaultCopyView> VaultHandler::Find(const EFI_GUID& id) const {
  const Copy* copy = FindCopy(id);
  if (copy == nullptr) {
    return std::nullopt;
  }
  return ViewOf(*copy);
}

namespace {

struct KnownId {
  const EFI_GUID* guid;
  const char* name;
};
// The ids the recorder uses.
const KnownId kKnownIds[] = {
    {&ScriptDataVaultId, "ScriptDataVaultId"},
    {&BootTimeScriptVaultId, "BootTimeScriptVaultId"},
    {&ScriptAddressVaultId, "ScriptAddressVaultId"},
    {&SmmScriptDataVaultId, "SmmScriptDataVaultId"},
};

}  // namespace

std::string VaultGuidText(const EFI_GUID& g) { return GuidText(g); }

// An id outside the table comes back as its GUID text, so the result is usable in a report either
// way.
std::string VaultIdName(const EFI_GUID& id) {
  for (const auto& known : kKnownIds) {
    if (SameGuid(*known.guid, id)) {
      return known.name;
    }
  }
  return VaultGuidText(id);
}

}  // namespace sim
