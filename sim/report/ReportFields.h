// The JSON side of the typed report: each report structure lists its keys once, in a
// static Fields(self, visit) function, and these templates read and write any of them.
// std::optional members are left out while empty; Nullable members are written as null.
#pragma once
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sim {

// A number the report writes as a hex string, "0x1F": addresses, masks, codes. JSON readers
// keep only 53 bits of a number, so no 64-bit value is written as one.
struct Hex {
  std::uint64_t value = 0;
  Hex() = default;
  Hex(std::uint64_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const Hex&) const = default;
};

// A UEFI status: written as two keys, `key` the hex value and `key_name` its name
// ("EFI_NOT_FOUND", or "unknown" for a value without one).
struct Status {
  std::uint64_t value = 0;
  Status() = default;
  Status(std::uint64_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const Status&) const = default;
};

// The name of a status alone: "EFI_NOT_FOUND", "EFI_WARN_STALE_DATA", "unknown".
inline const char* StatusName(std::uint64_t value) {
  static const char* const kErrors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",       "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",    "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",       "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",  "EFI_ABORTED",          "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA"};
  static const char* const kWarnings[] = {nullptr,
                                          "EFI_WARN_UNKNOWN_GLYPH",
                                          "EFI_WARN_DELETE_FAILURE",
                                          "EFI_WARN_WRITE_FAILURE",
                                          "EFI_WARN_BUFFER_TOO_SMALL",
                                          "EFI_WARN_STALE_DATA"};
  const bool error = (value >> 63) != 0;
  const std::uint64_t code = value & ~(std::uint64_t{1} << 63);
  if (error && code != 0 && code < std::size(kErrors)) return kErrors[code];
  if (!error && code == 0) return kErrors[0];
  if (!error && code < std::size(kWarnings)) return kWarnings[code];
  return "unknown";
}

// "0x1F": upper-case digits, no leading zeros. Put together without a format call, since a
// report writes thousands of them.
inline std::string HexText(std::uint64_t value) {
  char text[2 + 16] = {'0', 'x'};
  char* const end = std::to_chars(text + 2, std::end(text), value, 16).ptr;
  for (char* digit = text + 2; digit != end; ++digit) {
    if (*digit >= 'a') *digit = static_cast<char>(*digit - 'a' + 'A');
  }
  return std::string(text, end);
}

// "0x1002": a 16-bit ID, four upper-case digits. Without a format call, like HexText.
inline std::string Hex16Text(std::uint16_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {'0', 'x', kDigits[value >> 12], kDigits[(value >> 8) & 0xF], kDigits[(value >> 4) & 0xF],
          kDigits[value & 0xF]};
}

// A function's place as the report writes it, "BB:DD.F" (hex; a field wider than its
// two or one digits is written whole).
inline std::string BdfText(unsigned bus, unsigned device, unsigned function) {
  if (bus > 0xFF || device > 0xFF || function > 0xF) {
    return fmt::format("{:02X}:{:02X}.{:X}", bus, device, function);
  }
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[bus >> 4], kDigits[bus & 0xF], ':', kDigits[device >> 4], kDigits[device & 0xF], '.',
          kDigits[function]};
}

// Reads "0x…" back; anything else is refused as a JSON type error.
inline std::uint64_t ParseHexText(const nlohmann::json& j) {
  const std::string& text = j.get_ref<const std::string&>();
  std::size_t used = 0;
  std::uint64_t value = 0;
  bool ok = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (ok) {
    try {
      value = std::stoull(text.substr(2), &used, 16);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok || used != text.size() - 2) {
    throw nlohmann::json::type_error::create(302, "not a hex string: " + text, &j);
  }
  return value;
}

inline void to_json(nlohmann::json& j, const Hex& h) { j = HexText(h.value); }
inline void from_json(const nlohmann::json& j, Hex& h) { h.value = ParseHexText(j); }
inline void to_json(nlohmann::json& j, const Status& s) { j = HexText(s.value); }
inline void from_json(const nlohmann::json& j, Status& s) { s.value = ParseHexText(j); }

template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  Nullable& operator=(T value) {
    this->emplace(std::move(value));
    return *this;
  }
};

namespace report_json {

template <class T>
void Put(nlohmann::json& j, const char* key, const T& value) {
  j[key] = value;
}
template <class T>
void Put(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}
template <class T>
void Put(nlohmann::json& j, const char* key, const Nullable<T>& value) {
  j[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

inline void Put(nlohmann::json& j, const char* key, const Status& value) {
  j[key] = value;
  j[std::string(key) + "_name"] = StatusName(value.value);
}
inline void Put(nlohmann::json& j, const char* key, const std::optional<Status>& value) {
  if (value) Put(j, key, *value);
}
inline void Put(nlohmann::json& j, const char* key, const Nullable<Status>& value) {
  j[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  j[std::string(key) + "_name"] = value ? nlohmann::json(StatusName(value->value)) : nlohmann::json(nullptr);
}

// A key the report requires must be there: a report read back without it is refused.
template <class T>
void Get(const nlohmann::json& j, const char* key, T& value) {
  j.at(key).get_to(value);
}
template <class T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& value) {
  auto found = j.find(key);
  if (found == j.end() || found->is_null()) {
    value.reset();
  } else {
    value = found->template get<T>();
  }
}
template <class T>
void Get(const nlohmann::json& j, const char* key, Nullable<T>& value) {
  auto found = j.find(key);
  if (found == j.end() || found->is_null()) {
    value.reset();
  } else {
    value = found->template get<T>();
  }
}

template <class S>
void Write(nlohmann::json& j, const S& s) {
  j = nlohmann::json::object();
  S::Fields(s, [&](const char* key, const auto& value) { Put(j, key, value); });
}
template <class S>
void Read(const nlohmann::json& j, S& s) {
  S::Fields(s, [&](const char* key, auto& value) { Get(j, key, value); });
}

}  // namespace report_json
}  // namespace sim

// to_json/from_json for a report structure with a Fields function, found by argument lookup.
#define PCISIM_REPORT_JSON(Type)                                                                    \
  inline void to_json(nlohmann::json& j, const Type& value) { ::sim::report_json::Write(j, value); } \
  inline void from_json(const nlohmann::json& j, Type& value) { ::sim::report_json::Read(j, value); }
