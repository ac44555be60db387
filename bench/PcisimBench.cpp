// pcisim_bench: the whole life on the default board, one GetPciRom call with the platform's
// counts beside its time, growth with devices and calls, and the driver's CopyBytes and
// ZeroBytes in both shipped builds against the C library.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "GetPciRomCounts.h"
#include "sim/base/PlatformTime.h"
#include "sim/image/HostImage.h"
#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"
#ifdef PCISIM_PE_IMAGE
#include "sim/image/PeImage.h"
#endif

namespace {

// Load, enumeration, lock, ready to boot, exit boot services, S3 suspend and resume with replay.
// Counters: SMRAM protection switches (the CPU entering or leaving SMM) and host image copies
// mapped afresh, per life.
void BM_WholeLife(benchmark::State& state) {
  std::uint64_t switches = 0;
  const std::uint64_t mappedBefore = sim::CountHostImageCopies().mapped;
  for (auto _ : state) {
    sim::BootSession session({});
    session.Run();
    if (session.Outcome() != sim::BootOutcome::Completed) {
      state.SkipWithError("the default board's boot did not complete");
      return;
    }
    switches = session.platform().smm().smram().Switches();
  }
  state.counters["smram_switches"] = static_cast<double>(switches);
  state.counters["images_mapped"] = benchmark::Counter(
      static_cast<double>(sim::CountHostImageCopies().mapped - mappedBefore), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WholeLife)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// What `pcisim boot` does after the life: the typed report of the default board's boot, with the
// events only counted as the text report shows them, and its text; the rest of a process's time
// beside start-up and the life.
void BM_BootReport(benchmark::State& state) {
  sim::BootSession session({});
  session.Run();
  std::size_t textBytes = 0;
  for (auto _ : state) {
    sim::BootReport report = session.TypedReport(sim::ReportDetail::Text);
    textBytes = sim::RenderTextReport(report).size();
  }
  state.counters["text_bytes"] = static_cast<double>(textBytes);
}
BENCHMARK(BM_BootReport)->Unit(benchmark::kMicrosecond);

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

// Bytes of platform memory in use: every page range that is not conventional memory.
double PlatformBytes(sim::Platform& platform) {
  std::uint64_t pages = 0;
  for (const auto& range : platform.memory().MemoryMap()) {
    if (range.type != EfiConventionalMemory) pages += range.pages;
  }
  return static_cast<double>(pages * EFI_PAGE_SIZE);
}

// Bytes of the host's heap in use now (the platform's own bookkeeping lives there).
double HostHeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// The default board with `extra` more network functions, 256 to a bus from bus 0x10 on.
sim::Board BoardWithDevices(int extra) {
  sim::Board board = sim::DefaultBoard();
  for (int i = 0; i < extra; ++i) {
    sim::PciFunctionConfig f;
    f.name = "growth" + std::to_string(i);
    f.bus = static_cast<std::uint8_t>(0x10 + i / 256);
    f.device = static_cast<std::uint8_t>((i % 256) / 8);
    f.function = static_cast<std::uint8_t>(i % 8);
    f.headerType = f.function == 0 ? 0x80 : 0x00;
    f.vendorId = 0x8086;
    f.deviceId = static_cast<std::uint16_t>(0x1000 + i % 0x100);
    f.classBase = 0x02;
    board.pci.push_back(f);
  }
  return board;
}

// A whole life with that many more devices. Memory only grows within a life, so what is held
// at its end is its peak: platform memory (pages handed out) and the host heap the life holds.
void BM_WholeLifeDevices(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const sim::Board board = BoardWithDevices(devices);
  double platformBytes = 0;
  double heapBytes = 0;
  for (auto _ : state) {
    sim::BootOptions options;
    options.board = board;
    const double heapBefore = HostHeapBytes();
    sim::BootSession session(std::move(options));
    session.Run();
    if (session.Outcome() != sim::BootOutcome::Completed) {
      state.SkipWithError("the boot did not complete");
      return;
    }
    state.PauseTiming();
    platformBytes = PlatformBytes(session.platform());
    heapBytes = HostHeapBytes() - heapBefore;
    state.ResumeTiming();
  }
  state.counters["platform_mem"] = platformBytes;
  state.counters["host_heap"] = heapBytes;
  // Seconds per device.
  state.counters["per_device"] =
      benchmark::Counter(devices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeLifeDevices)->ArgName("devices")->Arg(25)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond);

// `calls` GetPciRom calls for the integrated GPU on one platform, timed together; the time per
// call is the figure to watch as the calls grow, split into the platform's share (time inside
// its thunks and protocol members, sim/base/PlatformTime.h) and the driver's.
void BM_GetPciRomCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  double platformBytes = 0;
  double heldBytes = 0;
  double platformTotalNs = 0;  // inside the platform's thunks and protocol members
  double driverTotalNs = 0;    // the rest of the calls: the driver's own code
  double platformEntries = 0;
  const sim::PlatformTimeCounting counting;  // the platform's share is read from the clock
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<perf::GetPciRomWorld>();
    EFI_HANDLE gpu = world->Handle(0x1002, 0x1636);
    const double before = PlatformBytes(world->platform());
    const std::uint64_t platformBefore = sim::PlatformTicks();
    const std::uint64_t entriesBefore = sim::PlatformEntries();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      VOID* image = nullptr;
      UINTN size = 0;
      benchmark::DoNotOptimize(world->GetPciRom(gpu, &image, &size));
    }
    const auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    const double platformNs = sim::PlatformNanoseconds(sim::PlatformTicks() - platformBefore);
    platformTotalNs += platformNs;
    driverTotalNs += std::chrono::duration<double, std::nano>(end - start).count() - platformNs;
    platformEntries += static_cast<double>(sim::PlatformEntries() - entriesBefore);
    platformBytes = PlatformBytes(world->platform()) - before;
    heldBytes = static_cast<double>(world->platform().memory().BytesInUse(EfiBootServicesData));
    world.reset();
    state.ResumeTiming();
  }
  state.counters["per_call"] =  // seconds
      benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The two shares of a call, in nanoseconds: the platform's must stay flat as the calls grow;
  // the driver's grows by its design (the registry gains entries with every call).
  const double totalCalls = static_cast<double>(state.iterations()) * calls;
  state.counters["platform_ns_per_call"] = platformTotalNs / totalCalls;
  state.counters["driver_ns_per_call"] = driverTotalNs / totalCalls;
  state.counters["platform_entries_per_call"] = platformEntries / totalCalls;
  state.counters["platform_mem_grown"] = platformBytes;
  state.counters["bs_bytes_held"] = heldBytes;
}
BENCHMARK(BM_GetPciRomCalls)->ArgName("calls")->Arg(1)->Arg(25)->Arg(250)->Arg(2500)->Unit(benchmark::kMicrosecond);

