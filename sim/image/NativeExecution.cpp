#include "sim/image/NativeExecution.h"

#include <cpuid.h>
#include <fmt/format.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "sim/Platform.h"
#include "sim/image/NativeInstruction.h"

namespace sim {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::uint64_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;
constexpr std::uint64_t kPageFaultWrite = 0x2;  // error code bit: the access was a write
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP};
// The general registers in the CPU's numbering (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8..R15).
constexpr std::array<int, 16> kGreg = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

struct GuardFrame {
  sigjmp_buf jump;
  std::exception_ptr ending;
  GuardFrame* outer = nullptr;
};
thread_local GuardFrame* tGuard = nullptr;

struct Traps {
  std::vector<NativeRegion*> regions;
  std::array<struct sigaction, kSignals.size()> previous{};
  bool mmioReserved = false;
  NativeRegion* stepping = nullptr;  // the image whose instructions are being single-stepped
  unsigned stepsLeft = 0;
  bool lastWasTimerRead = false;
};
Traps gTraps;

void OnSignal(int signal, siginfo_t* info, void* raw);

std::size_t SignalIndex(int signal) {
  return static_cast<std::size_t>(std::find(kSignals.begin(), kSignals.end(), signal) - kSignals.begin());
}

void InstallHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], &action, &gTraps.previous[i]);
  }
}

void RemoveHandlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    // Someone who took the signal over after us keeps it.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnSignal) {
      sigaction(kSignals[i], &gTraps.previous[i], nullptr);
    }
  }
}

bool ReserveMmioPage(std::string& error) {
  void* wanted = reinterpret_cast<void*>(kFchMmioPage);
  // No access at all: every load from the page stops the CPU and the chipset answers it.
  void* got = mmap(wanted, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED) {
    error = fmt::format("cannot reserve the FCH MMIO page at 0x{:X}: {}", kFchMmioPage, std::strerror(errno));
    return false;
  }
  if (got != wanted) {
    munmap(got, kPage);
    error = fmt::format("cannot reserve the FCH MMIO page at 0x{:X}: the kernel placed it elsewhere", kFchMmioPage);
    return false;
  }
  gTraps.mmioReserved = true;
  return true;
}

// The signal is not ours: whoever had it before sees it (the SMRAM guard, a sanitizer), or
// the default action ends the process.
void Chain(int signal, siginfo_t* info, void* raw) {
  const struct sigaction& previous = gTraps.previous[SignalIndex(signal)];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, raw);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);  // delivered when the handler returns
}

NativeRegion* RegionAt(std::uint64_t address) {
  for (NativeRegion* region : gTraps.regions) {
    if (region->Contains(address)) {
      return region;
    }
  }
  return nullptr;
}

std::uint64_t Reg(const ucontext_t* context, int index) {
  return static_cast<std::uint64_t>(context->uc_mcontext.gregs[index]);
}
void SetReg(ucontext_t* context, int index, std::uint64_t value) {
  context->uc_mcontext.gregs[index] = static_cast<greg_t>(value);
}

struct CodeBytes {
  std::array<std::uint8_t, 15> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> Span() const { return {bytes.data(), size}; }
};

CodeBytes ReadCode(const NativeRegion& region, std::uint64_t rip) {
  CodeBytes code;
  while (code.size < code.bytes.size() && region.Contains(rip + code.size)) {
    code.bytes[code.size] = *reinterpret_cast<const std::uint8_t*>(rip + code.size);
    ++code.size;
  }
  return code;
}

std::string HexBytes(const CodeBytes& code, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < std::min(count, code.size); ++i) {
    text += fmt::format("{}{:02X}", i == 0 ? "" : " ", code.bytes[i]);
  }
  return text;
}

std::exception_ptr Fault(NativeRegion& region, const char* kind, std::uint64_t rip, const std::string& what) {
  std::string detail = fmt::format("{} +0x{:X}: {}", region.Name(), rip - region.Start(), what);
  region.platform().faults().Record(kind, detail);
  return std::make_exception_ptr(ImageFault(detail));
}

void StopStepping(ucontext_t* context) {
  gTraps.stepping = nullptr;
  gTraps.stepsLeft = 0;
  SetReg(context, REG_EFL, Reg(context, REG_EFL) & ~static_cast<std::uint64_t>(kTrapFlag));
}

void EmulateCpuid(NativeRegion& region, ucontext_t* context) {
  const auto eax = static_cast<std::uint32_t>(Reg(context, REG_RAX));
  const auto ebx = static_cast<std::uint32_t>(Reg(context, REG_RBX));
  const auto ecx = static_cast<std::uint32_t>(Reg(context, REG_RCX));
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(eax, ecx, a, b, c, d);
  // The processor's answer in EAX to EDX; SI only as a debugger on the probe leaf writes it.
  const UINT16 si = region.seam().CpuidDebuggerProbe(eax, ebx, ecx);
  SetReg(context, REG_RAX, a);
  SetReg(context, REG_RBX, b);
  SetReg(context, REG_RCX, c);
  SetReg(context, REG_RDX, d);
  if (si != 0) {
    SetReg(context, REG_RSI, (Reg(context, REG_RSI) & ~std::uint64_t{0xFFFF}) | si);
  }
}

