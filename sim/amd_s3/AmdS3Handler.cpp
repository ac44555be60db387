/*
 * Checks a message that asks to close the S3 table, then copies the record it points to and the
 * table that record names into SMRAM. Each stage proves an address range before reading it and
 * takes the next address or size from a private copy. Every call leaves an entry in received_,
 * refused or not. Refusals before the record block exists go through Refuse, later ones through
 * refuseFreeing, which also gives back SMRAM. Only full success sets accepted_, so a refused
 * message does not block a later one.
 */
#include "sim/amd_s3/AmdS3Handler.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "amd_s3_save/AmdS3SaveFormats.h"

namespace sim {

AmdS3Handler::AmdS3Handler(const PhysicalMemory& ram, SmramAccess smram) : ram_(ram), smram_(std::move(smram)) {}

// Hands the status back so that a check can log and return in one statement. It releases no SMRAM.
EFI_STATUS AmdS3Handler::Refuse(AmdS3Reception& reception, EFI_STATUS status, std::string why) {
  reception.status = status;
  reception.rejected = std::move(why);
  return status;
}

// The whole range must pass both tests; one byte beyond RAM or inside SMRAM is enough to refuse
// it.
bool AmdS3Handler::OutsideSmramInRam(std::uint64_t address, std::uint64_t length) const {
  return ram_.Contains(address, length) && !smram_.overlaps(address, length);
}

// Does no range check of its own, so callers must first have passed the same range through
// OutsideSmramInRam.
void AmdS3Handler::ReadOutside(std::uint64_t address, void* into, std::uint64_t length) {
  if (smram_.reads != nullptr) {
    smram_.reads->Read(address, into, length);
  } else {
    std::memcpy(into, ram_.Pointer(address), length);
  }
}

// Zero stands for "no block", which lets a refusal that comes before the table is allocated use
// the same path.
void AmdS3Handler::Release(std::uint64_t block) {
  if (block != 0 && smram_.free) {
    smram_.free(block);
  }
}

EFI_STATUS AmdS3Handler::Handle(std::span<std::uint8_t> commBuffer, bool fromSmm) {
  // Held in the function's outermost scope so that it covers every read below and ends on
  // whichever return is taken.
  std::optional<OsMemoryReads::Call> reads;
  if (smram_.reads != nullptr) {
    reads.emplace(*smram_.reads, "the AMD S3 handler");
  }
  // This reference points into the vector, so nothing may append to received_ until the call is
  // over.
  AmdS3Reception& reception = received_.emplace_back();
  reception.fromSmm = fromSmm;
  reception.commBuffer = reinterpret_cast<std::uint64_t>(commBuffer.data());
  reception.commSize = commBuffer.size();

  // The size is checked before the message is copied out. A longer buffer is accepted and its
  // extra bytes are ignored.
  if (commBuffer.size() < sizeof(AmdS3CloseTableMessage)) {
    return Refuse(reception, EFI_INVALID_PARAMETER,
                  fmt::format("message of {} bytes, {} expected", commBuffer.size(), sizeof(AmdS3CloseTableMessage)));
  }
  // Outside SMM the buffer must not be SMRAM, or a caller could make SMM overwrite itself.
  if (!fromSmm && smram_.overlaps(reception.commBuffer, commBuffer.size()) &&
      !(smram_.delivered && smram_.delivered(reception.commBuffer, commBuffer.size()))) {
    return Refuse(reception, EFI_ACCESS_DENIED, "communication buffer in SMRAM");
  }
  // All later checks use this copy, so a change to the buffer during the call cannot alter a value
  // already checked.
  AmdS3CloseTableMessage message;
  std::memcpy(&message, commBuffer.data(), sizeof message);
  reception.messageLength = message.MessageLength;
  reception.requestCode = message.RequestCode;
  reception.privateDataAddress = message.PrivateDataAddress;
  if (message.MessageLength != kAmdS3CloseTableMessageLength) {
    return Refuse(reception, EFI_INVALID_PARAMETER,
                  fmt::format("MessageLength {}, {} expected", reception.messageLength, kAmdS3CloseTableMessageLength));
  }
  if (message.RequestCode != kAmdS3CloseTableRequest) {
    return Refuse(reception, EFI_UNSUPPORTED, fmt::format("unknown RequestCode {}", reception.requestCode));
  }
  // The table is closed once; after exit boot services only the operating system could send.
  if (accepted_) {
    return Refuse(reception, EFI_ACCESS_DENIED, "the table was already closed by an earlier message");
  }
  if (smram_.bootServicesExited && smram_.bootServicesExited()) {
    return Refuse(reception, EFI_ACCESS_DENIED, "boot services have exited");
  }

  if (!OutsideSmramInRam(message.PrivateDataAddress, sizeof(AmdS3LibPrivateData))) {
    return Refuse(reception, EFI_ACCESS_DENIED,
                  fmt::format("record at 0x{:X} not in platform memory outside SMRAM", reception.privateDataAddress));
  }
  std::span<std::uint8_t> recordBlock = smram_.allocate(sizeof(AmdS3LibPrivateData));
  if (recordBlock.size() < sizeof(AmdS3LibPrivateData)) {
    return Refuse(reception, EFI_OUT_OF_RESOURCES, "no SMRAM for the record");
  }
  const auto smramRecord = reinterpret_cast<std::uint64_t>(recordBlock.data());
  ReadOutside(message.PrivateDataAddress, recordBlock.data(), sizeof(AmdS3LibPrivateData));
  reception.record.assign(recordBlock.begin(), recordBlock.begin() + sizeof(AmdS3LibPrivateData));
  auto refuseFreeing = [&](std::uint64_t table, EFI_STATUS status, std::string why) {
    Release(table);
    Release(smramRecord);
    return Refuse(reception, status, std::move(why));
  };

  // From here on only the SMRAM copy of the record is trusted.
  AmdS3LibPrivateData record;
  std::memcpy(&record, recordBlock.data(), sizeof record);
  // Noted before the checks, so that the log of a refused call still shows which table was named.
  reception.tableAddress = record.TableAddress;
  if (record.TableAddress == 0) {
    return refuseFreeing(0, EFI_NOT_FOUND, "record names no table");
  }
  // The table's size is known only from its header, so the header's range is proved first and the
  // whole table's range further down.
  if (!OutsideSmramInRam(record.TableAddress, sizeof(AmdS3LibTableHeader))) {
    return refuseFreeing(0, EFI_ACCESS_DENIED,
                         fmt::format("table at 0x{:X} not in platform memory outside SMRAM", reception.tableAddress));
  }
  // The header is read once; the rest of the table follows it into SMRAM behind this copy.
  AmdS3LibTableHeader header;
  ReadOutside(record.TableAddress, &header, sizeof header);
  const std::uint64_t boundary = header.BoundaryOffset;
  // The lower bound keeps the subtraction of the header size below from wrapping; the upper one
  // limits the SMRAM a message can claim. An offset of 0x100000 still passes, 0x100001 does not.
  if (boundary < sizeof header || boundary > kMaxTableCopy) {
    return refuseFreeing(0, EFI_INVALID_PARAMETER, fmt::format("table BoundaryOffset 0x{:X} out of bounds", boundary));
  }
  const std::uint64_t tableSize = boundary + kAmdS3TableBoundaryMarkSize;
  if (!OutsideSmramInRam(record.TableAddress, tableSize)) {
    return refuseFreeing(0, EFI_ACCESS_DENIED,
                         fmt::format("table of 0x{:X} bytes at 0x{:X} not in platform memory outside SMRAM", tableSize,
                                     reception.tableAddress));
  }
  std::span<std::uint8_t> tableBlock = smram_.allocate(tableSize);
  if (tableBlock.size() < tableSize) {
    return refuseFreeing(0, EFI_OUT_OF_RESOURCES, "no SMRAM for the table");
  }
  // The header comes from the checked local copy. Reading it again could bring in a BoundaryOffset
  // that differs from the one tableSize was worked out from.
  std::memcpy(tableBlock.data(), &header, sizeof header);
  ReadOutside(record.TableAddress + sizeof header, tableBlock.data() + sizeof header, tableSize - sizeof header);
  reception.table.assign(tableBlock.begin(), tableBlock.begin() + static_cast<std::ptrdiff_t>(tableSize));
  // The SMRAM addresses are logged only on success, so they stay 0 for refused calls, whose blocks
  // have been given back.
  reception.smramRecord = smramRecord;
  reception.smramTable = reinterpret_cast<std::uint64_t>(tableBlock.data());
  accepted_ = true;
  return EFI_SUCCESS;
}

}  // namespace sim
