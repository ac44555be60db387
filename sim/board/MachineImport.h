// Boards from real machines: the PCI functions and configuration bytes a machine shows through
// sysfs or `lspci -xxx`/`-xxxx`, turned into a board whose platform part is the default board's.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/Board.h"

namespace sim {

// Input that cannot be imported. The message says what (file, line or directory entry) and why.
class MachineImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kCapturedHeaderSize = 64;       // what any reader may read
inline constexpr std::size_t kCapturedExtendedSize = 4096;  // PCI Express extended space

// One function as the machine showed it: every readable configuration byte (64 for an
// unprivileged sysfs reader, 256, or 4096 with extended space), nothing made up.
struct CapturedFunction {
  std::uint32_t segment = 0;  // PCI segment (Linux "domain")
  std::uint8_t bus = 0, device = 0, function = 0;
  std::string description;  // lspci's text after the location; empty from sysfs
  std::string origin;       // where it was read ("dump.txt line 12", ".../0000:00:01.0/config")
  std::vector<std::uint8_t> config;
};

struct MachineCapture {
  std::string name;    // board name to give the import
  std::string source;  // what was read, for the board's comment
  std::vector<CapturedFunction> functions;  // ascending segment, bus, device, function
};

// Each entry "DDDD:BB:DD.F" of `dir` (like /sys/bus/pci/devices) and its `config` file.
MachineCapture ReadSysfsPciDevices(const std::filesystem::path& dir);
// The text of `lspci -x`, `-xxx` or `-xxxx`, with or without the domain prefix (`-D`);
// `source` names the text in messages. Indented lines (the details of `-v`) are skipped.
MachineCapture ParseLspciDump(std::string_view text, const std::string& source);
MachineCapture ReadLspciFile(const std::filesystem::path& file);

struct MachineBoard {
  Board board;
  std::string source;
  // What the board leaves out of the capture or cannot express, one sentence each.
  std::vector<std::string> notes;
};

// The default board with its PCI list replaced by the capture's segment-0 functions, each
// holding its captured bytes as power-on values.
MachineBoard BoardFromCapture(const MachineCapture& capture);
// The board file: every field of the board, and a "comment" naming the source, the fields taken
// from the default board, and the notes.
nlohmann::ordered_json MachineBoardToJson(const MachineBoard& board);

}  // namespace sim
