#include "sim/board/JsonReader.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <vector>

#include "sim/base/PrintableText.h"
#include "sim/report/GuidNames.h"

namespace sim {

void JsonReader::Fail(const JsonPointer& at, std::string_view reason) const {
  const std::string where = at.empty() ? "top level" : at.to_string();
  // Keys and strings come from the file: their control characters must not reach a terminal.
  throw BoardError(Printable(fmt::format("board file '{}': {}: {}", source_, where, reason)));
}

Json JsonReader::Parse(std::string_view text) const {
  // The DOM keeps the last of two equal keys, so the parse events are watched for the first.
  struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Frame> frames;
  auto pointer = [&frames]() {
    JsonPointer at;
    for (const auto& frame : frames) {
      at = frame.array ? at / frame.index : at / frame.key;
    }
    return at;
  };
  auto valueDone = [&frames]() {
    if (!frames.empty() && frames.back().array) ++frames.back().index;
  };
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        frames.emplace_back().array = true;
        break;
      case Json::parse_event_t::key: {
        Frame& frame = frames.back();
        frame.key = parsed.get_ref<const std::string&>();
        if (!frame.keys.insert(frame.key).second) Fail(pointer(), "key given twice");
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames.pop_back();
        valueDone();
        break;
      case Json::parse_event_t::value:
        valueDone();
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& error) {  // parse_error, and out_of_range for a number too large
    std::string what = error.what();
    if (auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != std::string::npos) {
      what = what.substr(bracket + 2);
    }
    Fail(JsonPointer(), "not valid JSON: " + what);
  }
}

void JsonReader::ExpectObject(const Json& value, const JsonPointer& at) const {
  if (!value.is_object()) Fail(at, fmt::format("expected an object, got {}", Describe(value)));
}

void JsonReader::ExpectArray(const Json& value, const JsonPointer& at) const {
  if (!value.is_array()) Fail(at, fmt::format("expected an array, got {}", Describe(value)));
}

std::uint64_t JsonReader::Number(const Json& value, const JsonPointer& at, unsigned bits) const {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    Fail(at, fmt::format("negative number {}", value.get<std::int64_t>()));
  } else if (value.is_string()) {
    number = HexText(value.get_ref<const std::string&>(), at, bits);
  } else {
    Fail(at, fmt::format("expected an integer or a \"0x...\" string, got {}", Describe(value)));
  }
  CheckBits(number, at, bits);
  return number;
}

std::uint64_t JsonReader::KeyNumber(const std::string& key, const JsonPointer& at, unsigned bits) const {
  std::uint64_t number = 0;
  if (key.starts_with("0x") || key.starts_with("0X")) {
    number = HexText(key, at, bits);
  } else {
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number, 10);
    if (key.empty() || error == std::errc::invalid_argument || end != key.data() + key.size()) {
      Fail(at, fmt::format("key \"{}\" is not a number (\"0x...\" or decimal digits)", key));
    }
    if (error == std::errc::result_out_of_range) Fail(at, fmt::format("{} does not fit in {} bits", key, bits));
  }
  CheckBits(number, at, bits);
  return number;
}

std::string JsonReader::String(const Json& value, const JsonPointer& at) const {
  if (!value.is_string()) Fail(at, fmt::format("expected a string, got {}", Describe(value)));
  return value.get<std::string>();
}

bool JsonReader::Bool(const Json& value, const JsonPointer& at) const {
  if (!value.is_boolean()) Fail(at, fmt::format("expected true or false, got {}", Describe(value)));
  return value.get<bool>();
}

std::string JsonReader::Guid(const Json& value, const JsonPointer& at) const {
  std::string text = String(value, at);
  EFI_GUID guid{};
  if (!ParseGuid(text, guid)) {
    Fail(at, fmt::format("\"{}\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
  }
  return GuidText(guid);
}

std::uint64_t JsonReader::HexText(const std::string& text, const JsonPointer& at, unsigned bits) const {
  if (!(text.starts_with("0x") || text.starts_with("0X")) || text.size() == 2) {
    Fail(at, fmt::format("\"{}\" is not a \"0x...\" hex number", text));
  }
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), number, 16);
  if (error == std::errc::invalid_argument || end != text.data() + text.size()) {
    Fail(at, fmt::format("\"{}\" is not a \"0x...\" hex number", text));
  }
  if (error == std::errc::result_out_of_range) Fail(at, fmt::format("{} does not fit in {} bits", text, bits));
  return number;
}

void JsonReader::CheckBits(std::uint64_t number, const JsonPointer& at, unsigned bits) const {
  if (bits < 64 && (number >> bits) != 0) Fail(at, fmt::format("0x{:X} does not fit in {} bits", number, bits));
}

std::string Describe(const Json& value) {
  if (value.is_string()) return fmt::format("the string \"{}\"", value.get_ref<const std::string&>());
  if (value.is_number_float()) return fmt::format("the number {}", value.dump());
  return fmt::format("{} {}", value.is_array() || value.is_object() ? "an" : "a", value.type_name());
}

}  // namespace sim