// Before the instruction at RIP runs under single-step: a CPUID is emulated, not run.
void InspectStep(ucontext_t* context) {
  NativeRegion* region = gTraps.stepping;
  const std::uint64_t rip = Reg(context, REG_RIP);
  if (region == nullptr || !region->Contains(rip)) {
    StopStepping(context);
    return;
  }
  CodeBytes code = ReadCode(*region, rip);
  NativeInstruction instruction = DecodeNativeInstruction(code.Span());
  if (instruction.op != NativeOp::Cpuid) {
    return;
  }
  EmulateCpuid(*region, context);
  SetReg(context, REG_RIP, rip + instruction.length);
  gTraps.lastWasTimerRead = false;
  StopStepping(context);
}

// A single-step trap; false when the trap is not one (a breakpoint, say).
bool OnStep(const siginfo_t* info, ucontext_t* context) {
  if (info->si_code != TRAP_TRACE || (Reg(context, REG_EFL) & kTrapFlag) == 0) {
    return false;
  }
  if (gTraps.stepping == nullptr) {
    if (gTraps.regions.empty()) {
      return false;
    }
    // The window is closed but a POPF of the image put the flag back: stop there.
    StopStepping(context);
    return true;
  }
  if (--gTraps.stepsLeft == 0) {
    StopStepping(context);
    return true;
  }
  InspectStep(context);
  return true;
}

std::uint32_t WidthMask(std::uint8_t width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

void EmulatePortIn(NativeRegion& region, ucontext_t* context, const NativeInstruction& instruction,
                   std::uint16_t port) {
  const bool timer = port == Chipset::kPmTimerPort;
  if (timer && gTraps.lastWasTimerRead) {
    region.platform().chipset().AdvanceTime(kNativePollTicks);
  }
  const std::uint32_t value = region.seam().IoRead(port, instruction.width) & WidthMask(instruction.width);
  const std::uint64_t rax = Reg(context, REG_RAX);
  if (instruction.width == 4) {
    SetReg(context, REG_RAX, value);  // a 32-bit result clears the upper half
  } else {
    const std::uint64_t mask = WidthMask(instruction.width);
    SetReg(context, REG_RAX, (rax & ~mask) | value);
  }
  gTraps.lastWasTimerRead = timer;
}

// Emulates the faulting instruction and moves past it; returns what ends the boot instead,
// or nullptr. `chain` is set when the fault belongs to another handler.
std::exception_ptr OnImageFault(NativeRegion& region, int signal, const siginfo_t* info, ucontext_t* context,
                                bool& chain) {
  const std::uint64_t rip = Reg(context, REG_RIP);
  CodeBytes code = ReadCode(region, rip);
  NativeInstruction instruction = DecodeNativeInstruction(code.Span());
  const std::string bytes = HexBytes(code, instruction.length != 0 ? instruction.length : 4);
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);

  if (signal == SIGILL) {
    return Fault(region, "native-instruction", rip, "illegal instruction " + bytes);
  }
  if (signal == SIGFPE) {
    return Fault(region, "native-arithmetic", rip, "arithmetic fault at " + bytes);
  }
  if (signal == SIGTRAP) {
    return Fault(region, "native-instruction", rip, "breakpoint trap before " + bytes);
  }
  if (signal == SIGBUS) {
    return Fault(region, "native-access", rip, fmt::format("bus error at 0x{:X}", address));
  }

  if (info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR) {
    if (instruction.op == NativeOp::Load32 && address >= kFchMmioPage && address + 4 <= kFchMmioPage + kPage) {
      const std::uint32_t value = region.seam().MmioRead32(address);
      SetReg(context, kGreg[instruction.reg], value);
      SetReg(context, REG_RIP, rip + instruction.length);
      gTraps.lastWasTimerRead = false;
      return nullptr;
    }
    Platform& platform = region.platform();
    if (!platform.smm().InSmm() && platform.smm().OverlapsSmram(address, 1)) {
      chain = true;  // SMRAM from outside SMM: the SMRAM guard's verdict, as for the host image
      return nullptr;
    }
    const bool write = (Reg(context, REG_ERR) & kPageFaultWrite) != 0;
    return Fault(region, "native-access", rip,
                 fmt::format("{} 0x{:X} by {}", write ? "write to" : "read of", address, bytes));
  }

  // A general protection fault: the privileged instructions the platform emulates.
  switch (instruction.op) {
    case NativeOp::PortIn: {
      const auto port = static_cast<std::uint16_t>(instruction.portInDx ? Reg(context, REG_RDX) : instruction.port);
      EmulatePortIn(region, context, instruction, port);
      SetReg(context, REG_RIP, rip + instruction.length);
      break;
    }
    case NativeOp::PortOut: {
      const auto port = static_cast<std::uint16_t>(instruction.portInDx ? Reg(context, REG_RDX) : instruction.port);
      const auto value = static_cast<std::uint32_t>(Reg(context, REG_RAX)) & WidthMask(instruction.width);
      SetReg(context, REG_RIP, rip + instruction.length);
      gTraps.lastWasTimerRead = false;
      region.seam().IoWrite(port, instruction.width, value);
      // A debugger probe may follow a checkpoint write: watch the next instructions.
      gTraps.stepping = &region;
      gTraps.stepsLeft = kStepsAfterPortWrite;
      SetReg(context, REG_EFL, Reg(context, REG_EFL) | kTrapFlag);
      break;
    }
    case NativeOp::ReadMsr: {
      const std::uint64_t value = region.seam().ReadMsr(static_cast<std::uint32_t>(Reg(context, REG_RCX)));
      SetReg(context, REG_RAX, value & 0xFFFFFFFF);
      SetReg(context, REG_RDX, value >> 32);
      SetReg(context, REG_RIP, rip + instruction.length);
      gTraps.lastWasTimerRead = false;
      break;
    }
    default:
      return Fault(region, "native-instruction", rip, "privileged instruction not emulated: " + bytes);
  }
  if (gTraps.stepping != nullptr) {
    InspectStep(context);
  }
  return nullptr;
}