// The platform's own share of an allocation: AllocatePool and FreePool with that many blocks
// live around them, the cost must not grow with them. Holes among the live blocks, as a long
// life leaves them: of mixed sizes (many fit the requests), or all too small for them.
void BM_PoolWithLiveBlocks(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  const bool smallHoles = state.range(1) != 0;
  sim::Platform platform{sim::DefaultBoard()};
  auto& memory = platform.memory();
  std::vector<VOID*> blocks(live, nullptr);
  for (std::size_t i = 0; i < live; ++i) {
    const UINTN size = smallHoles ? 24 : 16 + (i * 40503u) % 500;
    if (memory.AllocatePool(EfiBootServicesData, size, &blocks[i]) != EFI_SUCCESS) {
      state.SkipWithError("platform memory exhausted");
      return;
    }
  }
  for (std::size_t i = 0; i < live; i += smallHoles ? 2 : 3) {
    (void)memory.FreePool(blocks[i]);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    VOID* block = nullptr;
    benchmark::DoNotOptimize(memory.AllocatePool(EfiBootServicesData, 64 + (n++ * 97) % 700, &block));
    benchmark::DoNotOptimize(memory.FreePool(block));
  }
}
BENCHMARK(BM_PoolWithLiveBlocks)
    ->ArgNames({"live", "small_holes"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}})
    ->Unit(benchmark::kNanosecond);

// The driver's routines as each build ships them: the host image (gcc or clang for the host)
// and the PE32+ image (clang for UEFI), both loaded into a platform, beside the C library.
enum class Build { Host, Pe, Libc };

using CopyFn = VOID (*)(VOID*, const VOID*, UINTN);
using ZeroFn = VOID* (*)(VOID*, UINTN);
using PeCopyFn = VOID(EFIAPI*)(VOID*, const VOID*, UINTN);
using PeZeroFn = VOID*(EFIAPI*)(VOID*, UINTN);

struct HostRoutines {
  HostRoutines() {
    std::string error;
    image = sim::HostImage::Load(platform, PCISIM_DEFAULT_HOST_IMAGE, error);
    if (!image) throw std::runtime_error(error);
    copy = image->Symbol<VOID(VOID*, const VOID*, UINTN)>("CopyBytes");
    zero = image->Symbol<VOID*(VOID*, UINTN)>("ZeroBytes");
    if (copy == nullptr || zero == nullptr) throw std::runtime_error("the host image lacks CopyBytes or ZeroBytes");
  }
  sim::Platform platform{sim::DefaultBoard()};
  std::unique_ptr<sim::HostImage> image;
  CopyFn copy = nullptr;
  ZeroFn zero = nullptr;
};

HostRoutines& Host() {
  static HostRoutines routines;
  return routines;
}

