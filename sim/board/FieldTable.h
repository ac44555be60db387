// One table per board structure: each row is a key of the board file with how it is read and
// written. The same rows give the list of known keys and the key tables of the documentation.
#pragma once
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/board/JsonReader.h"

namespace sim {

// Written with keys in table order.
using OrderedJson = nlohmann::ordered_json;

enum class Presence { Optional, Required };

template <typename T>
struct Field {
  std::string_view key;
  Presence presence = Presence::Optional;
  // Reads the key's value into `into`. Rows run in table order, so a row may rely on the rows
  // above it having been read.
  void (*read)(const JsonReader& r, const Json& value, const FieldPath& at, T& into) = nullptr;
  // Adds the key to `out`, or nothing for a key the dump leaves out (or has no value for).
  void (*write)(const T& from, std::string_view key, OrderedJson& out) = nullptr;
};

// A key as the documentation lists it.
struct KeyInfo {
  std::string_view key;
  bool required = false;
};

// Appends a key the object does not hold yet. ordered_json's own insertion searches the
// object first, which makes building an object of n keys cost n².
inline void AppendKey(OrderedJson& object, std::string_view key, OrderedJson value) {
  if (!object.is_object()) object = OrderedJson::object();
  auto& members = object.get_ref<OrderedJson::object_t&>();
  static_cast<OrderedJson::object_t::Container&>(members).emplace_back(std::string(key), std::move(value));
}

inline std::string Hex(std::uint64_t value, int digits) { return fmt::format("0x{:0{}X}", value, digits); }

// Reads `object` by `fields`: unknown and missing keys are refused, then each row present is
// read in table order.
template <typename T, typename Fields>
void ReadFields(const JsonReader& r, const Json& object, const FieldPath& at, const Fields& fields, T& into) {
  r.ExpectObject(object, at);
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const auto& field : fields) known = known || field.key == key;
    if (!known) {
      std::string list;
      for (const auto& field : fields) {
        if (!list.empty()) list += ", ";
        list += field.key;
      }
      r.Fail(at / key, fmt::format("unknown key (known keys: {})", list));
    }
  }
  for (const auto& field : fields) {
    auto found = object.find(field.key);
    if (found == object.end()) {
      if (field.presence == Presence::Required) r.Fail(at / field.key, "missing (required)");
      continue;
    }
    field.read(r, *found, at / field.key, into);
  }
}

template <typename T, typename Fields>
OrderedJson WriteFields(const T& from, const Fields& fields) {
  OrderedJson out = OrderedJson::object();
  for (const auto& field : fields) {
    if (field.write != nullptr) field.write(from, field.key, out);
  }
  return out;
}

template <typename Fields>
std::vector<KeyInfo> KeysOf(const Fields& fields) {
  std::vector<KeyInfo> keys;
  for (const auto& field : fields) keys.push_back({field.key, field.presence == Presence::Required});
  return keys;
}

// Makers for the common rows, from a pointer to the member the key fills.
namespace field {

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <typename V>
struct Unwrapped {
  using Type = V;
  static constexpr bool kOptional = false;
};
template <typename V>
struct Unwrapped<std::optional<V>> {
  using Type = V;
  static constexpr bool kOptional = true;
};

// An integer of `Bits` bits, written as "0x..." with at least `Digits` digits. A member that
// is a std::optional is written only when it holds a value.
template <auto Member, unsigned Bits, int Digits>
constexpr auto Number(std::string_view key, Presence presence = Presence::Optional) {
  using C = typename MemberOf<decltype(Member)>::Class;
  using V = typename MemberOf<decltype(Member)>::Value;
  using U = Unwrapped<V>;
  return Field<C>{key, presence,
                  [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
                    into.*Member = static_cast<typename U::Type>(r.Number(value, at, Bits));
                  },
                  [](const C& from, std::string_view name, OrderedJson& out) {
                    if constexpr (U::kOptional) {
                      if (from.*Member) AppendKey(out, name, Hex(*(from.*Member), Digits));
                    } else {
                      AppendKey(out, name, Hex(from.*Member, Digits));
                    }
                  }};
}

template <auto Member>
constexpr auto Bool(std::string_view key) {
  using C = typename MemberOf<decltype(Member)>::Class;
  return Field<C>{key, Presence::Optional,
                  [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
                    into.*Member = r.Bool(value, at);
                  },
                  [](const C& from, std::string_view name, OrderedJson& out) { AppendKey(out, name, from.*Member); }};
}

template <auto Member>
constexpr auto String(std::string_view key, Presence presence = Presence::Optional) {
  using C = typename MemberOf<decltype(Member)>::Class;
  return Field<C>{key, presence,
                  [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
                    into.*Member = r.String(value, at);
                  },
                  [](const C& from, std::string_view name, OrderedJson& out) { AppendKey(out, name, from.*Member); }};
}

// A 24-bit class code over the members classBase, classSub and classInterface.
template <typename C>
constexpr Field<C> ClassCode(std::string_view key) {
  return {key, Presence::Optional,
          [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
            auto code = r.Number(value, at, 24);
            into.classBase = static_cast<std::uint8_t>(code >> 16);
            into.classSub = static_cast<std::uint8_t>(code >> 8);
            into.classInterface = static_cast<std::uint8_t>(code);
          },
          [](const C& from, std::string_view name, OrderedJson& out) {
            auto code = (std::uint32_t{from.classBase} << 16) | (std::uint32_t{from.classSub} << 8) |
                        from.classInterface;
            AppendKey(out, name, Hex(code, 6));
          }};
}

}  // namespace field
}  // namespace sim
