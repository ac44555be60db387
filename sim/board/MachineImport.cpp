/*
 * Turns a machine's PCI configuration space, captured as lspci hex text or as a sysfs device
 * directory, into a simulated board and its JSON form. Both readers fill a MachineCapture, refuse
 * malformed input with MachineImportError and finish in SortAndCheck, so functions come out in
 * address order. BoardFromCapture puts the functions it can model on the default board in place of
 * that board's PCI list, and gathers notes on what was left out or incomplete. MachineBoardToJson
 * writes the board with those notes in its comment. CheckLength must have passed before
 * conversion, which indexes header bytes directly.
 */
#include "sim/board/MachineImport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "sim/board/BoardJson.h"

namespace sim {
namespace {

// The line between standard and extended space: a capture longer than this makes the board
// function a 4 KiB one, a shorter one earns a note.
constexpr std::size_t kStandardSize = 256;

// Segment 0 is left out, as lspci does by default: bus 0, device 0x1f, function 3 gives "00:1f.3",
// and the same on segment 0x10000 gives "10000:00:1f.3".
std::string Location(std::uint32_t segment, std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
  if (segment != 0) {
    return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", segment, bus, device, function);
  }
  return fmt::format("{:02x}:{:02x}.{:x}", bus, device, function);
}

std::string Location(const CapturedFunction& f) { return Location(f.segment, f.bus, f.device, f.function); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight digits at most, so the value cannot overflow 32 bits; empty text and any sign or "0x"
// prefix give nullopt.
std::optional<std::uint32_t> Hex(std::string_view text) {
  if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), IsHex)) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    // The digits sort below the letters, and setting bit 0x20 folds upper case into lower: 'F'
    // becomes 'f', which is 5 + 10 = 15.
    value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

struct Bdf {
  std::uint32_t segment = 0;
  std::uint8_t bus = 0, device = 0, function = 0;
};

// "BB:DD.F" or "DDDD:BB:DD.F" (a domain of 4 to 8 hex digits); the reason when it is not one.
std::optional<Bdf> ParseBdf(std::string_view text, std::string& why) {
  Bdf at;
  auto firstColon = text.find(':');
  auto lastColon = text.rfind(':');
  // Two different colons mean a domain comes first. "0000:00:1f.2" gives domain "0000" and leaves
  // "00:1f.2"; with a single colon or none, both searches agree and the segment stays 0.
  if (firstColon != lastColon) {
    auto domain = text.substr(0, firstColon);
    auto value = Hex(domain);
    if (domain.size() < 4 || !value) {
      why = fmt::format("'{}' is not a PCI domain (4 to 8 hex digits)", domain);
      return std::nullopt;
    }
    at.segment = *value;
    text.remove_prefix(firstColon + 1);
  }
  auto colon = text.find(':');
  auto dot = text.find('.');
  // Pinning the colon, the dot and the length lets the fields below be cut at fixed positions; a
  // stray third colon ends up inside a field and fails as a hex digit.
  if (colon != 2 || dot != 5 || text.size() != 7) {
    why = fmt::format("'{}' is not a location BB:DD.F", text);
    return std::nullopt;
  }
  auto bus = Hex(text.substr(0, 2));
  auto device = Hex(text.substr(3, 2));
  auto function = Hex(text.substr(6, 1));
  if (!bus || !device || !function) {
    why = fmt::format("'{}' is not a location BB:DD.F in hex digits", text);
    return std::nullopt;
  }
  // Two hex digits reach 0xff but a device number has 5 bits; likewise one digit reaches 0xf but a
  // function number has 3 bits. The bus may use its whole byte.
  if (*device > 0x1F) {
    why = fmt::format("device 0x{:02x} is out of range (0 to 0x1f)", *device);
    return std::nullopt;
  }
  if (*function > 7) {
    why = fmt::format("function {} is out of range (0 to 7)", *function);
    return std::nullopt;
  }
  at.bus = static_cast<std::uint8_t>(*bus);
  at.device = static_cast<std::uint8_t>(*device);
  at.function = static_cast<std::uint8_t>(*function);
  return at;
}

// Orders by segment, bus, device, then function, whatever order the input had. Sorting moves the
// elements, so no pointer into the list may be in use here.
void SortAndCheck(MachineCapture& capture) {
  std::stable_sort(capture.functions.begin(), capture.functions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.segment, a.bus, a.device, a.function) < std::tie(b.segment, b.bus, b.device, b.function);
  });
  if (capture.functions.empty()) {
    throw MachineImportError(fmt::format("{}: no PCI functions", capture.source));
  }
}