#ifdef PCISIM_PE_IMAGE
// The loader offers the PE image's data symbols only, so its functions are found here from the
// linker map's public symbols ("0001:... Name RvaPlusBase Object") and its preferred base.
std::optional<std::uint64_t> MapFunctionRva(const std::string& mapPath, const std::string& name) {
  std::ifstream map(mapPath);
  std::string line;
  std::optional<std::uint64_t> preferredBase;
  while (std::getline(map, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "Preferred" && line.find("load address is") != std::string::npos) {
      preferredBase = std::stoull(line.substr(line.rfind(' ') + 1), nullptr, 16);
    } else if (preferredBase && first.rfind("0001:", 0) == 0 && second == name) {
      return std::stoull(third, nullptr, 16) - *preferredBase;
    }
  }
  return std::nullopt;
}

struct PeRoutines {
  PeRoutines() {
    std::string error;
    image = sim::PeImage::Load(platform, PCISIM_PE_IMAGE, error);
    if (!image) throw std::runtime_error(error);
    std::string map = std::string(PCISIM_PE_IMAGE);
    map.replace(map.rfind(".efi"), 4, ".map");
    auto copyRva = MapFunctionRva(map, "CopyBytes");
    auto zeroRva = MapFunctionRva(map, "ZeroBytes");
    if (!copyRva || !zeroRva || *copyRva >= image->Size() || *zeroRva >= image->Size()) {
      throw std::runtime_error("the linker map " + map + " does not place CopyBytes and ZeroBytes in the image");
    }
    copy = reinterpret_cast<PeCopyFn>(image->Base() + *copyRva);
    zero = reinterpret_cast<PeZeroFn>(image->Base() + *zeroRva);
    // A wrong address would time something else: the routine must clear exactly its range.
    for (std::size_t length : {7u, 2049u}) {
      std::vector<std::uint8_t> probe(length + 16, 0xEE);
      zero(probe.data() + 1, length);
      for (std::size_t i = 0; i < probe.size(); ++i) {
        if (probe[i] != (i >= 1 && i < 1 + length ? 0 : 0xEE)) {
          throw std::runtime_error("the PE image's ZeroBytes at the linker map's address does not zero its range");
        }
      }
    }
  }
  sim::Platform platform{sim::DefaultBoard()};
  std::unique_ptr<sim::PeImage> image;
  PeCopyFn copy = nullptr;
  PeZeroFn zero = nullptr;
};

PeRoutines& Pe() {
  static PeRoutines routines;
  return routines;
}
#endif

enum Layout { kForward, kOverlapDestAbove, kOverlapDestBelow };

// The C library's routines, behind pointers the compiler cannot see through.
std::atomic<void* (*)(void*, const void*, std::size_t)> gMemmove{std::memmove};
std::atomic<void* (*)(void*, int, std::size_t)> gMemset{std::memset};

// Each build's routine as the loops call it: a function pointer read once, so every figure is
// the routine behind the same indirect call.
template <Build kBuild>
auto CopyRoutine() {
  if constexpr (kBuild == Build::Host) {
    return Host().copy;
#ifdef PCISIM_PE_IMAGE
  } else if constexpr (kBuild == Build::Pe) {
    return Pe().copy;
#endif
  } else {
    return gMemmove.load();
  }
}

template <Build kBuild>
auto ZeroRoutine() {
  if constexpr (kBuild == Build::Host) {
    return Host().zero;
#ifdef PCISIM_PE_IMAGE
  } else if constexpr (kBuild == Build::Pe) {
    return Pe().zero;
#endif
  } else {
    return [memset = gMemset.load()](void* buffer, std::size_t length) { return memset(buffer, 0, length); };
  }
}

template <Build kBuild>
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
  const auto copy = CopyRoutine<kBuild>();
  for (auto _ : state) {
    copy(destination, source, length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

template <Build kBuild>
void BM_Zero(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(length + 8, 0x5A);
  std::uint8_t* start = buffer.data() + 1;  // no alignment asked
  const auto zero = ZeroRoutine<kBuild>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zero(start, length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void CopyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "layout"});
  for (std::int64_t layout : {kForward, kOverlapDestAbove, kOverlapDestBelow}) {
    for (std::int64_t bytes : {7, 64, 4096, 1 << 20}) b->Args({bytes, layout});
  }
}
void ZeroArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (std::int64_t bytes : {7, 64, 4096, 1 << 20}) b->Arg(bytes);
}

BENCHMARK(BM_Copy<Build::Host>)->Name("BM_CopyBytes_host")->Apply(CopyArgs);
#ifdef PCISIM_PE_IMAGE
BENCHMARK(BM_Copy<Build::Pe>)->Name("BM_CopyBytes_pe")->Apply(CopyArgs);
#endif
BENCHMARK(BM_Copy<Build::Libc>)->Name("BM_memmove")->Apply(CopyArgs);
BENCHMARK(BM_Zero<Build::Host>)->Name("BM_ZeroBytes_host")->Apply(ZeroArgs);
#ifdef PCISIM_PE_IMAGE
BENCHMARK(BM_Zero<Build::Pe>)->Name("BM_ZeroBytes_pe")->Apply(ZeroArgs);
#endif
BENCHMARK(BM_Zero<Build::Libc>)->Name("BM_memset")->Apply(ZeroArgs);

}  // namespace

BENCHMARK_MAIN();
