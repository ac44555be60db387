#include "sim/amd_s3/AmdS3Handler.h"

#include <fmt/format.h>

#include <cstring>

#include "amd_s3_save/AmdS3SaveFormats.h"

namespace sim {

AmdS3Handler::AmdS3Handler(const PhysicalMemory& ram, SmramAccess smram) : ram_(ram), smram_(std::move(smram)) {}

EFI_STATUS AmdS3Handler::Refuse(AmdS3Reception& reception, EFI_STATUS status, std::string why) {
  reception.status = status;
  reception.rejected = std::move(why);
  return status;
}

bool AmdS3Handler::OutsideSmramInRam(std::uint64_t address, std::uint64_t length) const {
  return ram_.Contains(address, length) && !smram_.overlaps(address, length);
}

// The copy is taken in one go, so later changes by DXE code cannot reach what SMM keeps.
std::optional<std::uint64_t> AmdS3Handler::CopyIntoSmram(std::uint64_t address, std::uint64_t length,
                                                         std::vector<std::uint8_t>& note) {
  std::span<std::uint8_t> block = smram_.allocate(length);
  if (block.size() < length) {
    return std::nullopt;
  }
  std::memcpy(block.data(), ram_.Pointer(address), length);
  note.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
  return reinterpret_cast<std::uint64_t>(block.data());
}

EFI_STATUS AmdS3Handler::Handle(std::span<std::uint8_t> commBuffer, bool fromSmm) {
  AmdS3Reception& reception = received_.emplace_back();
  reception.fromSmm = fromSmm;
  reception.commBuffer = reinterpret_cast<std::uint64_t>(commBuffer.data());
  reception.commSize = commBuffer.size();

  if (commBuffer.size() < sizeof(AmdS3CloseTableMessage)) {
    return Refuse(reception, EFI_INVALID_PARAMETER,
                  fmt::format("message of {} bytes, {} expected", commBuffer.size(), sizeof(AmdS3CloseTableMessage)));
  }
  // Outside SMM the buffer must not be SMRAM, or a caller could make SMM overwrite itself.
  if (!fromSmm && smram_.overlaps(reception.commBuffer, commBuffer.size()) &&
      !(smram_.delivered && smram_.delivered(reception.commBuffer, commBuffer.size()))) {
    return Refuse(reception, EFI_ACCESS_DENIED, "communication buffer in SMRAM");
  }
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

  if (!OutsideSmramInRam(message.PrivateDataAddress, sizeof(AmdS3LibPrivateData))) {
    return Refuse(reception, EFI_ACCESS_DENIED,
                  fmt::format("record at 0x{:X} not in platform memory outside SMRAM", reception.privateDataAddress));
  }
  auto smramRecord = CopyIntoSmram(message.PrivateDataAddress, sizeof(AmdS3LibPrivateData), reception.record);
  if (!smramRecord) {
    return Refuse(reception, EFI_OUT_OF_RESOURCES, "no SMRAM for the record");
  }
  reception.smramRecord = *smramRecord;

  // From here on only the SMRAM copy of the record is trusted.
  AmdS3LibPrivateData record;
  std::memcpy(&record, reception.record.data(), sizeof record);
  reception.tableAddress = record.TableAddress;
  if (record.TableAddress == 0) {
    return Refuse(reception, EFI_NOT_FOUND, "record names no table");
  }
  if (!OutsideSmramInRam(record.TableAddress, sizeof(AmdS3LibTableHeader))) {
    return Refuse(reception, EFI_ACCESS_DENIED,
                  fmt::format("table at 0x{:X} not in platform memory outside SMRAM", reception.tableAddress));
  }
  AmdS3LibTableHeader header;
  std::memcpy(&header, ram_.Pointer(record.TableAddress), sizeof header);
  const std::uint64_t boundary = header.BoundaryOffset;
  if (boundary < sizeof header || boundary > kMaxTableCopy) {
    return Refuse(reception, EFI_INVALID_PARAMETER, fmt::format("table BoundaryOffset 0x{:X} out of bounds", boundary));
  }
  const std::uint64_t tableSize = boundary + kAmdS3TableBoundaryMarkSize;
  if (!OutsideSmramInRam(record.TableAddress, tableSize)) {
    return Refuse(reception, EFI_ACCESS_DENIED,
                  fmt::format("table of 0x{:X} bytes at 0x{:X} not in platform memory outside SMRAM", tableSize,
                              reception.tableAddress));
  }
  auto smramTable = CopyIntoSmram(record.TableAddress, tableSize, reception.table);
  if (!smramTable) {
    return Refuse(reception, EFI_OUT_OF_RESOURCES, "no SMRAM for the table");
  }
  reception.smramTable = *smramTable;
  return EFI_SUCCESS;
}

}  // namespace sim