// The bytes of one function must at least cover the standard header.
void CheckLength(const CapturedFunction& f) {
  // BoardFromCapture reads the IDs, class, header type and bridge bus numbers by index with no
  // size check of its own, so both readers send each function through here first.
  if (f.config.size() < kCapturedHeaderSize) {
    throw MachineImportError(fmt::format("{}: function {} has {} configuration bytes; at least the {}-byte header "
                                         "is needed (lspci -x, -xxx or -xxxx)",
                                         f.origin, Location(f), f.config.size(), kCapturedHeaderSize));
  }
}

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// One "XX: b0 b1 ... b15" line; throws with the line's number and the reason.
void ParseHexLine(std::string_view line, const std::string& where, CapturedFunction& f) {
  auto colon = line.find(':');
  auto offset = Hex(line.substr(0, colon));
  // Four digits cover every offset of the space. A line without a colon also ends here, because
  // npos is greater than 4.
  if (!offset || colon > 4) {
    throw MachineImportError(fmt::format("{}: '{}' is not a hex offset", where, line.substr(0, colon)));
  }
  if (*offset % 16 != 0) {
    throw MachineImportError(fmt::format("{}: offset 0x{:x} is not a multiple of 16", where, *offset));
  }
  // Bytes are only appended, so a byte's index must equal its offset: after the "00:" line the
  // size is 16 and the next line has to be "10:". Gaps, repeated lines and lines out of order are
  // all refused.
  if (*offset != f.config.size()) {
    throw MachineImportError(fmt::format("{}: offset 0x{:x} where function {} continues at 0x{:x}", where, *offset,
                                         Location(f), f.config.size()));
  }
  // The offset already equals the size, so this stops the line that would follow a full 4 KiB,
  // offset 0x1000.
  if (*offset >= kCapturedExtendedSize) {
    throw MachineImportError(fmt::format("{}: offset 0x{:x} is beyond the 4 KiB configuration space", where, *offset));
  }
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  std::size_t count = 0;
  while (!rest.empty()) {
    // Each step takes one group of three characters, " 86". Looking at the fourth character
    // refuses a run of digits such as " 861", and the size test keeps that look inside the text.
    if (rest.size() < 3 || rest[0] != ' ' || !IsHex(rest[1]) || !IsHex(rest[2]) || (rest.size() > 3 && rest[3] != ' ')) {
      throw MachineImportError(
          fmt::format("{}: byte {} is not two hex digits after a space (at '{}')", where, count, rest.substr(0, 8)));
    }
    // Tested before the append, so a seventeenth byte is refused; together with the count check
    // after the loop, each accepted line adds exactly 16 bytes.
    if (count == 16) {
      throw MachineImportError(fmt::format("{}: more than 16 bytes", where));
    }
    f.config.push_back(static_cast<std::uint8_t>(*Hex(rest.substr(1, 2))));
    ++count;
    rest.remove_prefix(3);
  }
  if (count != 16) {
    throw MachineImportError(fmt::format("{}: {} bytes where a line holds 16", where, count));
  }
}

}  // namespace

