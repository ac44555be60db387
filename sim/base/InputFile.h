// Whole files that a user hands to pcisim, read only when they are what they claim to be: a
// regular file of a size fit for its kind. A FIFO, a device or a directory is refused before
// any byte is read, so a wrong path can neither block the tool nor fill its memory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Caps, one per kind of input, each far above any real input of the kind and far below what
// would exhaust memory once parsed.
// A board file: the default board dumps to about 10 KiB; a board of a million MMIO registers
// is about 30 MiB of text.
inline constexpr std::uint64_t kBoardFileMaxBytes = 64ull << 20;
// A ROM image file: an expansion ROM BAR maps at most 16 MiB.
inline constexpr std::uint64_t kRomImageFileMaxBytes = 16ull << 20;

struct InputFile {
  std::vector<std::uint8_t> bytes;
  // Empty when the file was read; otherwise one line naming the file and the cause.
  std::string error;

  bool Ok() const { return error.empty(); }
};

// Reads the whole regular file at `path`, of at most `sizeCap` bytes. `what` names the kind
// of input in the error ("board file"): "board file 'x.json' is a directory". An empty path
// is an error too.
InputFile ReadInputFile(const std::filesystem::path& path, std::string_view what, std::uint64_t sizeCap);

// "16 MiB", "512 KiB" or "100 bytes", for caps in messages.
std::string SizeText(std::uint64_t bytes);

}  // namespace sim
