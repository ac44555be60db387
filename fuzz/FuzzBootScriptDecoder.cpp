// `pcisim decode-script` and the report over arbitrary script tables: the strict decoder, for a
// closed script and for one still open, and the rendering of every entry it accepts.
#include <fmt/format.h>

#include <iterator>

#include "FuzzSupport.h"
#include "sim/s3/BootScriptDecoder.h"
#include "sim/s3/BootScriptReport.h"

namespace {

// As decode-script prints it: entries as text and (as --json does) as JSON. Each entry renders
// on its own, with the same code wherever it stands, so the first few and the last one reach
// all of it; rendering hundreds per input would only spend allocations (the text path
// allocates per entry) and cut the rate to a fraction.
constexpr std::size_t kTextEntries = 8;
constexpr std::size_t kJsonEntries = 2;

void Render(const sim::DecodedBootScript& script) {
  const auto& entries = script.entries;
  fmt::memory_buffer text;
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i >= kTextEntries && i + 1 != entries.size()) continue;
    const auto& entry = entries[i];
    fmt::format_to(std::back_inserter(text), "{} {} {}\n", sim::BootScriptWidthName(entry.width), entry.address,
                   sim::BootScriptDataText(entry));
    if (i < kJsonEntries || i + 1 == entries.size()) out.push_back(sim::BootScriptEntryJson(entry));
  }
  (void)out.dump(2);
}

// Every entry lies inside the walked part of the table, in order and without overlap.
void CheckEntries(const sim::DecodedBootScript& script, std::size_t end) {
  std::size_t next = 0;
  for (const auto& entry : script.entries) {
    FUZZ_CHECK(entry.offset >= next && entry.length != 0);
    FUZZ_CHECK(std::size_t{entry.offset} + entry.length <= end);
    FUZZ_CHECK(sim::BootScriptWidthBytes(entry.width) != 0 && !entry.data.empty());
    next = entry.offset + entry.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> table(data, size);
  sim::DecodedBootScript closed = sim::DecodeBootScript(table);
  if (!closed.error) {
    FUZZ_CHECK(closed.terminated && closed.scriptLength <= size);
    CheckEntries(closed, closed.scriptLength);
  }
  Render(closed);

  // The same bytes as a script before the lock, used up to the end of the input.
  sim::DecodedBootScript open = sim::DecodeOpenBootScript(table, static_cast<std::uint32_t>(size));
  if (!open.error) CheckEntries(open, size);
  Render(open);
  return 0;
}
