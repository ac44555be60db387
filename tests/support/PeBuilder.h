// Writes small PE32+ boot service driver images: a code section that holds the entry point,
// an optional data section and the base relocations, at fixed offsets so that tests can
// corrupt any field they want.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/image/PeFormat.h"

namespace sim {

class PeBuilder {
 public:
  // Where Build() puts the headers.
  static constexpr std::uint32_t kPeOffset = sizeof(pe::DosHeader);
  static constexpr std::uint32_t kFileHeaderAt = kPeOffset + 4;
  static constexpr std::uint32_t kOptionalHeaderAt = kFileHeaderAt + sizeof(pe::FileHeader);
  static constexpr std::uint32_t kDirectoriesAt = kOptionalHeaderAt + sizeof(pe::OptionalHeader64);
  static constexpr std::uint32_t kSectionTableAt = kDirectoriesAt + pe::kDirectoryCount * sizeof(pe::DataDirectory);
  static constexpr std::uint32_t kFileAlignment = 0x200;
  static constexpr std::uint32_t kSectionAlignment = 0x1000;
  static constexpr std::uint32_t kCodeRva = kSectionAlignment;  // .text, the entry point at its start
  static constexpr std::uint64_t kDefaultImageBase = 0x140000000;

  explicit PeBuilder(std::vector<std::uint8_t> code) : code_(std::move(code)) {}

  // A .data section after the code; `virtualSize` larger than the bytes leaves a zero tail.
  PeBuilder& Data(std::vector<std::uint8_t> bytes, std::uint32_t virtualSize = 0);
  // A base relocation of `type` at `rva` (DIR64 unless said otherwise). An image given none
  // still has a relocation directory (with one ABSOLUTE entry), so it loads at any address.
  PeBuilder& Relocation(std::uint32_t rva, std::uint16_t type = pe::kRelocationDir64);
  // No relocation directory: the image loads at its ImageBase only.
  PeBuilder& Fixed();
  PeBuilder& ImageBase(std::uint64_t base);

  // RVA of the data section (valid once Data was called).
  std::uint32_t DataRva() const;
  std::vector<std::uint8_t> Build() const;

  // Section i of a built image, and a field of the built image, for tests that corrupt one.
  static constexpr std::uint32_t SectionHeaderAt(unsigned index) {
    return kSectionTableAt + index * static_cast<std::uint32_t>(sizeof(pe::SectionHeader));
  }
  static constexpr std::uint32_t DirectoryAt(std::size_t index) {
    return kDirectoriesAt + static_cast<std::uint32_t>(index * sizeof(pe::DataDirectory));
  }
  template <class T>
  static void Poke(std::vector<std::uint8_t>& image, std::size_t offset, T value) {
    std::memcpy(image.data() + offset, &value, sizeof value);
  }
  template <class T>
  static T Peek(const std::vector<std::uint8_t>& image, std::size_t offset) {
    T value;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
  }

 private:
  struct Relocated {
    std::uint32_t rva;
    std::uint16_t type;
  };
  std::vector<std::uint8_t> code_;
  std::vector<std::uint8_t> data_;
  std::uint32_t dataVirtualSize_ = 0;
  bool hasData_ = false;
  std::vector<Relocated> relocations_;
  std::uint64_t imageBase_ = kDefaultImageBase;
  bool fixed_ = false;
};

}  // namespace sim
