// Reading firmware volume bytes: GUIDs compared byte for byte, fixed-size fields copied out of
// unaligned positions. Callers check the bounds first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Base.h"

namespace sim::fv {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
T ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace sim::fv