// Reads line by line with `current` as its state: a header line opens a function, hex lines append
// to it, and a blank line, the next header or the end of the text closes it. The capture's name
// stays unset here; ReadLspciFile fills it in.
MachineCapture ParseLspciDump(std::string_view text, const std::string& source) {
  MachineCapture capture;
  capture.source = fmt::format("lspci dump '{}'", source);
  // Maps each location to the line of its header, so that a repeated function is refused with both
  // line numbers.
  std::map<std::tuple<std::uint32_t, int, int, int>, std::size_t> firstLine;
  CapturedFunction* current = nullptr;
  std::size_t lineNumber = 0;
  // The length can be judged only once all lines of a function are in. With no function open it
  // does nothing, so several blank lines in a row are accepted.
  auto finish = [&] {
    if (current != nullptr) {
      CheckLength(*current);
    }
    current = nullptr;
  };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read, and a final newline does not produce an extra
    // empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::string where = fmt::format("{} line {}", source, lineNumber);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      finish();  // a blank line ends a function
      continue;
    }
    // Skipping leaves the function open, so hex lines may follow the details.
    if (line[0] == ' ' || line[0] == '\t') {
      if (current == nullptr) {
        throw MachineImportError(fmt::format("{}: indented text outside a function", where));
      }
      continue;  // details printed by lspci -v
    }
    auto colon = line.find(':');
    // "XX: .." is a line of bytes; a header has a digit after its first colon ("00:1f.0 ..").
    if (colon != std::string_view::npos && (colon + 1 == line.size() || line[colon + 1] == ' ')) {
      if (current == nullptr) {
        throw MachineImportError(fmt::format("{}: configuration bytes before a function header", where));
      }
      ParseHexLine(line, where, *current);
      continue;
    }
    // Closes the previous function before this line is parsed, so a function cut short is reported
    // ahead of a fault in the header that follows it.
    finish();
    auto space = line.find(' ');
    std::string why;
    auto at = ParseBdf(line.substr(0, space), why);
    if (!at) {
      throw MachineImportError(
          fmt::format("{}: not a function header (location BB:DD.F or DDDD:BB:DD.F, then a description): {}", where,
                      why));
    }
    auto key = std::make_tuple(at->segment, int{at->bus}, int{at->device}, int{at->function});
    if (auto seen = firstLine.find(key); seen != firstLine.end()) {
      throw MachineImportError(fmt::format("{}: a second function {} (the first is at line {})", where,
                                           Location(at->segment, at->bus, at->device, at->function), seen->second));
    }
    firstLine.emplace(key, lineNumber);
    CapturedFunction f;
    f.segment = at->segment;
    f.bus = at->bus;
    f.device = at->device;
    f.function = at->function;
    if (space != std::string_view::npos) {
      f.description = std::string(line.substr(space + 1));
    }
    f.origin = where;
    capture.functions.push_back(std::move(f));
    // Growing the vector can move its elements, so the pointer is taken after push_back; it is
    // cleared by finish() before the next one is added.
    current = &capture.functions.back();
  }
  // The last function may have no blank line after it; this checks its length and drops the
  // pointer before the sort moves the elements.
  finish();
  SortAndCheck(capture);
  return capture;
}

MachineCapture ReadLspciFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw MachineImportError(fmt::format("cannot read lspci dump '{}': {}", file.string(), ErrnoText(errno)));
  }
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) {
    throw MachineImportError(fmt::format("cannot read lspci dump '{}': read error", file.string()));
  }
  auto capture = ParseLspciDump(text, file.string());
  // Named after the file without directory or extension: "dumps/box.txt" gives "machine-box".
  capture.name = "machine-" + file.stem().string();
  return capture;
}

// Expects each directory entry to be named by its full location and to hold a "config" file of raw
// bytes. One entry that does not fit refuses the whole capture rather than being skipped.
MachineCapture ReadSysfsPciDevices(const std::filesystem::path& dir) {
  MachineCapture capture;
  capture.name = "machine-sysfs";
  capture.source = fmt::format("sysfs directory '{}'", dir.string());
  std::error_code error;
  std::vector<std::filesystem::path> entries;
  // The error_code forms do not throw: a failed open or step ends the loop, and the test after it
  // tells that from a normal end.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    throw MachineImportError(fmt::format("cannot read directory '{}': {}", dir.string(), error.message()));
  }
  // Directory order is unspecified; sorting makes the entry named in an error the same from run to
  // run.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    std::string why;
    // The domain is required here, although ParseBdf alone would accept "00:1f.0". A name with
    // fewer than two colons never reaches ParseBdf, so `why` stays empty and the message ends
    // without a reason.
    auto at = name.find(':') == name.rfind(':') ? std::nullopt : ParseBdf(name, why);
    if (!at) {
      throw MachineImportError(fmt::format("'{}': not a PCI function entry DDDD:BB:DD.F{}", entry.string(),
                                           why.empty() ? "" : ": " + why));
    }
    const auto configPath = entry / "config";
    std::ifstream in(configPath, std::ios::binary);
    if (!in) {
      throw MachineImportError(fmt::format("cannot read '{}': {}", configPath.string(), ErrnoText(errno)));
    }
    CapturedFunction f;
    f.segment = at->segment;
    f.bus = at->bus;
    f.device = at->device;
    f.function = at->function;
    f.origin = configPath.string();
    f.config.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
      throw MachineImportError(fmt::format("cannot read '{}': read error", configPath.string()));
    }
    // Keeps every offset within 0xFFF, as the offset checks do for an lspci dump, so offsets fit
    // the 16-bit keys of powerOnBytes.
    if (f.config.size() > kCapturedExtendedSize) {
      throw MachineImportError(fmt::format("'{}': {} bytes, more than the 4 KiB configuration space",
                                           configPath.string(), f.config.size()));
    }
    CheckLength(f);
    capture.functions.push_back(std::move(f));
  }
  SortAndCheck(capture);
  return capture;
}

