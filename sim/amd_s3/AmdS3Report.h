// Report piece of the AMD S3 save table: the shared record and table as the settings name
// them now, and what the SMM handler received.
#pragma once
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

namespace sim {

class Platform;

// "amd_s3": {"record", "table", "handler_received"}. "record" and "table" are null while
// their settings are 0; a released table shows only its address and "live": false.
nlohmann::json AmdS3Json(Platform& platform);

// The header fields, marks and size of a table image (live memory or a copy).
nlohmann::json AmdS3TableJson(std::uint64_t address, std::span<const std::uint8_t> bytes);

}  // namespace sim
