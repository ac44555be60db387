/*
 * Renders the S3 save state as report structures and JSON. It draws on two sources: the record and
 * table that the PCD settings point to in RAM now, and the copies the SMM handler kept from each
 * call. Record and AmdS3Table decode both kinds from plain byte spans, and all structure reads go
 * through ReadAt, so truncated data gives a partial report instead of a read out of bounds.
 */
#include "sim/amd_s3/AmdS3Report.h"

#include <fmt/format.h>

#include <cstring>

#include "amd_s3_save/AmdS3SaveFormats.h"

namespace sim {
namespace {


// Subtracts instead of adding, so a huge offset taken from a table cannot wrap. With 16 bytes, a
// 4-byte read at 14 fails because only 2 remain, and one at 20 fails the first test. On failure
// value is left untouched.
template <class T>
bool ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return false;
  }
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

AmdS3RecordReport Record(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  AmdS3RecordReport out;
  out.address = HexText(address);
  AmdS3LibPrivateData record{};
  if (!ReadAt(bytes, 0, record)) {
    out.readable = false;
    return out;
  }
  out.bootScriptLocked = static_cast<unsigned>(record.BootScriptLocked);
  out.tableClosed = static_cast<unsigned>(record.TableClosed);
  out.tableAddress = HexText(record.TableAddress);
  return out;
}

}  // namespace

// The size reported is that of the bytes passed in, not one the header states: the whole pool
// block for a live table, the copied part for one the handler received.
AmdS3TableReport AmdS3Table(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  AmdS3TableReport table;
  table.address = HexText(address);
  table.size = HexText(bytes.size());
  AmdS3LibTableHeader header{};
  if (!ReadAt(bytes, 0, header)) {
    table.readable = false;
    return table;
  }
  table.signature = HexText(header.Signature);
  table.version = static_cast<std::uint32_t>(header.Version);
  table.boundaryOffset = HexText(header.BoundaryOffset);
  table.nextOffset = HexText(header.NextOffset);
  std::uint32_t boundary = 0;
  // Both offsets come from the table itself and may point past its end; the field is then simply
  // left unset.
  if (ReadAt(bytes, header.BoundaryOffset, boundary)) table.boundaryMark = HexText(boundary);
  std::uint16_t end = 0;
  if (ReadAt(bytes, header.NextOffset, end)) table.atNextOffset = HexText(end);
  return table;
}

AmdS3Report AmdS3State(const PlatformView& platform) {
  const EFI_GUID& space = PcdStore::DefaultTokenSpace();
  AmdS3Report out;

  std::uint64_t recordAddress = platform.pcd.Get(space, AmdS3PrivateDataSetting);
  // A setting of zero means there is no record to show, so that part of the report stays empty.
  if (recordAddress != 0) {
    out.record = Record(recordAddress, platform.ram.Bytes(recordAddress, sizeof(AmdS3LibPrivateData)));
  }
  std::uint64_t tableAddress = platform.pcd.Get(space, AmdS3TableSetting);
  if (tableAddress != 0) {
    // The address must be the start of a pool block. If a block at 0x1000 covers 0x1010, a table
    // address of 0x1010 is still reported as released.
    if (auto pool = platform.memory.FindPool(tableAddress); pool && pool->address == tableAddress) {
      AmdS3TableReport table = AmdS3Table(tableAddress, platform.ram.Bytes(tableAddress, pool->size));
      table.live = true;
      out.table = table;
    } else {
      // Released (or never a pool block): its bytes are no longer the table's.
      AmdS3TableReport released;
      released.address = HexText(tableAddress);
      released.live = false;
      out.table = released;
    }
  }
  if (const AmdS3Handler* handler = platform.amdS3.Handler()) {
    for (const AmdS3Reception& call : handler->Received()) {
      AmdS3ReceptionReport entry;
      entry.status = call.status;
      entry.fromSmm = call.fromSmm;
      entry.commBuffer = HexText(call.commBuffer);
      entry.messageLength = call.messageLength;
      entry.requestCode = call.requestCode;
      entry.privateDataAddress = HexText(call.privateDataAddress);
      if (!call.rejected.empty()) entry.rejected = call.rejected;
      // An empty copy means the call was refused before that stage. A call refused over its table
      // therefore still shows its record. The addresses given are those the data was read from,
      // not where the SMRAM copies lie.
      if (!call.record.empty()) entry.record = Record(call.privateDataAddress, call.record);
      if (!call.table.empty()) entry.table = AmdS3Table(call.tableAddress, call.table);
      out.handlerReceived.push_back(entry);
    }
  }
  return out;
}

nlohmann::json AmdS3Json(const PlatformView& platform) { return AmdS3State(platform); }

}  // namespace sim