namespace {

// Offsets the board's named fields own; the file refuses them in "power_on".
bool NamedFieldOffset(std::size_t offset, bool bridge) {
  // In order: vendor and device ID, revision and class code, header type, and a bridge's secondary
  // and subordinate bus. On a plain device 0x19 and 0x1A are part of a BAR, so they stay power-on
  // bytes.
  return offset <= 0x03 || (offset >= 0x08 && offset <= 0x0B) || offset == 0x0E ||
         (bridge && (offset == 0x19 || offset == 0x1A));
}

// Notes grouped by reason, in the order the reasons first came up.
class Notes {
 public:
  // The reason's text is the group key, so callers must pass the same wording for items that
  // belong together; anything that varies, such as a size, goes into the item.
  void Add(const std::string& reason, std::string item) {
    auto found = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g.first == reason; });
    if (found == groups_.end()) {
      groups_.emplace_back(reason, std::vector<std::string>{});
      // emplace_back may have moved the groups, which makes the iterator from the search unusable.
      found = groups_.end() - 1;
    }
    found->second.push_back(std::move(item));
  }
  std::vector<std::string> Sentences() const {
    std::vector<std::string> out;
    for (const auto& [reason, items] : groups_) {
      out.push_back(fmt::format("{}: {}.", reason, fmt::join(items, ", ")));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> groups_;
};

// The standard header registers whose bits hardware does not let a write set: the status
// register (0x06, and a bridge's secondary status at 0x1E) has fixed bits and error bits that a
// one clears; the capabilities pointer and the interrupt pin are fixed.
void MarkHeaderRegisters(PciFunctionConfig& config, bool bridge) {
  constexpr std::uint8_t kStatusLowFixed = 0xFF;   // interrupt status, capabilities list, 66 MHz, fast back-to-back
  constexpr std::uint8_t kStatusHighFixed = 0x06;  // DEVSEL timing
  // Complements the mask above: 0x06 and 0xF9 share no bit and together make 0xFF, so each bit of
  // the byte follows exactly one rule.
  constexpr std::uint8_t kStatusHighErrors = 0xF9;  // parity, system error, aborts, master data parity
  config.readOnlyMasks[0x06] = kStatusLowFixed;
  config.readOnlyMasks[0x07] = kStatusHighFixed;
  config.writeOneToClearMasks[0x07] = kStatusHighErrors;
  config.readOnlyMasks[0x34] = 0xFF;  // capabilities pointer
  config.readOnlyMasks[0x3D] = 0xFF;  // interrupt pin
  // On a plain device 0x1E and 0x1F belong to a BAR and must stay writable.
  if (bridge) {
    config.readOnlyMasks[0x1E] = kStatusLowFixed;
    config.readOnlyMasks[0x1F] = kStatusHighFixed;
    config.writeOneToClearMasks[0x1F] = kStatusHighErrors;
  }
}

}  // namespace

