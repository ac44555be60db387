// The strict reader of S3 boot script tables: the S3 resume executor, the report and
// `pcisim decode-script` all decode with it. It never reads past ScriptLength (or, for a
// script still open before the lock, past the used length).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct BootScriptEntry {
  std::uint32_t offset = 0;
  std::uint16_t opcode = 0;
  std::uint8_t length = 0;
  // PCI configuration writes:
  std::uint32_t width = 0;       // EFI_BOOT_SCRIPT_WIDTH as recorded
  std::uint32_t count = 0;
  std::uint64_t address = 0;     // root bridge form
  std::vector<std::uint8_t> data;
};

struct BootScriptError {
  std::uint32_t offset = 0;  // where the fault lies
  std::string message;       // names the offset too
};

struct DecodedBootScript {
  bool headerRead = false;  // the table holds a whole header; the four fields below are its own
  std::uint16_t headerOpcode = 0;
  std::uint8_t headerLength = 0;
  std::uint16_t version = 0;
  std::uint32_t scriptLength = 0;
  std::vector<BootScriptEntry> entries;  // in table order, the terminator not included
  bool terminated = false;
  std::optional<BootScriptError> error;  // decoding stopped here
};

// Receives each entry as it is decoded; the entry is not kept.
using BootScriptEntrySink = std::function<void(const BootScriptEntry&)>;

// A closed script: the header (opcode, length, version, a ScriptLength that fits `table`,
// the whole table area), then entries walked by their Length up to the terminator, which
// must end exactly at ScriptLength.
DecodedBootScript DecodeBootScript(std::span<const std::uint8_t> table);
// The same walk with each entry handed to `sink` instead of kept in `entries`, so that a
// table of any size is decoded in constant memory.
DecodedBootScript DecodeBootScript(std::span<const std::uint8_t> table, const BootScriptEntrySink& sink);

// The header's fields as the bytes hold them, unchecked and without the walk (headerRead
// false when the table is shorter than a header).
DecodedBootScript PeekBootScriptHeader(std::span<const std::uint8_t> table);

// A script before the lock: no terminator and ScriptLength 0; the entries between the
// header and `usedLength` are decoded with the same checks.
DecodedBootScript DecodeOpenBootScript(std::span<const std::uint8_t> table, std::uint32_t usedLength);

// Data bytes of one element of a PCI configuration write of that width: 1, 2, 4 or 8, or 0
// for a width the format does not allow (FIFO and fill of 64 bits, or 12 and above).
std::uint8_t BootScriptWidthBytes(std::uint32_t width);
const char* BootScriptWidthName(std::uint32_t width);

}  // namespace sim
