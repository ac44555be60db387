// A real host address range below 4 GiB that stands in for the platform's RAM.
// Addresses handed to the driver are host pointers into this range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

class PhysicalMemory {
 public:
  // Maps `size` bytes (a multiple of 4 KiB) at a free address below 2 GiB, which also
  // keeps the range inside the application memory that AddressSanitizer allows.
  // A range a destroyed platform left is taken again when it is that first free slot: zeroed
  // and at the protection a fresh mapping has.
  explicit PhysicalMemory(std::size_t size);
  ~PhysicalMemory();
  // Ranges of destroyed platforms kept mapped in this process for the next one.
  static std::size_t KeptMappings();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }
  std::uint64_t End() const { return base_ + size_; }
  bool Contains(std::uint64_t address, std::uint64_t length) const;
  std::uint8_t* Pointer(std::uint64_t address) const;  // nullptr outside the range
  std::span<std::uint8_t> Bytes(std::uint64_t address, std::uint64_t length) const;  // empty outside

 private:
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace sim
