// `pcisim decode-script` and the report over arbitrary script tables: the strict decoder, for a
// closed script and for one still open, and the rendering of the entries it accepts.
#include <cstring>

#include "FuzzSupport.h"
#include "sim/s3/BootScriptDecoder.h"
#include "sim/s3/BootScriptReport.h"

namespace {

// As decode-script prints it: entries as text and (as the report does) as JSON. An entry's
// rendering takes its paths by the entry's width alone, so the first entry of each width and
// the last one reach all of the text, and one entry all of the JSON; rendering every entry
// would spend allocations on the same paths and cut the rate to a fraction.
void Render(const std::vector<sim::BootScriptEntry>& entries) {
  std::uint32_t widthsShown = 0;  // bit w: an entry of width w was rendered
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const bool last = i + 1 == entries.size();
    const std::uint32_t bit = entry.width < 32 ? 1u << entry.width : 0;
    if (!last && bit != 0 && (widthsShown & bit) != 0) continue;
    widthsShown |= bit;
    FUZZ_CHECK(std::strcmp(sim::BootScriptWidthName(entry.width), "unknown") != 0);
    // Every datum shown, as wide as the width says: "0x" and two digits a byte, one space between.
    const std::size_t bytes = sim::BootScriptWidthBytes(entry.width);
    const std::size_t values = entry.data.size() / bytes;
    FUZZ_CHECK(sim::BootScriptDataText(entry).size() == values * (3 + 2 * bytes) - 1);
    if (last) (void)sim::BootScriptEntryJson(entry).dump(2);
  }
}

// Every entry lies inside the walked part of the table, in order and without overlap.
void CheckEntries(const std::vector<sim::BootScriptEntry>& entries, std::size_t end) {
  std::size_t next = 0;
  for (const auto& entry : entries) {
    FUZZ_CHECK(entry.offset >= next && entry.length != 0);
    FUZZ_CHECK(std::size_t{entry.offset} + entry.length <= end);
    FUZZ_CHECK(sim::BootScriptWidthBytes(entry.width) != 0 && !entry.data.empty());
    next = entry.offset + entry.length;
  }
}

bool SameEntry(const sim::BootScriptEntry& a, const sim::BootScriptEntry& b) {
  return a.offset == b.offset && a.opcode == b.opcode && a.length == b.length && a.width == b.width &&
         a.count == b.count && a.address == b.address && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> table(data, size);
  // The bytes as a script before the lock, used up to the end of the input.
  sim::DecodedBootScript open = sim::DecodeOpenBootScript(table, static_cast<std::uint32_t>(size));
  if (!open.error) CheckEntries(open.entries, size);

  // The same bytes as a closed script, handed over entry by entry as decode-script takes them.
  // Both walks read entries alike and part only at the terminator or the end of the script,
  // so the closed script's entries are the first of the open one's.
  std::size_t seen = 0;
  std::uint32_t next = 0;
  sim::DecodedBootScript closed = sim::DecodeBootScript(table, [&](const sim::BootScriptEntry& entry) {
    FUZZ_CHECK(seen < open.entries.size() && SameEntry(entry, open.entries[seen]));
    FUZZ_CHECK(entry.offset >= next && entry.length != 0);
    FUZZ_CHECK(sim::BootScriptWidthBytes(entry.width) != 0 && !entry.data.empty());
    next = entry.offset + entry.length;
    ++seen;
  });
  FUZZ_CHECK(closed.entries.empty());
  if (!closed.error) FUZZ_CHECK(closed.terminated && closed.scriptLength <= size && next <= closed.scriptLength);

  Render(open.entries);
  return 0;
}
