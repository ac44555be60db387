// The AMD S3 SMM handler (AmdS3SmmHandlerGuid). At ready to boot it receives the address of
// the AmdS3LibPrivateData record; during the call it checks the message, copies the record
// and the table the record names into SMRAM, and keeps a note of what it received. It reads
// each byte outside SMRAM once and checks only its SMRAM copies; it accepts one message, and
// only before exit boot services, and frees the SMRAM of every message it refuses.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/base/EventSequence.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/smm/OsMemoryReads.h"

namespace sim {

// What the handler needs of SMRAM.
struct SmramAccess {
  // True when any byte of [address, address + length) lies in SMRAM.
  std::function<bool(std::uint64_t address, std::uint64_t length)> overlaps;
  // A block of SMRAM for a copy; empty when SMRAM is exhausted.
  std::function<std::span<std::uint8_t>(std::size_t size)> allocate;
  // Gives back a block `allocate` returned.
  std::function<void(std::uint64_t address)> free;
  // True for the SMRAM copy of a message that the platform's Communicate checked and made;
  // may be empty.
  std::function<bool(std::uint64_t address, std::uint64_t length)> delivered;
  // True once boot services have exited; may be empty (never).
  std::function<bool()> bootServicesExited;
  // The accessor for memory outside SMRAM; nullptr: plain copies.
  OsMemoryReads* reads = nullptr;
};

// One call of the handler.
struct AmdS3Reception {
  EFI_STATUS status = EFI_SUCCESS;
  std::string rejected;  // why the message was refused; empty when it was accepted
  bool fromSmm = false;
  std::uint64_t commBuffer = 0;
  std::uint64_t commSize = 0;
  std::uint64_t messageLength = 0;
  std::uint32_t requestCode = 0;
  std::uint64_t privateDataAddress = 0;
  // The copies, as they were at the moment of the call.
  std::vector<std::uint8_t> record;
  std::uint64_t tableAddress = 0;
  std::vector<std::uint8_t> table;
  std::uint64_t smramRecord = 0;  // where the copies live in SMRAM
  std::uint64_t smramTable = 0;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

class AmdS3Handler {
 public:
  // A table is copied up to its boundary mark; no table the platform builds is larger. With
  // the record, the most one accepted message makes the handler keep.
  static constexpr std::uint64_t kMaxTableCopy = 1ull << 20;

  AmdS3Handler(const PhysicalMemory& ram, SmramAccess smram);

  // The SMM handler entry: `commBuffer` is the whole message, header included.
  EFI_STATUS Handle(std::span<std::uint8_t> commBuffer, bool fromSmm);

  const std::vector<AmdS3Reception>& Received() const { return received_; }

 private:
  EFI_STATUS Refuse(AmdS3Reception& reception, EFI_STATUS status, std::string why);
  bool OutsideSmramInRam(std::uint64_t address, std::uint64_t length) const;
  void ReadOutside(std::uint64_t address, void* into, std::uint64_t length);
  void Release(std::uint64_t block);

  const PhysicalMemory& ram_;
  SmramAccess smram_;
  std::vector<AmdS3Reception> received_;
  bool accepted_ = false;  // a message was accepted: the table is closed
};

}  // namespace sim
