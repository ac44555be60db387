#include "sim/report/html/JsonText.h"

#include <fmt/format.h>

#include <iterator>

namespace sim::html {

const nlohmann::json& Child(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Text(const nlohmann::json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

std::string Text(const nlohmann::json& j, const char* key) { return Text(Child(j, key)); }

std::string HexText(const nlohmann::json& j) {
  if (j.is_number_unsigned() || j.is_number_integer()) return fmt::format("0x{:X}", j.get<std::uint64_t>());
  return Text(j);
}

std::string StatusText(const nlohmann::json& status) {
  if (status.is_null()) return "not run";
  if (!status.is_number()) return Text(status);
  static const char* const kErrors[] = {
      nullptr,           "EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",    "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE", "EFI_NO_MAPPING",        "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED", "EFI_ABORTED"};
  auto value = status.get<std::uint64_t>();
  if (value == 0) return "EFI_SUCCESS";
  std::uint64_t code = value & ~(std::uint64_t{1} << 63);
  if ((value >> 63) != 0 && code < std::size(kErrors) && kErrors[code] != nullptr) {
    return fmt::format("{} (0x{:X})", kErrors[code], value);
  }
  return fmt::format("0x{:X}", value);
}

}  // namespace sim::html
