// Mappings at fixed addresses below 2 GiB: platform memory and SMRAM must sit where a
// 32-bit address reaches them, and inside AddressSanitizer's low application memory.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

// Maps `size` bytes at the first free slot of that size in [first, limit) with `protection`
// (PROT_* bits) and returns its address, or 0 when no slot is free. With a `file` descriptor the
// slot is a shared mapping of that file from offset 0, otherwise anonymous private memory.
std::uint64_t MapLowRange(std::uint64_t first, std::uint64_t limit, std::size_t size, int protection,
                          int extraFlags = 0, int file = -1);

}  // namespace sim