// Only the PCI list comes from the capture; the rest of the board is the default one. A function
// that cannot be modelled becomes a note instead of an error, unless none is left.
MachineBoard BoardFromCapture(const MachineCapture& capture) {
  MachineBoard out;
  out.source = capture.source;
  out.board = DefaultBoard();
  out.board.name = capture.name.empty() ? "machine" : capture.name;
  out.board.pci.clear();
  Notes notes;
  for (const auto& f : capture.functions) {
    const std::string at = Location(f);
    const auto& bytes = f.config;
    // Must come before the narrowing to 16 bits below: segment 0x10000 would turn into 0 and its
    // functions would land among those of segment 0.
    if (f.segment > 0xFFFF) {
      notes.Add("Left out, on a segment beyond 0xFFFF (a host's own numbering, such as a VMD domain, which no root "
                "bridge of the platform carries)",
                at);
      continue;
    }
    // Configuration space is little-endian: bytes 86 80 give 0x8086.
    const std::uint16_t vendorId = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    if (vendorId == 0xFFFF) {
      notes.Add("Left out, vendor ID 0xFFFF (an absent function)", at);
      continue;
    }
    const std::uint8_t headerType = bytes[0x0E];
    // Bit 7 only says that the device has several functions, so it is masked off for the choice:
    // 0x80 is a device and 0x81 a bridge. The board keeps the full byte.
    if ((headerType & 0x7F) > 1) {
      notes.Add("Left out, header type not modelled (only 0x00 device and 0x01 PCI-to-PCI bridge)",
                fmt::format("{} (0x{:02X})", at, headerType));
      continue;
    }
    const bool bridge = (headerType & 0x7F) == 1;
    PciFunctionConfig config;
    config.name = f.description.empty() ? at : f.description;
    config.segment = static_cast<std::uint16_t>(f.segment);
    config.bus = f.bus;
    config.device = f.device;
    config.function = f.function;
    config.vendorId = vendorId;
    config.deviceId = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    config.revision = bytes[0x08];
    config.classInterface = bytes[0x09];
    config.classSub = bytes[0x0A];
    config.classBase = bytes[0x0B];
    config.headerType = headerType;
    if (bridge) {
      config.secondaryBus = bytes[0x19];
      config.subordinateBus = bytes[0x1A];
    }
    // Extended space read: the function gets its 4 KiB.
    if (bytes.size() > kStandardSize) config.configSize = static_cast<std::uint16_t>(kCapturedExtendedSize);
    // Zero bytes are not stored, since a byte without an entry is 0 at power-on: a command
    // register read as 07 00 yields one entry, at 0x04.
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
      if (NamedFieldOffset(offset, bridge)) {
        continue;
      }
      // A bridge's primary bus would otherwise default to its own bus, not what was read.
      if (bytes[offset] != 0 || (bridge && offset == 0x18)) {
        config.powerOnBytes[static_cast<std::uint16_t>(offset)] = bytes[offset];
      }
    }
    MarkHeaderRegisters(config, bridge);
    // Examples: 64 bytes get the second note, 512 bytes the first, and exactly 256 or 4096 bytes
    // get none, being a complete standard or extended space.
    if (bytes.size() > kStandardSize && bytes.size() < kCapturedExtendedSize) {
      notes.Add("Only part of the extended configuration space was readable; the rest is 0 at power-on",
                fmt::format("{} ({} bytes)", at, bytes.size()));
    } else if (bytes.size() < kStandardSize) {
      notes.Add("Only part of the configuration space was readable; the rest is 0 at power-on",
                fmt::format("{} ({} bytes)", at, bytes.size()));
    }
    out.board.pci.push_back(std::move(config));
  }
  // Built before the empty check so that the error can say why each function was left out; the
  // general note on write behaviour is added only after it.
  out.notes = notes.Sentences();
  if (out.board.pci.empty()) {
    throw MachineImportError(fmt::format("{}: no function can be put on a board. {}", capture.source,
                                         fmt::join(out.notes, " ")));
  }
  out.notes.push_back(
      "Read-only: the IDs, revision, class code and header type, the status register's fixed bits, the capabilities "
      "pointer and the interrupt pin; write-one-to-clear: the status register's error bits (and a bridge's "
      "secondary status). The BARs take what is written: their size bits cannot be read from a dump.");
  return out;
}

nlohmann::ordered_json MachineBoardToJson(const MachineBoard& machine) {
  // Kept in a named variable because items() refers to the object it walks, which has to outlive
  // the loop below.
  const nlohmann::ordered_json dump = BoardToJson(machine.board);
  // The count is of functions that reached the board, not of those captured.
  std::string comment = fmt::format(
      "PCI functions from {} ({} functions), their configuration bytes as read taken as power-on values. From the "
      "default board: mmio (straps), msrs, amd_platform_setup, pcds, omit, debugger_attached, legacy_boot, "
      "firmware_volumes.",
      machine.source, machine.board.pci.size());
  for (const auto& note : machine.notes) {
    comment += " " + note;
  }
  // The comment goes right after the name, where a reader looks first.
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  // ordered_json appends new keys at the end, so the object is rebuilt key by key to get the
  // comment in second place after the name.
  for (const auto& [key, value] : dump.items()) {
    file[key] = value;
    if (key == "name") {
      file["comment"] = comment;
    }
  }
  // Without a "name" key in the dump the loop adds no comment, so it goes last instead of being
  // lost.
  if (!file.contains("comment")) {
    file["comment"] = comment;
  }
  return file;
}

}  // namespace sim
