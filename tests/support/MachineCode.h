// Pieces of x86-64 machine code for the small PE images tests build (support/PeBuilder.h).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace test {

using Bytes = std::vector<std::uint8_t>;

// The parts, one after the other.
inline Bytes Code(std::initializer_list<Bytes> parts) {
  Bytes code;
  for (const Bytes& part : parts) {
    code.insert(code.end(), part.begin(), part.end());
  }
  return code;
}

// A 32-bit immediate, little-endian.
inline Bytes Imm32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// movabs rax, imm64
inline Bytes MovRax(std::uint64_t value) {
  Bytes code = {0x48, 0xB8};
  for (int i = 0; i < 8; ++i) {
    code.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return code;
}

}  // namespace test
