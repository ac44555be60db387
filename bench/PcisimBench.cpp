// pcisim_bench: the whole life on the default board, one GetPciRom call with the platform's
// counts beside its time, and the driver's CopyBytes and ZeroBytes against the C library.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GetPciRomCounts.h"
#include "sim/scenario/BootSession.h"

namespace {

// Load, enumeration, lock, ready to boot, exit boot services, S3 suspend and resume with replay.
void BM_WholeLife(benchmark::State& state) {
  for (auto _ : state) {
    sim::BootSession session({});
    session.Run();
    if (session.Outcome() != sim::BootOutcome::Completed) {
      state.SkipWithError("the default board's boot did not complete");
      return;
    }
  }
}
BENCHMARK(BM_WholeLife)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// One GetPciRom call for the integrated GPU. The registry, the section buffers and the script
// grow with every call, as designed, so the world is built anew every kCallsPerWorld calls.
void BM_GetPciRom(benchmark::State& state) {
  constexpr int kCallsPerWorld = 256;
  auto world = std::make_unique<perf::GetPciRomWorld>();
  EFI_HANDLE gpu = world->Handle(0x1002, 0x1636);
  perf::CallCounts counts = world->Count(gpu);  // the counts of one call, reported beside the time
  int calls = 0;
  for (auto _ : state) {
    if (++calls == kCallsPerWorld) {
      state.PauseTiming();
      world.reset();
      world = std::make_unique<perf::GetPciRomWorld>();
      gpu = world->Handle(0x1002, 0x1636);
      calls = 0;
      state.ResumeTiming();
    }
    VOID* image = nullptr;
    UINTN size = 0;
    benchmark::DoNotOptimize(world->GetPciRom(gpu, &image, &size));
  }
  using sim::ConfigPath;
  state.counters["pciio_rd16"] = static_cast<double>(counts.Config(ConfigPath::PciIo, false, 2));
  state.counters["rb_rd8"] = static_cast<double>(counts.Config(ConfigPath::RootBridgeIo, false, 1));
  state.counters["rb_rd32"] = static_cast<double>(counts.Config(ConfigPath::RootBridgeIo, false, 4));
  state.counters["rb_wr32"] = static_cast<double>(counts.Config(ConfigPath::RootBridgeIo, true, 4));
  state.counters["cfg_total"] = static_cast<double>(counts.ConfigTotal());
  state.counters["mmio_rd"] = static_cast<double>(counts.mmioReads);
  state.counters["fv_reads"] = static_cast<double>(counts.sectionReads);
  state.counters["script_recs"] = static_cast<double>(counts.scriptRecords);
  state.counters["bs_bytes_held"] = static_cast<double>(counts.bootServicesBytes);
}
BENCHMARK(BM_GetPciRom)->Unit(benchmark::kMicrosecond);

// The driver's routines, from a loaded copy of the host image.
struct Routines {
  using Copy = VOID (*)(VOID*, const VOID*, UINTN);
  using Zero = VOID* (*)(VOID*, UINTN);
  Routines() {
    std::string error;
    image = sim::HostImage::Load(platform, PCISIM_DEFAULT_HOST_IMAGE, error);
    if (!image) throw std::runtime_error(error);
    copy = image->Symbol<VOID(VOID*, const VOID*, UINTN)>("CopyBytes");
    zero = image->Symbol<VOID*(VOID*, UINTN)>("ZeroBytes");
    if (copy == nullptr || zero == nullptr) throw std::runtime_error("the image lacks CopyBytes or ZeroBytes");
  }
  sim::Platform platform{sim::DefaultBoard()};
  std::unique_ptr<sim::HostImage> image;
  Copy copy = nullptr;
  Zero zero = nullptr;
};

Routines& Driver() {
  static Routines routines;
  return routines;
}

enum Layout { kForward, kOverlapDestAbove, kOverlapDestBelow };

template <bool kDriver>
void BM_Copy(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto layout = static_cast<Layout>(state.range(1));
  // Forward: two separate blocks, so that no 4 KiB aliasing between them skews the figure.
  std::vector<std::uint8_t> buffer(length + 64, 0x5A);
  std::vector<std::uint8_t> other(length + 64, 0xA5);
  std::uint8_t* source = buffer.data() + 8;
  std::uint8_t* destination = layout == kForward ? other.data() + 8
                              : layout == kOverlapDestAbove ? source + 1  // the backward copy
                                                            : source - 1;
  auto copy = kDriver ? Driver().copy : nullptr;
  for (auto _ : state) {
    if constexpr (kDriver) {
      copy(destination, source, length);
    } else {
      std::memmove(destination, source, length);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

template <bool kDriver>
void BM_Zero(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(length + 8, 0x5A);
  auto zero = kDriver ? Driver().zero : nullptr;
  for (auto _ : state) {
    if constexpr (kDriver) {
      benchmark::DoNotOptimize(zero(buffer.data() + 1, length));  // no alignment asked
    } else {
      benchmark::DoNotOptimize(std::memset(buffer.data() + 1, 0, length));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void CopyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "layout"});
  for (std::int64_t layout : {kForward, kOverlapDestAbove, kOverlapDestBelow}) {
    for (std::int64_t bytes : {64, 4096, 1 << 20}) b->Args({bytes, layout});
  }
}
void ZeroArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (std::int64_t bytes : {64, 4096, 1 << 20}) b->Arg(bytes);
}

BENCHMARK(BM_Copy<true>)->Name("BM_CopyBytes")->Apply(CopyArgs);
BENCHMARK(BM_Copy<false>)->Name("BM_memmove")->Apply(CopyArgs);
BENCHMARK(BM_Zero<true>)->Name("BM_ZeroBytes")->Apply(ZeroArgs);
BENCHMARK(BM_Zero<false>)->Name("BM_memset")->Apply(ZeroArgs);

}  // namespace

BENCHMARK_MAIN();
