// The JSON side of the typed report: each report structure lists its keys once, in a
// static Fields(self, visit) function, and these templates read and write any of them.
// std::optional members are left out while empty; Nullable members are written as null.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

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
