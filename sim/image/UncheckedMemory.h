// Byte moves over an image's own mappings that the sanitizers neither check nor trace: the
// redzones of a loaded image's globals lie in those ranges, and the moves are the loader's work
// (saving, poisoning and restoring an image), not the code under test.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

void CopyUnchecked(std::uint8_t* to, const std::uint8_t* from, std::size_t length);
// Fills `length` bytes at `to` with the eight-byte `pattern`, repeated; a tail shorter than
// eight bytes is left as it is.
void FillUnchecked(std::uint8_t* to, std::uint64_t pattern, std::size_t length);

}  // namespace sim
