// The reading layer of board files: strict JSON in, typed values out, every refusal a
// BoardError naming the file and the field by JSON pointer.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sim/board/BoardError.h"

namespace sim {

// Read as std::map objects: looking a key up costs log n, whatever the object's size.
using Json = nlohmann::json;

// Where a value stands in the file: the key or index that leads to it from the value that holds
// it, the link to that one's place kept by reference. A reader goes down the file with
// `at / key` and names a place only when it refuses a value, so reading a field costs no
// allocation for its name. A place must not outlive the places it was made from: each is a
// local, an argument or a temporary of the reader that goes there.
class FieldPath {
 public:
  FieldPath() = default;  // the top level

  FieldPath operator/(std::string_view key) const { return FieldPath(this, key, 0, false); }
  FieldPath operator/(std::size_t index) const { return FieldPath(this, {}, index, true); }

  bool empty() const { return parent_ == nullptr; }
  // As a JSON pointer: "/pci/3/vendor_id", "" for the top level.
  std::string to_string() const;

 private:
  FieldPath(const FieldPath* parent, std::string_view key, std::size_t index, bool isIndex)
      : parent_(parent), key_(key), index_(index), isIndex_(isIndex) {}

  const FieldPath* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
};

class JsonReader {
 public:
  // `source` stands for the file in messages; relative file names in the text are taken from
  // `baseDirectory`, or without one from the working directory (or as given when it cannot be
  // known), looked up when a file name first needs it.
  JsonReader(std::string source, std::optional<std::filesystem::path> baseDirectory)
      : source_(std::move(source)), baseDirectory_(std::move(baseDirectory)) {}

  const std::filesystem::path& BaseDirectory() const;

  [[noreturn]] void Fail(const FieldPath& at, std::string_view reason) const;
  // The message Fail throws: the file, the field and `reason` followed by `more`.
  std::string Refusal(const FieldPath& at, std::string_view reason, std::string_view more = {}) const;

  // Strict JSON: besides the grammar, an object that names one key twice is refused.
  Json Parse(std::string_view text) const;
  // The same, with the refusal returned rather than thrown.
  std::variant<Json, BoardError> TryParse(std::string_view text) const;

  void ExpectObject(const Json& value, const FieldPath& at) const;
  void ExpectArray(const Json& value, const FieldPath& at) const;
  // A JSON integer or a "0x..." string, of at most `bits` bits.
  std::uint64_t Number(const Json& value, const FieldPath& at, unsigned bits) const;
  // An object key that is a number: "0x..." or decimal digits.
  std::uint64_t KeyNumber(const std::string& key, const FieldPath& at, unsigned bits) const;
  std::string String(const Json& value, const FieldPath& at) const;
  bool Bool(const Json& value, const FieldPath& at) const;
  // GUID text (braces allowed), returned in the platform's spelling.
  std::string Guid(const Json& value, const FieldPath& at) const;

 private:
  std::uint64_t HexText(const std::string& text, const FieldPath& at, unsigned bits) const;
  void CheckBits(std::uint64_t number, const FieldPath& at, unsigned bits) const;

  std::string source_;
  mutable std::optional<std::filesystem::path> baseDirectory_;
};

// "the string \"x\"", "an array", "the number 1.5": what a value is, for messages.
std::string Describe(const Json& value);

}  // namespace sim
