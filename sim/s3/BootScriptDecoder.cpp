/*
 * Decodes a boot script table into entries, or into one error with its offset. The header is
 * checked first, then the end of the script is tested against the table size, and only then are
 * the entries walked, since the walk relies on that end to bound its reads. Closed and open
 * scripts share the walk, differing in where the end comes from and whether a terminator is
 * required. Entries ahead of a fault remain in the result or have already reached the sink, so
 * callers must look at the error as well.
 */
#include "sim/s3/BootScriptDecoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "boot_script/BootScriptFormat.h"

namespace sim {
namespace {

// Copies the bytes because entries follow each other without regard to alignment. It checks
// nothing, so the caller must first prove that the whole T lies in bytes.
template <class T>
T ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

bool IsFill(std::uint32_t width) { return width >= EfiBootScriptWidthFillUint8 && width <= EfiBootScriptWidthFillUint64; }

// Only records the error; the caller must return afterwards, which is how the first fault found
// stays the one reported.
void Fail(DecodedBootScript& script, std::uint32_t offset, const std::string& what) {
  script.error = BootScriptError{offset, fmt::format("offset 0x{:x}: {}", offset, what)};
}

// The header's fields as the table holds them, before any of them is judged.
void TakeHeader(DecodedBootScript& script, const BootScriptTableHeader& header) {
  script.headerRead = true;
  script.headerOpcode = header.OpCode;
  script.headerLength = header.Length;
  script.version = header.Version;
  script.scriptLength = header.ScriptLength;
}

// Does not judge ScriptLength, because an open script still has 0 there; each decoder tests its
// own end afterwards.
bool CheckHeader(DecodedBootScript& script, std::span<const std::uint8_t> table) {
  if (table.size() < sizeof(BootScriptTableHeader)) {
    Fail(script, 0, fmt::format("the table has {} bytes, fewer than its {}-byte header", table.size(),
                                sizeof(BootScriptTableHeader)));
    return false;
  }
  auto header = ReadAt<BootScriptTableHeader>(table, 0);
  // Stored before the checks, so a refused table still shows the header values that caused the
  // refusal.
  TakeHeader(script, header);
  if (header.OpCode != EFI_BOOT_SCRIPT_TABLE_OPCODE) {
    Fail(script, 0, fmt::format("header opcode 0x{:04x} is not the table header 0x{:04x}", +header.OpCode,
                                EFI_BOOT_SCRIPT_TABLE_OPCODE));
    return false;
  }
  if (header.Length != sizeof(BootScriptTableHeader)) {
    Fail(script, 0, fmt::format("header length {} is not {}", header.Length, sizeof(BootScriptTableHeader)));
    return false;
  }
  if (header.Version != BOOT_SCRIPT_TABLE_VERSION) {
    Fail(script, 0, fmt::format("header version {} is not {}", +header.Version, BOOT_SCRIPT_TABLE_VERSION));
    return false;
  }
  return true;
}

// Walks [sizeof header, end). With `closed`, the walk must end on a terminator that ends
// exactly at `end`; without, a terminator is an error like any unknown kind.
void Walk(DecodedBootScript& script, std::span<const std::uint8_t> table, std::uint32_t end, bool closed,
          const BootScriptEntrySink& sink) {
  BootScriptEntry entry;
  std::uint32_t offset = sizeof(BootScriptTableHeader);
  // Reserving is useful only when entries are kept. The second condition also keeps the
  // subtraction below from wrapping.
  if (!sink && end > offset) {
    // No more entries than the shortest ones (a head and one datum) fill; a huge table's
    // entries grow past the cap as they are found.
    constexpr std::size_t kShortestEntry = sizeof(PciConfigWriteRecord) + 1;
    // Limits the memory claimed up front on the strength of a length field, before any entry has
    // been checked.
    constexpr std::size_t kReserveCap = 4096;
    script.entries.reserve(std::min<std::size_t>((end - offset) / kShortestEntry, kReserveCap));
  }
  while (offset < end) {
    // The loop condition guarantees offset < end, so this unsigned difference is at least 1 and
    // never wraps.
    if (end - offset < sizeof(BootScriptEntryHead)) {
      Fail(script, offset,
           fmt::format("{} bytes left before the end at 0x{:x}, too few for an entry head", end - offset, end));
      return;
    }
    auto head = ReadAt<BootScriptEntryHead>(table, offset);
    // A zero length would leave offset where it is and the loop would never finish.
    if (head.Length == 0) {
      Fail(script, offset, fmt::format("entry with opcode 0x{:04x} has length 0", +head.OpCode));
      return;
    }
    // Compared with the bytes remaining, not through offset + Length, so the sum cannot overflow.
    // Later steps rely on this to stay inside the script.
    if (head.Length > end - offset) {
      Fail(script, offset,
           fmt::format("entry length {} runs past the end of the script at 0x{:x}", head.Length, end));
      return;
    }
    if (head.OpCode == EFI_BOOT_SCRIPT_TERMINATE_OPCODE && closed) {
      if (head.Length != sizeof(BootScriptTerminator)) {
        Fail(script, offset, fmt::format("terminator length {} is not {}", head.Length, sizeof(BootScriptTerminator)));
        return;
      }
      // Bytes between the terminator and the end are an error, even if they are all zero.
      if (offset + head.Length != end) {
        Fail(script, offset,
             fmt::format("terminator ends at 0x{:x}, before ScriptLength 0x{:x}", offset + head.Length, end));
        return;
      }
      script.terminated = true;
      return;
    }
    if (head.OpCode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
      Fail(script, offset, fmt::format("unknown opcode 0x{:04x}", +head.OpCode));
      return;
    }
    // Must come before the record is read: so far only head.Length bytes are known to lie inside
    // the script, and that may be fewer than a full record.
    if (head.Length < sizeof(PciConfigWriteRecord)) {
      Fail(script, offset, fmt::format("PCI configuration write of length {}, shorter than its {}-byte head",
                                       head.Length, sizeof(PciConfigWriteRecord)));
      return;
    }
    auto record = ReadAt<PciConfigWriteRecord>(table, offset);
    std::uint8_t elementBytes = BootScriptWidthBytes(record.Width);
    if (elementBytes == 0) {
      Fail(script, offset, fmt::format("PCI configuration write of width {}, which the format does not allow",
                                       +record.Width));
      return;
    }
    if (record.Count == 0) {
      Fail(script, offset, "PCI configuration write with count 0");
      return;
    }
    // A fill writes one datum Count times; the other widths carry one datum per write.
    std::uint64_t dataBytes = IsFill(record.Width) ? elementBytes : std::uint64_t{elementBytes} * record.Count;
    // The length must match exactly, so neither missing data nor padding is accepted. It also
    // bounds dataBytes before the copy below.
    if (sizeof(PciConfigWriteRecord) + dataBytes != head.Length) {
      Fail(script, offset,
           fmt::format("PCI configuration write of length {} for {} data bytes (width {}, count {}); expected {}",
                       head.Length, dataBytes, +record.Width, +record.Count, sizeof(PciConfigWriteRecord) + dataBytes));
      return;
    }
    // Kept entries are filled in place; a sink gets the same entry again and again, its
    // data storage reused.
    BootScriptEntry& to = sink ? entry : script.entries.emplace_back();
    to.offset = offset;
    to.opcode = head.OpCode;
    to.length = head.Length;
    to.width = record.Width;
    to.count = record.Count;
    to.address = record.Address;
    const auto* data = table.data() + offset + sizeof(PciConfigWriteRecord);
    to.data.assign(data, data + dataBytes);
    // The next round overwrites this entry, so a sink that needs it later must copy it, data
    // included.
    if (sink) sink(entry);
    offset += head.Length;
  }
  // Reaching the end is the normal finish for an open script, which then has neither an error nor
  // terminated set.
  if (closed) {
    Fail(script, end, "no terminator before the end of the script");
  }
}

}  // namespace

// The widths come in groups of four, so the low two bits give the size as a power of two:
// FifoUint32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes. A result of 0 means the width is refused,
// and callers must test for it.
std::uint8_t BootScriptWidthBytes(std::uint32_t width) {
  if (width >= EfiBootScriptWidthMaximum || width == EfiBootScriptWidthFifoUint64 ||
      width == EfiBootScriptWidthFillUint64) {
    return 0;
  }
  return static_cast<std::uint8_t>(1u << (width & 3));
}

// The table is indexed by the width value, so its order must follow the enumeration. It also names
// the 64-bit FIFO and fill widths that decoding refuses, so they can still be shown.
const char* BootScriptWidthName(std::uint32_t width) {
  static const char* const kNames[] = {"Uint8",     "Uint16",     "Uint32",     "Uint64",
                                       "FifoUint8", "FifoUint16", "FifoUint32", "FifoUint64",
                                       "FillUint8", "FillUint16", "FillUint32", "FillUint64"};
  return width < std::size(kNames) ? kNames[width] : "unknown";
}

// An empty sink makes the walk keep the entries in the result.
DecodedBootScript DecodeBootScript(std::span<const std::uint8_t> table) { return DecodeBootScript(table, {}); }

DecodedBootScript DecodeBootScript(std::span<const std::uint8_t> table, const BootScriptEntrySink& sink) {
  DecodedBootScript script;
  if (!CheckHeader(script, table)) {
    return script;
  }
  constexpr std::uint32_t kMinimum = sizeof(BootScriptTableHeader) + sizeof(BootScriptTerminator);
  if (script.scriptLength < kMinimum) {
    // The error points at the ScriptLength field itself, since no entry has been looked at yet.
    Fail(script, OFFSET_OF(BootScriptTableHeader, ScriptLength),
         fmt::format("ScriptLength {} cannot hold the header and a terminator ({} bytes)", script.scriptLength,
                     kMinimum));
    return script;
  }
  // With this passed, every offset below ScriptLength lies inside the table, which Walk needs for
  // its unchecked reads.
  if (script.scriptLength > table.size()) {
    Fail(script, OFFSET_OF(BootScriptTableHeader, ScriptLength),
         fmt::format("ScriptLength {} exceeds the table area of {} bytes", script.scriptLength, table.size()));
    return script;
  }
  Walk(script, table, script.scriptLength, true, sink);
  return script;
}

// A table that is too short gives headerRead false and no error, so callers must test that flag
// before using the fields.
DecodedBootScript PeekBootScriptHeader(std::span<const std::uint8_t> table) {
  DecodedBootScript script;
  if (table.size() >= sizeof(BootScriptTableHeader)) {
    auto header = ReadAt<BootScriptTableHeader>(table, 0);
    TakeHeader(script, header);
  }
  return script;
}

DecodedBootScript DecodeOpenBootScript(std::span<const std::uint8_t> table, std::uint32_t usedLength) {
  DecodedBootScript script;
  if (!CheckHeader(script, table)) {
    return script;
  }
  // A used length equal to the header size is valid and gives a script without entries. The upper
  // limit protects the walk's reads, as the ScriptLength test does for closed scripts.
  if (usedLength < sizeof(BootScriptTableHeader) || usedLength > table.size()) {
    Fail(script, 0, fmt::format("used length {} does not fit the table area of {} bytes", usedLength, table.size()));
    return script;
  }
  Walk(script, table, usedLength, false, {});
  return script;
}

}  // namespace sim
