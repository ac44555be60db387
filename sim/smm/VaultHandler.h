// The vault: an SMM handler for VaultHandlerGuid that keeps copies of memory ranges in
// SMRAM by GUID. It behaves as a careful trusted store: it checks every length and
// command, refuses buffers that overlap SMRAM or wrap around when the sender is outside
// SMM, and never reads or writes anything the message does not name. From SMM ready-to-lock
// on, code outside SMM is not trusted: its saves (new ids included), updates and attribute
// changes are refused, and so are its restores of copies saved from SMRAM into its own
// buffer. What the copies may take of SMRAM is bounded, so a full vault refuses a save and
// never starves the SMM pool.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/smm/Smm.h"

namespace sim {

// What the vault says of a copy without its bytes, for listings.
struct VaultCopyEntry {
  EFI_GUID id{};
  std::uint64_t savedFrom = 0;  // where the bytes were saved from: the in-place restore target
  std::uint64_t length = 0;
  std::uint64_t attributes = 0;
};

// A copy as the platform sees it; the bytes are read out of SMRAM.
struct VaultCopyView : VaultCopyEntry {
  std::vector<std::uint8_t> bytes;
};

// One request as the vault answered it.
struct VaultRequestRecord {
  std::uint32_t command = 0;  // 0 when the message was too short to carry one
  EFI_GUID id{};
  bool fromSmm = false;
  std::uint64_t offset = 0;   // update only
  std::uint64_t buffer = 0;
  std::uint64_t length = 0;   // as sent
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

class VaultHandler {
 public:
  // The largest copy: a script area of 256 pages, far more than any board records.
  static constexpr std::uint64_t kMaxCopyBytes = 1ull << 20;
  // All copies together: two of the largest (the table and the boot-time script) and the
  // small records beside them; an eighth of the 8 MiB SMRAM would hold four times as much.
  static constexpr std::uint64_t kMaxStoreBytes = 2 * kMaxCopyBytes + EFI_PAGE_SIZE;
  static constexpr std::size_t kMaxCopies = 16;

  // With `ram`, the buffers a request names must be memory the sender may name: platform
  // memory outside SMRAM from outside SMM; platform memory, SMRAM or the sender's own stack
  // from inside it. Anything else is refused with EFI_ACCESS_DENIED, never read or written.
  explicit VaultHandler(Smm& smm, const PhysicalMemory* ram = nullptr);
  ~VaultHandler();
  VaultHandler(const VaultHandler&) = delete;
  VaultHandler& operator=(const VaultHandler&) = delete;

  // Registers the handler for VaultHandlerGuid with the SMM; a vault that is destroyed while
  // it is registered takes its registration with it.
  void Register();

  // From SMM, a buffer on the calling host thread's stack is accepted (code in the host build
  // keeps its locals there) unless this is called: for a sender whose buffer addresses come
  // from outside (a fuzz input), a stack address names the sender's own frames and the
  // platform's, which the vault would then read and write.
  void RefuseCallerStack() { acceptsCallerStack_ = false; }

  // The SMI handler: `message` is the whole VaultRequest, header included. Returns
  // EFI_SUCCESS once the answer is in ReturnStatus; a message too short to carry an answer,
  // or one placed in SMRAM by a sender outside SMM, is refused untouched.
  EFI_STATUS Handle(std::span<std::uint8_t> message, bool fromSmm);

  // Inspection, in the order the copies were saved.
  std::vector<VaultCopyView> Copies() const;
  std::vector<VaultCopyEntry> Entries() const;  // the same copies, no bytes read
  std::optional<VaultCopyView> Find(const EFI_GUID& id) const;
  std::optional<VaultCopyEntry> FindEntry(const EFI_GUID& id) const;  // the same copy, no bytes read
  const std::vector<VaultRequestRecord>& Requests() const { return requests_; }

  // Platform side, for S3 resume: writes a copy back to where it was saved from, as the
  // resume code running in SMM would. Needs VaultAttributeRestoreInPlace like a request.
  EFI_STATUS RestoreInPlace(const EFI_GUID& id);
  // Platform side, for S3 resume: a fresh SMRAM block holding the copy's bytes, which the
  // caller frees with Smram::Free; empty with `status` saying why.
  std::optional<std::uint64_t> RestoreIntoSmram(const EFI_GUID& id, EFI_STATUS& status);
  // SMRAM the copies hold, as the quota counts it.
  std::uint64_t StoredBytes() const;

 private:
  struct Copy : VaultCopyEntry {
    std::uint64_t smram = 0;  // where the bytes are kept
  };

  VaultCopyView ViewOf(const Copy& copy) const;  // the copy with its bytes, read through the host's view

  Copy* FindCopy(const EFI_GUID& id);
  const Copy* FindCopy(const EFI_GUID& id) const;
  EFI_STATUS CheckRange(std::uint64_t address, std::uint64_t length, bool fromSmm) const;
  bool OverlapsStore(std::uint64_t address, std::uint64_t length) const;  // the SMRAM of any copy
  EFI_STATUS Save(const EFI_GUID& id, std::uint64_t buffer, std::uint64_t length, bool fromSmm);
  EFI_STATUS Update(const EFI_GUID& id, std::uint64_t offset, std::uint64_t buffer, std::uint64_t length,
                    bool fromSmm);
  EFI_STATUS Restore(const EFI_GUID& id, std::uint64_t buffer, std::uint64_t& length, bool fromSmm,
                     std::span<const std::uint8_t> message);
  EFI_STATUS SetAttributes(const EFI_GUID& id, std::uint64_t attributes, bool fromSmm);

  Smm& smm_;
  bool acceptsCallerStack_ = true;
  const PhysicalMemory* ram_ = nullptr;
  std::vector<Copy> copies_;
  std::vector<VaultRequestRecord> requests_;
  Smm::HandlerRegistration registration_ = 0;
};

// The readable name of a vault id the recorder uses, or the GUID's text.
std::string VaultIdName(const EFI_GUID& id);
std::string VaultGuidText(const EFI_GUID& id);

}  // namespace sim
