#include "sim/board/JsonReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "sim/base/PrintableText.h"
#include "sim/base/GuidNames.h"

namespace sim {

std::string FieldPath::to_string() const {
  // Made by nlohmann's pointer from the top down, which writes each token as a JSON pointer does.
  std::vector<const FieldPath*> links;
  for (const FieldPath* link = this; !link->empty(); link = link->parent_) links.push_back(link);
  Json::json_pointer pointer;
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    if ((*link)->isIndex_) {
      pointer /= (*link)->index_;
    } else {
      pointer /= std::string((*link)->key_);
    }
  }
  return pointer.to_string();
}

const std::filesystem::path& JsonReader::BaseDirectory() const {
  if (!baseDirectory_) {
    std::error_code error;
    auto directory = std::filesystem::current_path(error);
    baseDirectory_ = error ? std::filesystem::path() : directory;
  }
  return *baseDirectory_;
}

void JsonReader::Fail(const FieldPath& at, std::string_view reason) const { throw BoardError(Refusal(at, reason)); }

std::string JsonReader::Refusal(const FieldPath& at, std::string_view reason, std::string_view more) const {
  // Appended into room reserved once, rather than formatted: most refused fuzz inputs and typos
  // end here, and every allocation is costly under the sanitizers.
  const std::string pointer = at.to_string();
  const std::string_view where = at.empty() ? std::string_view("top level") : std::string_view(pointer);
  std::string message;
  message.reserve(std::string_view("board file '': : ").size() + source_.size() + where.size() + reason.size() +
                  more.size());
  message.append("board file '").append(source_).append("': ").append(where).append(": ").append(reason).append(more);
  // Keys and strings come from the file: their control characters must not reach a terminal.
  // Text that has none (most refusals) is already what Printable would make of it.
  const bool plain = std::all_of(message.begin(), message.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (plain) return message;
  return Printable(message);
}

namespace {

// What the grammar says of text it refuses: nlohmann's message without its
// "[json.exception...] " prefix.
std::string_view SyntaxReason(const nlohmann::detail::exception& error) {
  std::string_view what = error.what();
  if (auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != std::string_view::npos) {
    what.remove_prefix(bracket + 2);
  }
  return what;
}

constexpr std::string_view kSyntaxLead = "not valid JSON: ";

// The value types nlohmann's parse events carry.
struct SaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Reads the parse events without building anything, so that text refused for its grammar (most
// refused text) costs no DOM. The keys of the open objects are remembered by their hashes, in
// fixed room; a key whose hash its object already holds, or text that needs more room, leaves
// the verdict to the building pass, which knows repeated keys for sure.
class GrammarCheck : public SaxTypes {
 public:
  explicit GrammarCheck(const JsonReader& reader) : reader_(reader) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  // Arrays hold no keys: the objects inside them close before they do.
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool start_object(std::size_t) {
    if (depth_ == kMaxDepth) return Undecided();
    starts_[depth_++] = count_;
    return true;
  }
  bool end_object() {
    count_ = starts_[--depth_];
    return true;
  }
  bool key(string_t& key) {
    if (count_ == kMaxKeys) return Undecided();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    for (std::size_t i = starts_[depth_ - 1]; i < count_; ++i) {
      if (hashes_[i] == hash) return Undecided();
    }
    hashes_[count_++] = hash;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    refusal_ = reader_.Refusal(FieldPath(), kSyntaxLead, SyntaxReason(error));
    refused_ = true;
    return false;
  }

  // The text is refused for its grammar, and no key before the fault repeats one of its object.
  bool Refused() const { return refused_ && !undecided_; }
  std::string& refusal() { return refusal_; }

 private:
  static constexpr std::size_t kMaxKeys = 128;
  static constexpr std::size_t kMaxDepth = 32;

  bool Undecided() {
    undecided_ = true;
    return false;
  }

  std::array<std::size_t, kMaxKeys> hashes_;  // the keys of the open objects, innermost last
  std::array<std::size_t, kMaxDepth> starts_;  // where each open object's keys begin
  std::size_t count_ = 0;
  std::size_t depth_ = 0;
  const JsonReader& reader_;
  bool undecided_ = false;
  bool refused_ = false;
  std::string refusal_;
};

// Builds the DOM from parse events, refusing an object that names one key twice (nlohmann's own
// parse keeps the last, and its filtering callback scans the parent array at the end of every
// object, which makes an array of n objects cost n²).
class StrictDomBuilder : public SaxTypes {
 public:
  explicit StrictDomBuilder(const JsonReader& reader) : reader_(reader) {}

  bool null() { return Place(nullptr) != nullptr; }
  bool boolean(bool value) { return Place(value) != nullptr; }
  bool number_integer(number_integer_t value) { return Place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return Place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return Place(value) != nullptr; }
  bool string(string_t& value) { return Place(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return Place(Json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& key) {
    Level& level = levels_.back();
    auto& members = level.value->get_ref<Json::object_t&>();
    // Hinted at the end: keys in sorted order (as the dump writes them) go in at constant cost.
    const std::size_t before = members.size();
    auto slot = members.try_emplace(members.end(), key);
    level.key = key;
    if (members.size() == before) {
      refusal_ = RefusalAtKey("key given twice");
      return false;
    }
    slot_ = &slot->second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    refusal_ = reader_.Refusal(FieldPath(), kSyntaxLead, SyntaxReason(error));
    return false;
  }

  Json& root() { return root_; }
  // Why the text is refused: a repeated key or its grammar.
  std::string& refusal() { return refusal_; }

 private:
  struct Level {
    Json* value;
    std::string key;  // objects: the key being read
  };

  // Puts a value where the text has reached: the root, the end of an array, or the key just read.
  Json* Place(Json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *levels_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();  // stays put: the array grows again only once this value is closed
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool Open(Json value) {
    levels_.push_back({Place(std::move(value)), {}});
    return true;
  }
  bool Close() {
    levels_.pop_back();
    return true;
  }

  // The place of the key just read, from the top level down.
  std::string RefusalAtKey(std::string_view reason) const {
    std::vector<FieldPath> places(1);
    places.reserve(levels_.size() + 1);  // each place refers to the one before it: none may move
    for (const auto& level : levels_) {
      const FieldPath& up = places.back();
      places.push_back(level.value->is_array() ? up / (level.value->size() - 1) : up / level.key);
    }
    return reader_.Refusal(places.back(), reason);
  }

  const JsonReader& reader_;
  Json root_;
  std::vector<Level> levels_;
  Json* slot_ = nullptr;
  std::string refusal_;
};

constexpr std::size_t kGrammarPassMaxBytes = 64 * 1024;

}  // namespace

Json JsonReader::Parse(std::string_view text) const {
  auto parsed = TryParse(text);
  if (auto* refused = std::get_if<BoardError>(&parsed)) throw std::move(*refused);
  return std::get<Json>(std::move(parsed));
}

std::variant<Json, BoardError> JsonReader::TryParse(std::string_view text) const {
  // Short text is read twice at little cost when it is valid, and once, without a DOM, when its
  // grammar refuses it (as most mistyped or fuzzed text is); long text, a generated board most
  // likely, is read once.
  if (text.size() <= kGrammarPassMaxBytes) {
    GrammarCheck check(*this);
    if (!Json::sax_parse(text.begin(), text.end(), &check) && check.Refused()) {
      return BoardError(check.refusal());
    }
  }
  StrictDomBuilder builder(*this);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return BoardError(builder.refusal());
  return std::move(builder.root());
}

void JsonReader::ExpectObject(const Json& value, const FieldPath& at) const {
  if (!value.is_object()) Fail(at, fmt::format("expected an object, got {}", Describe(value)));
}

void JsonReader::ExpectArray(const Json& value, const FieldPath& at) const {
  if (!value.is_array()) Fail(at, fmt::format("expected an array, got {}", Describe(value)));
}

std::uint64_t JsonReader::Number(const Json& value, const FieldPath& at, unsigned bits) const {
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

std::uint64_t JsonReader::KeyNumber(const std::string& key, const FieldPath& at, unsigned bits) const {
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

std::string JsonReader::String(const Json& value, const FieldPath& at) const {
  if (!value.is_string()) Fail(at, fmt::format("expected a string, got {}", Describe(value)));
  return value.get<std::string>();
}

bool JsonReader::Bool(const Json& value, const FieldPath& at) const {
  if (!value.is_boolean()) Fail(at, fmt::format("expected true or false, got {}", Describe(value)));
  return value.get<bool>();
}

std::string JsonReader::Guid(const Json& value, const FieldPath& at) const {
  std::string text = String(value, at);
  EFI_GUID guid{};
  if (!ParseGuid(text, guid)) {
    Fail(at, fmt::format("\"{}\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
  }
  return GuidText(guid);
}

std::uint64_t JsonReader::HexText(const std::string& text, const FieldPath& at, unsigned bits) const {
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

void JsonReader::CheckBits(std::uint64_t number, const FieldPath& at, unsigned bits) const {
  if (bits < 64 && (number >> bits) != 0) Fail(at, fmt::format("0x{:X} does not fit in {} bits", number, bits));
}

std::string Describe(const Json& value) {
  if (value.is_string()) return fmt::format("the string \"{}\"", value.get_ref<const std::string&>());
  if (value.is_number_float()) return fmt::format("the number {}", value.dump());
  return fmt::format("{} {}", value.is_array() || value.is_object() ? "an" : "a", value.type_name());
}

}  // namespace sim
