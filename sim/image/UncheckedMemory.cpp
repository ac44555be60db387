/*
 * Copies and fills memory with plain loops that are exempt from sanitizer instrumentation.
 */
#include "sim/image/UncheckedMemory.h"

#include <cstdint>

namespace sim {

#if defined(__clang__)
#define PCISIM_UNCHECKED __attribute__((no_sanitize("address", "coverage")))
#else
#define PCISIM_UNCHECKED __attribute__((no_sanitize_address))
#endif

PCISIM_UNCHECKED void CopyUnchecked(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  std::size_t i = 0;
  // Equal low three bits mean both pointers reach an 8-byte boundary together; otherwise the byte
  // loop does everything.
  if (((reinterpret_cast<std::uintptr_t>(to) ^ reinterpret_cast<std::uintptr_t>(from)) & 7) == 0) {
    for (; i < length && (reinterpret_cast<std::uintptr_t>(to + i) & 7) != 0; ++i) {
      // Volatile keeps the compiler from turning the loop into a memcpy call, which the sanitizer
      // would intercept.
      reinterpret_cast<volatile std::uint8_t*>(to)[i] = reinterpret_cast<const volatile std::uint8_t*>(from)[i];
    }
    for (; i + 8 <= length; i += 8) {
      *reinterpret_cast<volatile std::uint64_t*>(to + i) = *reinterpret_cast<const volatile std::uint64_t*>(from + i);
    }
  }
  for (; i < length; ++i) {
    reinterpret_cast<volatile std::uint8_t*>(to)[i] = reinterpret_cast<const volatile std::uint8_t*>(from)[i];
  }
}

PCISIM_UNCHECKED void FillUnchecked(std::uint8_t* to, std::uint64_t pattern, std::size_t length) {
  for (std::size_t at = 0; at + sizeof pattern <= length; at += sizeof pattern) {
    for (std::size_t i = 0; i < sizeof pattern; ++i) {
      // Lowest byte first, matching a little-endian store, with no alignment needed.
      reinterpret_cast<volatile std::uint8_t*>(to)[at + i] = static_cast<std::uint8_t>(pattern >> (8 * i));
    }
  }
}

}  // namespace sim
