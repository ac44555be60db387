// Board files of growing size: reading costs must grow with the file, not with its square.
// Each case runs at two sizes a factor 10 apart; compare the times (ratio well under 12).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "sim/board/BoardJson.h"

namespace {

// {"mmio": {"0x00000000": "0x1", ...}} with `count` registers.
std::string MmioBoard(std::int64_t count) {
  std::string text = R"({"mmio": {)";
  for (std::int64_t i = 0; i < count; ++i) {
    text += fmt::format(R"({}"0x{:08X}": "0x{:X}")", i == 0 ? "" : ", ", i * 4, i);
  }
  return text + "}}";
}

// {"pcds": [{"token": "0x0", "value": "0x1"}, ...]} with `count` settings.
std::string PcdBoard(std::int64_t count) {
  std::string text = R"({"pcds": [)";
  for (std::int64_t i = 0; i < count; ++i) {
    text += fmt::format(R"({}{{"token": "0x{:X}", "value": "0x{:X}"}})", i == 0 ? "" : ", ", i, i);
  }
  return text + "]}";
}

// {"pci": [...]} with `count` functions, all on distinct locations.
std::string PciBoard(std::int64_t count) {
  std::string text = R"({"pci": [)";
  for (std::int64_t i = 0; i < count; ++i) {
    text += fmt::format(R"({}{{"bus": {}, "device": {}, "function": {}, "vendor_id": 1, "device_id": 2}})",
                        i == 0 ? "" : ", ", (i >> 8) & 0xFF, (i >> 3) & 0x1F, i & 7);
  }
  return text + "]}";
}

template <std::string (*Make)(std::int64_t)>
void BM_LoadBoard(benchmark::State& state) {
  const std::string text = Make(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sim::LoadBoardText(text, "bench.json"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadBoard<MmioBoard>)->Name("BM_LoadBoard/mmio")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBoard<PcdBoard>)->Name("BM_LoadBoard/pcds")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// 65536 locations exist; 6,500 and 65,000 functions.
BENCHMARK(BM_LoadBoard<PciBoard>)->Name("BM_LoadBoard/pci")->Arg(6'500)->Arg(65'000)->Unit(benchmark::kMillisecond);

// The dump of a board with `count` MMIO registers, as `pcisim board` writes it.
void BM_WriteBoard(benchmark::State& state) {
  const sim::Board board = sim::LoadBoardText(MmioBoard(state.range(0)), "bench.json");
  for (auto _ : state) {
    benchmark::DoNotOptimize(sim::BoardToJson(board).dump());
  }
}
BENCHMARK(BM_WriteBoard)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