[[noreturn]] void EndBoot(std::exception_ptr ending) {
  gTraps.stepping = nullptr;
  gTraps.stepsLeft = 0;
  gTraps.lastWasTimerRead = false;
  GuardFrame* guard = tGuard;
  if (guard == nullptr) {
    static constexpr char kMessage[] =
        "pcisim: the PE image's code ended the boot outside any RunNativeGuarded; cannot go on\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  guard->ending = std::move(ending);
  siglongjmp(guard->jump, 1);
}

void OnSignal(int signal, siginfo_t* info, void* raw) {
  auto* context = static_cast<ucontext_t*>(raw);
  if (signal == SIGTRAP && OnStep(info, context)) {
    return;
  }
  NativeRegion* region = RegionAt(Reg(context, REG_RIP));
  if (region == nullptr) {
    Chain(signal, info, raw);
    return;
  }
  bool chain = false;
  std::exception_ptr ending;
  try {
    ending = OnImageFault(*region, signal, info, context, chain);
  } catch (...) {
    // The halt recogniser ends the boot from inside the emulated port write.
    ending = std::current_exception();
  }
  if (ending) {
    EndBoot(std::move(ending));
  }
  if (chain) {
    Chain(signal, info, raw);
  }
}

}  // namespace

bool NativeExecutionSupported(std::string* why) {
  if (kAddressSanitizer) {
    if (why != nullptr) {
      *why = fmt::format(
          "the PE image cannot run in an AddressSanitizer build: the FCH MMIO page at 0x{:X} lies in the "
          "sanitizer's shadow memory",
          kFchMmioPage);
    }
    return false;
  }
  return true;
}

void RunNativeGuarded(const std::function<void()>& body) {
  GuardFrame frame;
  frame.outer = tGuard;
  tGuard = &frame;
  if (sigsetjmp(frame.jump, 1) != 0) {
    GuardFrame* self = tGuard;  // the handler left tGuard as it was
    tGuard = self->outer;
    std::exception_ptr ending = std::move(self->ending);
    std::rethrow_exception(ending);
  }
  try {
    body();
  } catch (...) {
    tGuard = frame.outer;
    throw;
  }
  tGuard = frame.outer;
}

NativeRegion::NativeRegion(Token, Platform& platform, std::uint64_t start, std::uint64_t size, std::string name)
    : platform_(&platform), seam_(platform.chipset().Seam()), start_(start), size_(size), name_(std::move(name)) {}

std::unique_ptr<NativeRegion> NativeRegion::Register(Platform& platform, std::uint64_t start, std::uint64_t size,
                                                     std::string name, std::string& error) {
  if (!NativeExecutionSupported(&error)) {
    return nullptr;
  }
  if (gTraps.regions.empty()) {
    if (!ReserveMmioPage(error)) {
      return nullptr;
    }
    InstallHandlers();
  }
  auto region = std::make_unique<NativeRegion>(Token{}, platform, start, size, std::move(name));
  gTraps.regions.push_back(region.get());
  gTraps.lastWasTimerRead = false;
  return region;
}

NativeRegion::~NativeRegion() {
  std::erase(gTraps.regions, this);
  if (gTraps.stepping == this) {
    gTraps.stepping = nullptr;
  }
  if (!gTraps.regions.empty()) {
    return;
  }
  RemoveHandlers();
  if (gTraps.mmioReserved) {
    munmap(reinterpret_cast<void*>(kFchMmioPage), kPage);
    gTraps.mmioReserved = false;
  }
}

}  // namespace sim
