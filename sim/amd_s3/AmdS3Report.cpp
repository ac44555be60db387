#include "sim/amd_s3/AmdS3Report.h"

#include <fmt/format.h>

#include <cstring>

#include "amd_s3_save/AmdS3SaveFormats.h"
#include "sim/Platform.h"

namespace sim {
namespace {

std::string Hex(std::uint64_t value) { return fmt::format("0x{:X}", value); }

template <class T>
bool ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return false;
  }
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

nlohmann::json RecordJson(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  AmdS3LibPrivateData record{};
  if (!ReadAt(bytes, 0, record)) {
    return {{"address", Hex(address)}, {"readable", false}};
  }
  return {{"address", Hex(address)},
          {"boot_script_locked", static_cast<unsigned>(record.BootScriptLocked)},
          {"table_closed", static_cast<unsigned>(record.TableClosed)},
          {"table_address", Hex(record.TableAddress)}};
}

}  // namespace

nlohmann::json AmdS3TableJson(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  nlohmann::json table = {{"address", Hex(address)}, {"size", Hex(bytes.size())}};
  AmdS3LibTableHeader header{};
  if (!ReadAt(bytes, 0, header)) {
    table["readable"] = false;
    return table;
  }
  table["signature"] = Hex(header.Signature);
  table["version"] = static_cast<std::uint32_t>(header.Version);
  table["boundary_offset"] = Hex(header.BoundaryOffset);
  table["next_offset"] = Hex(header.NextOffset);
  std::uint32_t boundary = 0;
  table["boundary_mark"] = ReadAt(bytes, header.BoundaryOffset, boundary) ? nlohmann::json(Hex(boundary)) : nullptr;
  std::uint16_t end = 0;
  table["at_next_offset"] = ReadAt(bytes, header.NextOffset, end) ? nlohmann::json(Hex(end)) : nullptr;
  return table;
}

nlohmann::json AmdS3Json(Platform& platform) {
  const PcdStore& pcd = platform.pcd();
  const PhysicalMemory& ram = platform.ram();
  const EFI_GUID& space = PcdStore::DefaultTokenSpace();
  nlohmann::json out;

  std::uint64_t recordAddress = pcd.Get(space, AmdS3PrivateDataSetting);
  out["record"] = recordAddress == 0 ? nlohmann::json(nullptr)
                                     : RecordJson(recordAddress, ram.Bytes(recordAddress, sizeof(AmdS3LibPrivateData)));

  std::uint64_t tableAddress = pcd.Get(space, AmdS3TableSetting);
  if (tableAddress == 0) {
    out["table"] = nullptr;
  } else if (auto pool = platform.memory().FindPool(tableAddress); pool && pool->address == tableAddress) {
    nlohmann::json table = AmdS3TableJson(tableAddress, ram.Bytes(tableAddress, pool->size));
    table["live"] = true;
    out["table"] = table;
  } else {
    // Released (or never a pool block): its bytes are no longer the table's.
    out["table"] = {{"address", Hex(tableAddress)}, {"live", false}};
  }

  nlohmann::json received = nlohmann::json::array();
  if (const AmdS3Handler* handler = platform.amdS3().Handler()) {
    for (const AmdS3Reception& call : handler->Received()) {
      nlohmann::json entry = {{"status", Hex(call.status)},
                              {"from_smm", call.fromSmm},
                              {"comm_buffer", Hex(call.commBuffer)},
                              {"message_length", call.messageLength},
                              {"request_code", call.requestCode},
                              {"private_data_address", Hex(call.privateDataAddress)}};
      if (!call.rejected.empty()) {
        entry["rejected"] = call.rejected;
      }
      entry["record"] = call.record.empty() ? nlohmann::json(nullptr) : RecordJson(call.privateDataAddress, call.record);
      entry["table"] = call.table.empty() ? nlohmann::json(nullptr) : AmdS3TableJson(call.tableAddress, call.table);
      received.push_back(entry);
    }
  }
  out["handler_received"] = received;
  return out;
}

}  // namespace sim
