// The report's cost as it grows: the text renderer over a registry of N distinct device IDs
// (a ROM listing many IDs) and `decode-script --json` over a valid table of N entries. Each
// runs at two sizes a factor 10 apart; the time ratio shows whether the cost is linear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ostream>
#include <streambuf>
#include <vector>

#include "boot_script/BootScriptFormat.h"
#include "sim/report/BootReport.h"
#include "sim/report/TextReport.h"
#include "sim/s3/BootScriptReport.h"

namespace {

// A report as a boot that registered `ids` device IDs from one ROM leaves it, with the bus
// driver's configuration writes repeated as often.
sim::BootReport ReportWithIds(std::int64_t ids) {
  sim::BootReport report;
  report.optionRoms.emplace();
  for (std::int64_t i = 0; i < ids; ++i) {
    report.optionRoms->registry.push_back(
        {"6C568B33-E41D-420D-8591-A08BB06B33FD", "0x1002", fmt::format("0x{:04X}", i & 0xFFFF), 2048});
    report.pci.configWrites.push_back({fmt::format("{:02X}:00.0", i % 256), fmt::format("0x{:X}", 0x4C + (i >> 8)), 4,
                                       "0x50821022"});
  }
  return report;
}

void BM_TextReportDeviceIds(benchmark::State& state) {
  const sim::BootReport report = ReportWithIds(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sim::RenderTextReport(report));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TextReportDeviceIds)->ArgName("ids")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_JsonReportDeviceIds(benchmark::State& state) {
  const sim::BootReport report = ReportWithIds(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::json(report).dump(2));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JsonReportDeviceIds)->ArgName("ids")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// A closed table of `entries` 32-bit writes.
std::vector<std::uint8_t> ScriptTable(std::int64_t entries) {
  constexpr std::size_t kEntry = sizeof(PciConfigWriteRecord) + 4;
  std::vector<std::uint8_t> table(sizeof(BootScriptTableHeader) + entries * kEntry + sizeof(BootScriptTerminator));
  BootScriptTableHeader header{EFI_BOOT_SCRIPT_TABLE_OPCODE, sizeof header, BOOT_SCRIPT_TABLE_VERSION,
                               static_cast<UINT32>(table.size()), {}};
  std::memcpy(table.data(), &header, sizeof header);
  std::size_t at = sizeof header;
  for (std::int64_t i = 0; i < entries; ++i, at += kEntry) {
    PciConfigWriteRecord record{EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, kEntry, EfiBootScriptWidthUint32, 1,
                                0x0100004Cull};
    std::memcpy(table.data() + at, &record, sizeof record);
    const UINT32 value = 0x50821022u + static_cast<UINT32>(i);
    std::memcpy(table.data() + at + sizeof record, &value, sizeof value);
  }
  BootScriptTerminator end{EFI_BOOT_SCRIPT_TERMINATE_OPCODE, sizeof(BootScriptTerminator)};
  std::memcpy(table.data() + at, &end, sizeof end);
  return table;
}

// Counts what is written and keeps nothing, as a pipe to another program would.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t written = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<std::size_t>(n);
    return n;
  }
  int overflow(int c) override {
    ++written;
    return c;
  }
};

void BM_DecodeScriptJson(benchmark::State& state) {
  const auto table = ScriptTable(state.range(0));
  for (auto _ : state) {
    CountingBuffer sink;
    std::ostream out(&sink);
    auto script = sim::WriteDecodedScriptJson(out, table);
    if (script.error) state.SkipWithError(script.error->message.c_str());
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * table.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeScriptJson)->ArgName("entries")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
