// Report piece of the AMD S3 save table: the shared record and table as the settings name
// them now, and what the SMM handler received.
#pragma once
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "sim/report/BootReport.h"
#include "sim/report/PlatformView.h"

namespace sim {

// "record" and "table" are null while their settings are 0; a released table shows only its
// address and "live": false.
AmdS3Report AmdS3State(const PlatformView& platform);
nlohmann::json AmdS3Json(const PlatformView& platform);

// The header fields, marks and size of a table image (live memory or a copy).
AmdS3TableReport AmdS3Table(std::uint64_t address, std::span<const std::uint8_t> bytes);

}  // namespace sim
