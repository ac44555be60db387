#include "sim/image/NativeExecution.h"

#include <cpuid.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "sim/ActivePlatform.h"
#include "sim/base/AddressSanitizer.h"
#include "sim/Platform.h"
#include "sim/image/NativeInstruction.h"
#include "sim/smm/SegvClaims.h"

// The trampoline, entered from the signal handler with RSP below the image's stack and RBX at
// the trap record's FPU area: it keeps the image's x87/SSE state across the emulation (host
// code uses the XMM registers) and traps at pcisim_native_resume, where the handler gives the
// image back its registers.
extern "C" void pcisim_native_trampoline();
extern "C" void pcisim_native_resume();
extern "C" void pcisim_native_emulate();
// Where the handler resumes a thread whose image call ends from a fault in code compiled for
// this process (a host image's, the platform's): the jump back to the guard is made from the
// thread's own stack, not the signal stack, so a sanitizer sees an ordinary unwinding jump.
extern "C" void pcisim_native_abandon();
extern "C" void pcisim_native_abandoned();
asm(R"(
  .pushsection .text
  .globl pcisim_native_abandon
  .type pcisim_native_abandon, @function
pcisim_native_abandon:
  andq $-16, %rsp
  call pcisim_native_abandoned@PLT
  ud2
  .size pcisim_native_abandon, . - pcisim_native_abandon
  .popsection
)");
asm(R"(
  .pushsection .text
  .globl pcisim_native_trampoline
  .type pcisim_native_trampoline, @function
pcisim_native_trampoline:
  fxsave64 (%rbx)
  andq $-16, %rsp
  call pcisim_native_emulate@PLT
  fxrstor64 (%rbx)
  .globl pcisim_native_resume
pcisim_native_resume:
  ud2
  .size pcisim_native_trampoline, . - pcisim_native_trampoline
  .popsection
)");

// Calls fn(object) on the images' stack (stackTop, 16-byte aligned) with the callee-saved
// registers cleared, so that no register the image starts with points into the platform's
// frames; back on the thread's stack after the return.
extern "C" void pcisim_call_on_image_stack(void* object, void (*fn)(void*), void* stackTop);
asm(R"(
  .pushsection .bss
  .balign 8
pcisim_platform_rsp:
  .zero 8
  .popsection
  .pushsection .text
  .globl pcisim_call_on_image_stack
  .type pcisim_call_on_image_stack, @function
pcisim_call_on_image_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, pcisim_platform_rsp(%rip)
  movq %rdx, %rsp
  xorl %ebp, %ebp
  xorl %ebx, %ebx
  xorl %r12d, %r12d
  xorl %r13d, %r13d
  xorl %r14d, %r14d
  xorl %r15d, %r15d
  call *%rsi
  movq pcisim_platform_rsp(%rip), %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size pcisim_call_on_image_stack, . - pcisim_call_on_image_stack
  .popsection
)");

namespace sim {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;
constexpr std::uint64_t kPageFaultWrite = 0x2;  // error code bit: the access was a write
// The general registers in the CPU's numbering (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8..R15).
constexpr std::array<int, 16> kGreg = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

constexpr int kWatchdogSignal = SIGVTALRM;
constexpr std::array<int, 6> kSignals = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP, kWatchdogSignal};
constexpr std::size_t kMaxRegions = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;
// The images' own stack, below a page without access: the image's frames and those of the
// platform code it calls live there, away from the frames of the platform that called it.
constexpr std::size_t kImageStackBytes = 2 * 1024 * 1024;
// Room the trampoline leaves below the image's stack pointer.
constexpr std::uint64_t kTrampolineGap = 512;
// What the abandoning stub leaves untouched below the faulting code's stack pointer (its red zone and more).
constexpr std::uint64_t kAbandonGap = 256;
constexpr greg_t kDirectionFlag = 0x400;
constexpr greg_t kAlignmentCheckFlag = 0x40000;
// Seconds of processor time the platform's own code may take to return into the image once the budget
// is spent, before the process gives up.
constexpr unsigned kWatchdogGraceRounds = 3;
// The watchdog ticks four times per second of the thread's processor time while image calls
// are made, instead of being armed and disarmed around each call (two system calls per call);
// a call is over its budget a quarter of a second late at most.
constexpr unsigned kWatchdogTicksPerSecond = 4;
constexpr long kWatchdogTickNanoseconds = 1'000'000'000L / kWatchdogTicksPerSecond;

struct CodeBytes {
  std::array<std::uint8_t, 15> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> Span() const { return {bytes.data(), size}; }
};

// Why an image call ended, as the handler or the trampoline left it for the guard.
enum class Ending : std::uint8_t {
  None,
  Instruction,  // SIGILL
  Arithmetic,   // SIGFPE
  Breakpoint,   // INT3
  Bus,          // SIGBUS
  Access,       // a load or store the platform does not answer
  SmramCode,    // a call into code in SMRAM (the SMM copy) from outside SMM
  Smram,        // a load or store of SMRAM from outside SMM
  NotEmulated,  // a privileged instruction other than IN, OUT, RDMSR
  NonCanonical,  // a memory access whose address no page can have
  LeftImage,    // an instruction fetch outside every image
  BadStack,     // the image's stack pointer is outside the thread's stack
  Platform,     // the platform's own code faulted while serving the image (a bad pointer it passed)
  TrapBudget,
  CpuBudget,
  Exception,    // thrown by the emulation (the halt recogniser's verdict)
};

struct EndRecord {
  Ending why = Ending::None;
  NativeRegion* region = nullptr;
  std::uint64_t rip = 0;
  std::uint64_t address = 0;
  bool write = false;
  CodeBytes code;
  std::size_t shown = 0;
  std::exception_ptr exception;  // Ending::Exception; set by the trampoline, never by the handler
};

// The image's state at a trap the trampoline emulates: its general registers (edited by the
// emulation) and, saved by the trampoline itself, its x87/SSE state.
struct TrapRecord {
  alignas(16) std::array<std::uint8_t, 512> fpu{};
  std::array<greg_t, NGREG> gregs{};
  NativeRegion* region = nullptr;
  NativeInstruction instruction;
  std::uint64_t address = 0;  // the MMIO load's address
};

struct Traps {
  std::array<NativeRegion*, kMaxRegions> regions{};
  std::size_t regionCount = 0;
  std::size_t emulatedCount = 0;  // PE images among the regions
  std::array<struct sigaction, kSignals.size()> previous{};
  bool mmioReserved = false;
  // The handler's stack: mapped once per process, kept for the next first region, above a page
  // without access so that a handler overflowing it faults instead of writing below it. Its
  // pages are touched only as signal frames reach them.
  std::uint8_t* altStack = nullptr;
  stack_t previousAltStack{};
  NativeRegion* stepping = nullptr;  // the image whose instructions are being single-stepped
  unsigned stepsLeft = 0;
  bool lastWasTimerRead = false;
  bool poisoned = false;  // the images' pages are not executable: a return into one ends its call
  bool ending = false;    // a call ended and the guards unwind; the fault is recorded
  bool abandoning = false;  // the thread was sent to the abandoning stub and has not reached a guard yet
  std::uint64_t trapsThisCall = 0;
  // Made by the first call that needs it and kept, disarmed, while no region is registered:
  // the next platform's calls reuse it instead of making a timer of their own.
  timer_t watchdog{};
  pid_t watchdogOwner = 0;   // the process that made the timer (a fork has none)
  pid_t watchdogThread = 0;  // the thread whose CPU time it counts and whom it signals
  // Read and written by the handler as well: an outermost call is between its entry and its
  // settling; the timer runs (the handler stops it at a tick that finds no call).
  volatile bool inCall = false;
  volatile bool watchdogTicking = false;
  std::uint64_t callSequence = 0;  // outermost calls entered
  std::uint64_t watchedCall = 0;   // the call the last tick found running
  unsigned ticksInCall = 0;        // ticks that found it; it has run at least one tick fewer
  unsigned graceLeft = 0;
  std::uint8_t* imageStack = nullptr;  // mapping: a guard page, then kImageStackBytes
  std::uint64_t stackLow = 0;
  std::uint64_t stackHigh = 0;
  std::exception_ptr thrown;  // by the body of a call run on the images' stack
};
Traps gTraps;
ImageCallBudget gBudget;
TrapRecord gTrap;
EndRecord gEnd;

// The double-fetch tracer's state, read and written by the handler: fixed arrays only.
struct TracedAccess {
  std::uint64_t address = 0;
  std::uint8_t width = 0;
  bool write = false;
};
struct ProtectedRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  int protection = 0;  // what the range had before the trace
};
struct Tracer {
  bool enabled = false;
  bool active = false;
  Platform* platform = nullptr;
  const char* what = nullptr;
  std::array<ProtectedRange, 256> ranges{};
  std::size_t rangeCount = 0;
  std::array<TracedAccess, 16384> log{};
  std::size_t logged = 0;
  bool overflowed = false;
  std::array<std::uint64_t, 4> open{};  // pages made accessible for one step
  std::size_t openCount = 0;
  OsMemoryTraceCounts counts;
};
Tracer gTracer;

void OnSignal(int signal, siginfo_t* info, void* raw);

std::size_t SignalIndex(int signal) {
  return static_cast<std::size_t>(std::find(kSignals.begin(), kSignals.end(), signal) - kSignals.begin());
}

std::span<NativeRegion* const> Regions() { return {gTraps.regions.data(), gTraps.regionCount}; }

bool MapAltStack(std::string& error) {
  if (gTraps.altStack != nullptr) {
    return true;
  }
  void* mapped = mmap(nullptr, kAltStackBytes + kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED ||
      mprotect(static_cast<std::uint8_t*>(mapped) + kPage, kAltStackBytes, PROT_READ | PROT_WRITE) != 0) {
    error = fmt::format("cannot map a stack for the signal handler: {}", std::strerror(errno));
    if (mapped != MAP_FAILED) munmap(mapped, kAltStackBytes + kPage);
    return false;
  }
  gTraps.altStack = static_cast<std::uint8_t*>(mapped) + kPage;
  return true;
}

void InstallHandlers() {
  stack_t stack{};
  stack.ss_sp = gTraps.altStack;
  stack.ss_size = kAltStackBytes;
  // A corrupted stack pointer of the image must not keep the handler from running.
  sigaltstack(&stack, &gTraps.previousAltStack);
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;  // a watchdog tick must not fail a system call
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, kWatchdogSignal);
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
  sigaltstack(&gTraps.previousAltStack, nullptr);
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
  for (NativeRegion* region : Regions()) {
    if (region->Contains(address)) {
      return region;
    }
  }
  return nullptr;
}

// Pages of every image made executable (or not): mprotect is a plain system call, safe in a
// signal handler on Linux.
// A host image's code pages keep their own protection; those of an SMM copy are left alone
// while SMRAM is closed, where they are inaccessible already.
void SetImagesExecutable(bool executable) {
  const int peProtection = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
  for (NativeRegion* region : Regions()) {
    int protection = peProtection;
    if (region->Host()) {
      const HostCode& code = region->HostCodeInfo();
      if (code.smmOnly && !region->platform().smm().smram().IsOpen()) {
        continue;
      }
      protection = executable ? code.protection : (code.protection & ~PROT_EXEC);
    }
    const std::uint64_t start = region->Start() & ~(kPage - 1);
    const std::uint64_t end = (region->Start() + region->Size() + kPage - 1) & ~(kPage - 1);
    (void)mprotect(reinterpret_cast<void*>(start), end - start, protection);
  }
  gTraps.poisoned = !executable;
}

std::uint64_t Reg(const ucontext_t* context, int index) {
  return static_cast<std::uint64_t>(context->uc_mcontext.gregs[index]);
}
void SetReg(ucontext_t* context, int index, std::uint64_t value) {
  context->uc_mcontext.gregs[index] = static_cast<greg_t>(value);
}
std::uint64_t SavedReg(int index) { return static_cast<std::uint64_t>(gTrap.gregs[static_cast<std::size_t>(index)]); }
void SetSavedReg(int index, std::uint64_t value) { gTrap.gregs[static_cast<std::size_t>(index)] = static_cast<greg_t>(value); }

CodeBytes ReadCode(const NativeRegion& region, std::uint64_t rip) {
  CodeBytes code;
  while (code.size < code.bytes.size() && region.Contains(rip + code.size)) {
    code.bytes[code.size] = *reinterpret_cast<const std::uint8_t*>(rip + code.size);
    ++code.size;
  }
  return code;
}

void ResetStepping() {
  gTraps.stepping = nullptr;
  gTraps.stepsLeft = 0;
}

void NoteEnd(Ending why, NativeRegion* region, std::uint64_t rip, std::uint64_t address, const CodeBytes& code,
             std::size_t shown, bool write) {
  if (gEnd.why == Ending::None && !gTraps.ending) {
    gEnd.why = why;
    gEnd.region = region;
    gEnd.rip = rip;
    gEnd.address = address;
    gEnd.code = code;
    gEnd.shown = shown;
    gEnd.write = write;
  }
  ResetStepping();
  gTraps.lastWasTimerRead = false;
}

// Leaves what ended the call for the guard (the first cause wins) and jumps back to it.
[[noreturn]] void End(Ending why, NativeRegion* region, std::uint64_t rip, std::uint64_t address = 0,
                      const CodeBytes& code = {}, std::size_t shown = 0, bool write = false) {
  NoteEnd(why, region, rip, address, code, shown, write);
  image_call::JumpToInnermostGuard();
}

// The same from the signal handler. Code compiled for this process (a host image's, the
// platform's) runs on a stack it keeps sound: the handler returns into the abandoning stub
// on that stack, which jumps to the guard. A PE image's stack pointer is not to be trusted,
// and the jump is made from the handler.
void EndFromHandler(ucontext_t* context, Ending why, NativeRegion* region, std::uint64_t rip,
                    std::uint64_t address = 0, const CodeBytes& code = {}, std::size_t shown = 0,
                    bool write = false) {
  const bool ownCode = region != nullptr ? region->Host() : gTraps.emulatedCount == 0;
  if (!ownCode || gTraps.abandoning) {
    End(why, region, rip, address, code, shown, write);
  }
  NoteEnd(why, region, rip, address, code, shown, write);
  gTraps.abandoning = true;
  SetReg(context, REG_RSP, (Reg(context, REG_RSP) - kAbandonGap) & ~std::uint64_t{15});
  SetReg(context, REG_RIP, reinterpret_cast<std::uint64_t>(&pcisim_native_abandon));
  SetReg(context, REG_EFL, Reg(context, REG_EFL) & ~static_cast<std::uint64_t>(kTrapFlag | kDirectionFlag |
                                                                             kAlignmentCheckFlag));
}

// Resumes the thread in the trampoline, which emulates `instruction` outside the handler.
void Redirect(ucontext_t* context, NativeRegion& region, const NativeInstruction& instruction,
              std::uint64_t address) {
  const std::uint64_t rsp = Reg(context, REG_RSP);
  if (rsp > gTraps.stackHigh || rsp < gTraps.stackLow + kAltStackBytes) {
    End(Ending::BadStack, &region, Reg(context, REG_RIP), rsp);
  }
  std::copy(std::begin(context->uc_mcontext.gregs), std::end(context->uc_mcontext.gregs), gTrap.gregs.begin());
  gTrap.region = &region;
  gTrap.instruction = instruction;
  gTrap.address = address;
  SetReg(context, REG_RSP, (rsp - kTrampolineGap) & ~std::uint64_t{15});
  SetReg(context, REG_RIP, reinterpret_cast<std::uint64_t>(&pcisim_native_trampoline));
  SetReg(context, REG_RBX, reinterpret_cast<std::uint64_t>(gTrap.fpu.data()));
  SetReg(context, REG_EFL, Reg(context, REG_EFL) & ~static_cast<std::uint64_t>(kTrapFlag | kDirectionFlag |
                                                                             kAlignmentCheckFlag));
}

// The trampoline trapped at its end: the image goes on with the registers the emulation left.
void Resume(ucontext_t* context) {
  for (int index : kGreg) {
    SetReg(context, index, SavedReg(index));
  }
  SetReg(context, REG_RIP, SavedReg(REG_RIP));
  SetReg(context, REG_EFL, SavedReg(REG_EFL));
}

// A single-step trap; false when the trap is not one (a breakpoint, say).
bool OnStep(const siginfo_t* info, ucontext_t* context) {
  if (info->si_code != TRAP_TRACE || (Reg(context, REG_EFL) & kTrapFlag) == 0) {
    return false;
  }
  auto stop = [&] {
    ResetStepping();
    SetReg(context, REG_EFL, Reg(context, REG_EFL) & ~static_cast<std::uint64_t>(kTrapFlag));
  };
  NativeRegion* region = gTraps.stepping;
  if (region == nullptr) {
    if (gTraps.regionCount == 0) {
      return false;
    }
    stop();  // the window is closed but a POPF of the image put the flag back
    return true;
  }
  const std::uint64_t rip = Reg(context, REG_RIP);
  if (--gTraps.stepsLeft == 0 || !region->Contains(rip)) {
    stop();
    return true;
  }
  // Before the instruction at RIP runs: a CPUID is emulated, not run.
  CodeBytes code = ReadCode(*region, rip);
  NativeInstruction instruction = DecodeNativeInstruction(code.Span());
  if (instruction.op == NativeOp::Cpuid) {
    Redirect(context, *region, instruction, 0);
  }
  return true;
}

void StopWatchdogFromHandler() {
  itimerspec none{};
  (void)timer_settime(gTraps.watchdog, 0, &none, nullptr);
  gTraps.watchdogTicking = false;
}

void OnWatchdog(ucontext_t* context) {
  if (!gTraps.inCall) {
    StopWatchdogFromHandler();  // idle: the next outermost call starts it again
    return;
  }
  if (!image_call::Active() || gTraps.ending || gTraps.abandoning) {
    return;  // the call is being entered or settled, or has already ended
  }
  if (gTraps.watchedCall != gTraps.callSequence) {
    // A call that began since the last tick has run for at most one tick's time.
    gTraps.watchedCall = gTraps.callSequence;
    gTraps.ticksInCall = 1;
    return;
  }
  if (++gTraps.ticksInCall <= gBudget.cpuSeconds * kWatchdogTicksPerSecond) {
    return;
  }
  const std::uint64_t rip = Reg(context, REG_RIP);
  NativeRegion* region = RegionAt(rip);
  if (gEnd.why == Ending::None) {
    gEnd.why = Ending::CpuBudget;
    gEnd.region = region;
    gEnd.rip = rip;
  }
  if (region != nullptr) {
    EndFromHandler(context, Ending::CpuBudget, region, rip);
    return;
  }
  // The platform's code runs for the image: the image's call ends when it returns into it.
  // Each further tick uses up a quarter of a round of grace.
  SetImagesExecutable(false);
  if (gTraps.graceLeft == 0) {
    static constexpr char kMessage[] =
        "pcisim: an image call exceeded its budget and the platform's code it called does not return; cannot go on\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(3);
  }
  --gTraps.graceLeft;
}

void OnImageFault(NativeRegion& region, int signal, siginfo_t* info, ucontext_t* context) {
  const std::uint64_t rip = Reg(context, REG_RIP);
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  const bool fetch = signal == SIGSEGV && address == rip;
  // The SMM copy's code called from outside SMM: its bytes are SMRAM's, not to be read here.
  Smm& smm = region.platform().smm();
  if (fetch && !smm.InSmm() && smm.OverlapsSmram(rip, 1)) {
    EndFromHandler(context, Ending::SmramCode, &region, rip, rip);
    return;
  }
  if (region.Host() && region.HostCodeInfo().smmOnly && !smm.smram().IsOpen()) {
    // The host SMM copy's pages are shut like SMRAM: nothing of its code can be read here.
    EndFromHandler(context, fetch ? Ending::SmramCode : Ending::Access, &region, rip, address);
    return;
  }
  CodeBytes code = ReadCode(region, rip);
  NativeInstruction instruction = DecodeNativeInstruction(code.Span());
  const std::size_t shown = instruction.length != 0 ? instruction.length : 4;

  switch (signal) {
    case SIGILL:
      EndFromHandler(context, Ending::Instruction, &region, rip, address, code, shown);
      return;
    case SIGFPE:
      EndFromHandler(context, Ending::Arithmetic, &region, rip, address, code, shown);
      return;
    case SIGTRAP:
      EndFromHandler(context, Ending::Breakpoint, &region, rip, address, code, shown);
      return;
    case SIGBUS:
      EndFromHandler(context, Ending::Bus, &region, rip, address, code, shown);
      return;
    default:
      break;
  }
  if (info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR) {
    if (region.Emulated() && instruction.op == NativeOp::Load32 && address >= kFchMmioPage &&
        address + 4 <= kFchMmioPage + kPage) {
      Redirect(context, region, instruction, address);
      return;
    }
    // SMRAM from outside SMM ends the image's call like any other bad access: the boot goes on
    // to its report instead of dying by the SMRAM guard's verdict.
    const bool smram = !smm.InSmm() && smm.OverlapsSmram(address, 1);
    const bool write = (Reg(context, REG_ERR) & kPageFaultWrite) != 0;
    EndFromHandler(context, smram ? Ending::Smram : Ending::Access, &region, rip, address, code, shown, write);
    return;
  }
  // A general protection fault: the privileged instructions the platform emulates (a host
  // image's code has none; there it is an address no page can have).
  switch (region.Emulated() ? instruction.op : NativeOp::Unknown) {
    case NativeOp::PortIn:
    case NativeOp::PortOut:
    case NativeOp::ReadMsr:
      Redirect(context, region, instruction, 0);
      return;
    default:
      // The kernel gives no address for this fault; an instruction with a memory operand that
      // is not privileged faults so only on an address outside the canonical range.
      EndFromHandler(context, MemoryOperandWidth(code.Span()) != 0 ? Ending::NonCanonical : Ending::NotEmulated,
                     &region, rip, address, code, shown);
  }
}

const ProtectedRange* TracedRangeAt(std::uint64_t address) {
  for (std::size_t i = 0; i < gTracer.rangeCount; ++i) {
    const ProtectedRange& range = gTracer.ranges[i];
    if (address >= range.begin && address < range.end) {
      return range.protection != PROT_NONE ? &range : nullptr;  // shut before: another guard's
    }
  }
  return nullptr;
}

void OpenForStep(std::uint64_t address) {
  const ProtectedRange* range = TracedRangeAt(address);
  const std::uint64_t page = address & ~(kPage - 1);
  if (range == nullptr || gTracer.openCount == gTracer.open.size()) {
    return;
  }
  (void)mprotect(reinterpret_cast<void*>(page), kPage, range->protection);
  gTracer.open[gTracer.openCount++] = page;
}

// An access to traced memory: logged when the image's code made it, then run once.
bool OnTracedAccess(const siginfo_t* info, ucontext_t* context) {
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  if (!gTracer.active || TracedRangeAt(address) == nullptr || gTracer.openCount == gTracer.open.size()) {
    return false;
  }
  const std::uint64_t rip = Reg(context, REG_RIP);
  std::uint8_t width = 1;
  if (NativeRegion* region = RegionAt(rip)) {
    CodeBytes code = ReadCode(*region, rip);
    width = std::max<std::uint8_t>(MemoryOperandWidth(code.Span()), 1);
    if (gTracer.logged < gTracer.log.size()) {
      gTracer.log[gTracer.logged++] = {address, width, (Reg(context, REG_ERR) & kPageFaultWrite) != 0};
    } else {
      gTracer.overflowed = true;
    }
  }
  OpenForStep(address);
  if (((address + width - 1) & ~(kPage - 1)) != (address & ~(kPage - 1))) {
    OpenForStep(address + width - 1);
  }
  SetReg(context, REG_EFL, Reg(context, REG_EFL) | kTrapFlag);
  return true;
}

// The step after a traced access: its pages are shut again. True when the trap was that.
bool OnTracedStep(ucontext_t* context) {
  if (gTracer.openCount == 0) {
    return false;
  }
  for (std::size_t i = 0; i < gTracer.openCount; ++i) {
    (void)mprotect(reinterpret_cast<void*>(gTracer.open[i]), kPage, PROT_NONE);
  }
  gTracer.openCount = 0;
  if (gTraps.stepping == nullptr) {
    SetReg(context, REG_EFL, Reg(context, REG_EFL) & ~static_cast<std::uint64_t>(kTrapFlag));
  }
  return true;
}

void OnSignal(int signal, siginfo_t* info, void* raw) {
  auto* context = static_cast<ucontext_t*>(raw);
  const std::uint64_t rip = Reg(context, REG_RIP);
  if (signal == kWatchdogSignal) {
    OnWatchdog(context);
    return;
  }
  if (signal == SIGILL && rip == reinterpret_cast<std::uint64_t>(&pcisim_native_resume)) {
    Resume(context);
    return;
  }
  if (signal == SIGTRAP && info->si_code == TRAP_TRACE && OnTracedStep(context)) {
    if (gTraps.stepping != nullptr) {
      (void)OnStep(info, context);
    }
    return;
  }
  if (signal == SIGTRAP && OnStep(info, context)) {
    return;
  }
  if (signal == SIGSEGV && OnTracedAccess(info, context)) {
    return;
  }
  // The platform's own guards of memory it shut (SegvClaims.h) see their faults first,
  // whoever's code touched that memory.
  if (signal == SIGSEGV && ClaimSegv(info, context)) {
    return;
  }
  const bool fetch = signal == SIGSEGV && reinterpret_cast<std::uint64_t>(info->si_addr) == rip;
  NativeRegion* region = RegionAt(rip);
  if (region == nullptr) {
    // The image jumped or returned to an address that is no code: the platform's own code
    // does not, so the fault ends the image's call.
    if (fetch && image_call::Active()) {
      EndFromHandler(context, Ending::LeftImage, nullptr, rip, rip);
      return;
    }
    // The platform's own code faulted during an image call, on an address the image handed
    // it: the last resort, which abandons the platform frames between the image and the
    // fault (their objects are not destroyed), is better than losing the boot's report.
    // An SMRAM address the image passed from outside SMM counts the same.
    const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
    if ((signal == SIGSEGV || signal == SIGBUS) && image_call::Active()) {
      EndFromHandler(context, Ending::Platform, nullptr, rip, address);
      return;
    }
    Chain(signal, info, raw);
    return;
  }
  // A host image's function called by the platform or a test directly, outside any guard:
  // its fault is the process's, as for any host code.
  if (region->Host() && !image_call::Active()) {
    Chain(signal, info, raw);
    return;
  }
  if (fetch && gTraps.poisoned) {
    EndFromHandler(context, Ending::None, region, rip);  // the call of an image whose call ended: it ends too
    return;
  }
  OnImageFault(*region, signal, info, context);
}

// Outside the handler, on the image's stack.

std::uint32_t WidthMask(std::uint8_t width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

void StopSteppingSaved() {
  ResetStepping();
  SetSavedReg(REG_EFL, SavedReg(REG_EFL) & ~static_cast<std::uint64_t>(kTrapFlag));
}

void EmulateCpuid(NativeRegion& region) {
  const auto eax = static_cast<std::uint32_t>(SavedReg(REG_RAX));
  const auto ebx = static_cast<std::uint32_t>(SavedReg(REG_RBX));
  const auto ecx = static_cast<std::uint32_t>(SavedReg(REG_RCX));
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(eax, ecx, a, b, c, d);
  // The processor's answer in EAX to EDX; SI only as a debugger on the probe leaf writes it.
  const UINT16 si = region.seam().CpuidDebuggerProbe(eax, ebx, ecx);
  SetSavedReg(REG_RAX, a);
  SetSavedReg(REG_RBX, b);
  SetSavedReg(REG_RCX, c);
  SetSavedReg(REG_RDX, d);
  if (si != 0) {
    SetSavedReg(REG_RSI, (SavedReg(REG_RSI) & ~std::uint64_t{0xFFFF}) | si);
  }
  SetSavedReg(REG_RIP, SavedReg(REG_RIP) + 2);
  gTraps.lastWasTimerRead = false;
  StopSteppingSaved();
}

void EmulatePortIn(NativeRegion& region, const NativeInstruction& instruction, std::uint16_t port) {
  const bool timer = port == Chipset::kPmTimerPort;
  if (timer && gTraps.lastWasTimerRead) {
    region.platform().chipset().AdvanceTime(kNativePollTicks);
  }
  const std::uint32_t value = region.seam().IoRead(port, instruction.width) & WidthMask(instruction.width);
  if (instruction.width == 4) {
    SetSavedReg(REG_RAX, value);  // a 32-bit result clears the upper half
  } else {
    const std::uint64_t mask = WidthMask(instruction.width);
    SetSavedReg(REG_RAX, (SavedReg(REG_RAX) & ~mask) | value);
  }
  gTraps.lastWasTimerRead = timer;
}

// Emulates the trapped instruction on the saved registers; true when the call ends instead.
bool EmulateTrap() noexcept {
  NativeRegion& region = *gTrap.region;
  const NativeInstruction instruction = gTrap.instruction;
  const std::uint64_t rip = SavedReg(REG_RIP);
  if (++gTraps.trapsThisCall > gBudget.traps) {
    if (gEnd.why == Ending::None) {
      gEnd.why = Ending::TrapBudget;
      gEnd.region = &region;
      gEnd.rip = rip;
    }
    return true;
  }
  try {
    const auto port = static_cast<std::uint16_t>(instruction.portInDx ? SavedReg(REG_RDX) : instruction.port);
    switch (instruction.op) {
      case NativeOp::PortIn:
        EmulatePortIn(region, instruction, port);
        SetSavedReg(REG_RIP, rip + instruction.length);
        break;
      case NativeOp::PortOut: {
        const auto value = static_cast<std::uint32_t>(SavedReg(REG_RAX)) & WidthMask(instruction.width);
        SetSavedReg(REG_RIP, rip + instruction.length);
        gTraps.lastWasTimerRead = false;
        region.seam().IoWrite(port, instruction.width, value);
        // A debugger probe may follow a checkpoint write: watch the next instructions.
        gTraps.stepping = &region;
        gTraps.stepsLeft = kStepsAfterPortWrite;
        SetSavedReg(REG_EFL, SavedReg(REG_EFL) | kTrapFlag);
        CodeBytes next = ReadCode(region, rip + instruction.length);
        if (DecodeNativeInstruction(next.Span()).op == NativeOp::Cpuid) {
          EmulateCpuid(region);
        }
        break;
      }
      case NativeOp::ReadMsr: {
        const std::uint64_t value = region.seam().ReadMsr(static_cast<std::uint32_t>(SavedReg(REG_RCX)));
        SetSavedReg(REG_RAX, value & 0xFFFFFFFF);
        SetSavedReg(REG_RDX, value >> 32);
        SetSavedReg(REG_RIP, rip + instruction.length);
        gTraps.lastWasTimerRead = false;
        break;
      }
      case NativeOp::Load32:
        SetSavedReg(kGreg[instruction.reg], region.seam().MmioRead32(gTrap.address));
        SetSavedReg(REG_RIP, rip + instruction.length);
        gTraps.lastWasTimerRead = false;
        break;
      case NativeOp::Cpuid:
        EmulateCpuid(region);
        break;
      case NativeOp::Unknown:
        break;
    }
  } catch (...) {
    // The halt recogniser ends the boot from inside the emulated port write.
    if (gEnd.why == Ending::None) {
      gEnd.why = Ending::Exception;
      gEnd.exception = std::current_exception();
    }
    return true;
  }
  return false;
}

std::string HexBytes(const CodeBytes& code, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < std::min(count, code.size); ++i) {
    text += fmt::format("{}{:02X}", i == 0 ? "" : " ", code.bytes[i]);
  }
  return text;
}

std::string ImageNames() {
  std::string names;
  for (NativeRegion* region : Regions()) {
    names += (names.empty() ? "" : ", ") + region->Name();
  }
  return names;
}

// The kind and detail of the fault that ended a call.
std::pair<const char*, std::string> Describe(const EndRecord& end) {
  const std::string bytes = HexBytes(end.code, end.shown);
  switch (end.why) {
    case Ending::Instruction:
      return {"native-instruction", "illegal instruction " + bytes};
    case Ending::Arithmetic:
      return {"native-arithmetic", "arithmetic fault at " + bytes};
    case Ending::Breakpoint:
      return {"native-instruction", "breakpoint trap before " + bytes};
    case Ending::Bus:
      return {"native-access", fmt::format("bus error at 0x{:X}", end.address)};
    case Ending::Access:
      return {"native-access", fmt::format("{} 0x{:X} by {}", end.write ? "write to" : "read of", end.address, bytes)};
    case Ending::Smram:
      return {"native-access", fmt::format("{} 0x{:X} in SMRAM from outside SMM by {}", end.write ? "write to" : "read of",
                                           end.address, bytes)};
    case Ending::SmramCode:
      return {"native-access", fmt::format("call of 0x{:X}, SMM code in SMRAM, from outside SMM", end.address)};
    case Ending::NonCanonical:
      return {"native-access", "access through a non-canonical address by " + bytes};
    case Ending::NotEmulated:
      return {"native-instruction", "privileged instruction not emulated: " + bytes};
    case Ending::LeftImage:
      return {"native-access", fmt::format("execution left the image ({}) for 0x{:X}, which is no image's code "
                                           "(a jump or return to a bad address)",
                                           ImageNames(), end.rip)};
    case Ending::Platform:
      return {"native-access",
              fmt::format("the platform's code at 0x{:X} faulted on 0x{:X} while serving the image ({}): an "
                          "address the image passed is bad",
                          end.rip, end.address, ImageNames())};
    case Ending::BadStack:
      return {"native-access", fmt::format("stack pointer 0x{:X} is outside the thread's stack", end.address)};
    case Ending::TrapBudget:
      return {"hang", fmt::format("the image call did not return within {} trapped accesses", gBudget.traps)};
    case Ending::CpuBudget:
      return {"hang", fmt::format("the image call did not return within {} s of processor time",
                                  gBudget.cpuSeconds)};
    case Ending::None:
    case Ending::Exception:
      break;
  }
  return {"native-instruction", "the image's call ended without a recorded cause"};
}

// The guard's hooks, outside the handler.

void ForgetWatchdogInChild() {
  gTraps.watchdogOwner = 0;  // timers are not inherited
  gTraps.watchdogTicking = false;
}

void StartWatchdog() {
  const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
  if (gTraps.watchdogOwner != getpid() || gTraps.watchdogThread != thread) {
    static bool forkHandled = false;
    if (!forkHandled) {
      forkHandled = pthread_atfork(nullptr, nullptr, ForgetWatchdogInChild) == 0;
    }
    if (gTraps.watchdogOwner == getpid()) {
      timer_delete(gTraps.watchdog);  // another thread's: it counts and signals that one
      gTraps.watchdogOwner = 0;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kWatchdogSignal;
    event._sigev_un._tid = thread;
    if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &gTraps.watchdog) != 0) {
      return;  // no watchdog: the trap budget still holds
    }
    gTraps.watchdogOwner = getpid();
    gTraps.watchdogThread = thread;
  }
  itimerspec value{};
  value.it_value.tv_nsec = kWatchdogTickNanoseconds;
  value.it_interval.tv_nsec = kWatchdogTickNanoseconds;
  gTraps.watchdogTicking = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  (void)timer_settime(gTraps.watchdog, 0, &value, nullptr);
}

void OnCallEntered() {
  gTraps.trapsThisCall = 0;
  gTraps.graceLeft = kWatchdogGraceRounds * kWatchdogTicksPerSecond;
  gEnd = {};
  ++gTraps.callSequence;
  // Marked in a call before the timer is looked at: a tick in between keeps it running.
  gTraps.inCall = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!gTraps.watchdogTicking) {
    StartWatchdog();
  }
}

void OnCallSettled() {
  gTraps.inCall = false;
  if (gTraps.poisoned) {
    SetImagesExecutable(true);
  }
  gTraps.ending = false;
  gTraps.abandoning = false;
  gEnd = {};
  ResetStepping();
  gTraps.lastWasTimerRead = false;
}

// The tracer, outside the handler.

bool BeginTrace(Platform& platform, const char* what) {
  if (gTracer.active) {
    return false;
  }
  const PhysicalMemory& ram = platform.ram();
  gTracer.rangeCount = 0;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr && gTracer.rangeCount < gTracer.ranges.size()) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &low, &high, perms) != 3) continue;
    const std::uint64_t from = std::max<std::uint64_t>(low, ram.Base());
    const std::uint64_t to = std::min<std::uint64_t>(high, ram.End());
    if (from >= to) continue;
    const int protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                           (perms[2] == 'x' ? PROT_EXEC : 0);
    // The images' own pages (a PE image's in platform RAM) are code, not the OS's data.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = {{from, to}};
    for (NativeRegion* region : Regions()) {
      const std::uint64_t cutLow = region->Start() & ~(kPage - 1);
      const std::uint64_t cutHigh = (region->Start() + region->Size() + kPage - 1) & ~(kPage - 1);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
      for (auto [low2, high2] : pieces) {
        if (cutHigh <= low2 || cutLow >= high2) {
          kept.push_back({low2, high2});
          continue;
        }
        if (low2 < cutLow) kept.push_back({low2, cutLow});
        if (cutHigh < high2) kept.push_back({cutHigh, high2});
      }
      pieces = std::move(kept);
    }
    for (auto [low2, high2] : pieces) {
      if (gTracer.rangeCount < gTracer.ranges.size()) {
        gTracer.ranges[gTracer.rangeCount++] = {low2, high2, protection};
      }
    }
  }
  std::fclose(maps);
  gTracer.platform = &platform;
  gTracer.what = what;
  gTracer.logged = 0;
  gTracer.overflowed = false;
  gTracer.openCount = 0;
  gTracer.active = true;
  for (std::size_t i = 0; i < gTracer.rangeCount; ++i) {
    const ProtectedRange& range = gTracer.ranges[i];
    if (range.protection != PROT_NONE) {
      (void)mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin, PROT_NONE);
    }
  }
  return true;
}

// Which bytes were read twice: the earlier read they belong to and the first such byte.
void RecordDoubleFetches() {
  struct Read {
    std::uint64_t address;
    std::uint64_t length;
  };
  std::vector<Read> reads;
  std::vector<std::uint64_t> written;  // bytes the image's code wrote, unsorted
  std::vector<std::uint64_t> reported;
  auto wasWritten = [&](std::uint64_t byte) { return std::find(written.begin(), written.end(), byte) != written.end(); };
  for (std::size_t i = 0; i < gTracer.logged; ++i) {
    const TracedAccess& access = gTracer.log[i];
    if (access.write) {
      for (std::uint64_t b = access.address; b < access.address + access.width; ++b) written.push_back(b);
      continue;
    }
    for (const Read& earlier : reads) {
      std::uint64_t twice = 0;
      bool found = false;
      for (std::uint64_t b = std::max(earlier.address, access.address);
           b < std::min(earlier.address + earlier.length, access.address + access.width); ++b) {
        if (!wasWritten(b)) {
          twice = b;
          found = true;
          break;
        }
      }
      if (found) {
        if (std::find(reported.begin(), reported.end(), twice) == reported.end()) {
          reported.push_back(twice);
          gTracer.platform->faults().Record(
              "double-fetch", fmt::format("{} read 0x{:X} (offset 0x{:X} of the {} bytes it read at 0x{:X}) a second "
                                          "time in one call; a second processor may have changed it in between",
                                          gTracer.what, twice, twice - earlier.address, earlier.length,
                                          earlier.address));
        }
        break;
      }
    }
    reads.push_back({access.address, access.width});
  }
  if (gTracer.overflowed) {
    gTracer.platform->faults().Record(
        "double-fetch", fmt::format("{} made more than {} accesses to platform RAM in one call; the later ones "
                                    "were not traced",
                                    gTracer.what, gTracer.log.size()));
  }
}

void EndTrace() {
  if (!gTracer.active) {
    return;
  }
  gTracer.active = false;
  for (std::size_t i = 0; i < gTracer.rangeCount; ++i) {
    const ProtectedRange& range = gTracer.ranges[i];
    if (range.protection != PROT_NONE) {
      (void)mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin, range.protection);
    }
  }
  gTracer.openCount = 0;
  ++gTracer.counts.calls;
  gTracer.counts.accesses += gTracer.logged;
  RecordDoubleFetches();
  gTracer.logged = 0;
}

bool OnTraceBegins(const char* what) {
  if (!gTracer.enabled) {
    return false;
  }
  Platform* platform = ActivePlatformScope::Find(&ActiveParts::platform);
  return platform != nullptr && BeginTrace(*platform, what);
}

// The body runs on the images' stack; what it throws (through a host image) comes back out.
// Without a PE image every frame is of code compiled for this process, and the body runs on
// the thread's own stack, which a sanitizer knows.
void RunOnImageStack(image_call::Body body) {
  if (gTraps.emulatedCount == 0) {
    body();
    return;
  }
  struct Call {
    image_call::Body body;
    static void Run(void* raw) {
      try {
        static_cast<Call*>(raw)->body();
      } catch (...) {
        gTraps.thrown = std::current_exception();
      }
    }
  } call{body};
  pcisim_call_on_image_stack(&call, &Call::Run, reinterpret_cast<void*>(gTraps.stackHigh));
  if (gTraps.thrown) {
    std::exception_ptr thrown = std::move(gTraps.thrown);
    gTraps.thrown = nullptr;
    std::rethrow_exception(thrown);
  }
}

std::exception_ptr OnCallEnded() {
  // The guards save no signal mask (a system call per guard); a jump from the handler left
  // our signals blocked.
  sigset_t ours;
  sigemptyset(&ours);
  for (int signal : kSignals) {
    sigaddset(&ours, signal);
  }
  (void)pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
  if (gTraps.ending) {
    return nullptr;  // an outer call unwinding after the one that ended
  }
  gTraps.ending = true;
  gTraps.abandoning = false;
  // Outer calls of the images end when the platform returns into them.
  SetImagesExecutable(false);
  EndRecord end = std::move(gEnd);
  gEnd = {};
  if (end.why == Ending::Exception) {
    return end.exception;
  }
  auto [kind, what] = Describe(end);
  std::string detail = end.region != nullptr && end.region->Contains(end.rip)
                           ? fmt::format("{} +0x{:X}: {}", end.region->Name(), end.rip - end.region->Origin(), what)
                           : what;
  Platform* platform = end.region != nullptr ? &end.region->platform()
                                             : ActivePlatformScope::Find(&ActiveParts::platform);
  if (platform != nullptr) {
    platform->faults().Record(kind, detail);
  }
  return std::make_exception_ptr(ImageFault(detail));
}

}  // namespace
}  // namespace sim

extern "C" void pcisim_native_abandoned() {
  sim::ResetStepping();
  sim::image_call::JumpToInnermostGuard();
}

extern "C" void pcisim_native_emulate() {
  if (sim::EmulateTrap()) {
    sim::ResetStepping();
    sim::image_call::JumpToInnermostGuard();
  }
}

namespace sim {

void SetImageCallBudget(const ImageCallBudget& budget) { gBudget = budget; }

void SetOsMemoryTracing(bool on) { gTracer.enabled = on; }
bool OsMemoryTracing() { return gTracer.enabled; }
OsMemoryTraceCounts CountOsMemoryTraces() { return gTracer.counts; }

OsMemoryTrace::OsMemoryTrace(Platform& platform, const char* what) : started_(BeginTrace(platform, what)) {}
OsMemoryTrace::~OsMemoryTrace() {
  if (started_) {
    EndTrace();
  }
}
ImageCallBudget CurrentImageCallBudget() { return gBudget; }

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

NativeRegion::NativeRegion(Token, Platform& platform, std::uint64_t start, std::uint64_t size, std::string name)
    : platform_(&platform), seam_(platform.chipset().Seam()), start_(start), size_(size), name_(std::move(name)) {}

namespace {

// What every region needs: the handlers, the guard's hooks and the images' stack.
bool SetUpFirstRegion(std::string& error) {
  if (gTraps.regionCount != 0) {
    return true;
  }
  if (!MapAltStack(error)) {
    return false;
  }
  // The stack is mapped once and kept: the last region's teardown dropped its pages, so it
  // reads as zeros, as a fresh mapping does.
  if (gTraps.imageStack == nullptr) {
    void* stack = mmap(nullptr, kImageStackBytes + kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
      error = fmt::format("cannot map a stack for the image: {}", std::strerror(errno));
      return false;
    }
    (void)mprotect(stack, kPage, PROT_NONE);
    gTraps.imageStack = static_cast<std::uint8_t*>(stack);
    gTraps.stackLow = reinterpret_cast<std::uint64_t>(stack) + kPage;
    gTraps.stackHigh = gTraps.stackLow + kImageStackBytes;
  }
  InstallHandlers();
  image_call::SetNativeCallHooks(
      {.entered = OnCallEntered,
       .settled = OnCallSettled,
       .ended = OnCallEnded,
       .run = RunOnImageStack,
       .traceBegins = OnTraceBegins,
       .traceEnds = EndTrace});
  return true;
}

void TearDownLastRegion() {
  if (gTraps.regionCount != 0) {
    return;
  }
  image_call::ClearNativeCallHooks();
  // Disarmed while the handlers are still in place: a tick raised before this syscall is
  // delivered on its return, to OnSignal; the timer itself stays for the next first region.
  if (gTraps.watchdogOwner == getpid() && gTraps.watchdogTicking) {
    itimerspec none{};
    (void)timer_settime(gTraps.watchdog, 0, &none, nullptr);
  }
  gTraps.watchdogTicking = false;
  RemoveHandlers();
  // What the images left on their stack goes (its bytes and, under AddressSanitizer, the
  // marks of frames left by a jump out); the mapping stays for the next first region.
  ASAN_UNPOISON_MEMORY_REGION(gTraps.imageStack + kPage, kImageStackBytes);
  if (madvise(gTraps.imageStack + kPage, kImageStackBytes, MADV_DONTNEED) != 0) {
    munmap(gTraps.imageStack, kImageStackBytes + kPage);
    gTraps.imageStack = nullptr;
  }
}

}  // namespace

std::unique_ptr<NativeRegion> NativeRegion::Register(Platform& platform, std::uint64_t start, std::uint64_t size,
                                                     std::string name, std::string& error) {
  if (!NativeExecutionSupported(&error)) {
    return nullptr;
  }
  if (gTraps.regionCount == kMaxRegions) {
    error = fmt::format("no more than {} images run natively at once", kMaxRegions);
    return nullptr;
  }
  if (gTraps.emulatedCount == 0 && !ReserveMmioPage(error)) {
    return nullptr;
  }
  if (!SetUpFirstRegion(error)) {
    if (gTraps.emulatedCount == 0) {
      munmap(reinterpret_cast<void*>(kFchMmioPage), kPage);
      gTraps.mmioReserved = false;
    }
    return nullptr;
  }
  auto region = std::make_unique<NativeRegion>(Token{}, platform, start, size, std::move(name));
  gTraps.regions[gTraps.regionCount++] = region.get();
  ++gTraps.emulatedCount;
  gTraps.lastWasTimerRead = false;
  return region;
}

std::unique_ptr<NativeRegion> NativeRegion::RegisterHost(Platform& platform, std::uint64_t start, std::uint64_t size,
                                                         const HostCode& code, std::string name, std::string& error) {
  if (gTraps.regionCount == kMaxRegions) {
    error = fmt::format("no more than {} images run natively at once", kMaxRegions);
    return nullptr;
  }
  if (!SetUpFirstRegion(error)) {
    return nullptr;
  }
  auto region = std::make_unique<NativeRegion>(Token{}, platform, start, size, std::move(name));
  region->host_ = true;
  region->hostCode_ = code;
  gTraps.regions[gTraps.regionCount++] = region.get();
  return region;
}

NativeRegion::~NativeRegion() {
  auto regions = std::span(gTraps.regions.data(), gTraps.regionCount);
  auto end = std::remove(regions.begin(), regions.end(), this);
  gTraps.regionCount = static_cast<std::size_t>(end - regions.begin());
  if (gTraps.stepping == this) {
    gTraps.stepping = nullptr;
  }
  if (!host_ && --gTraps.emulatedCount == 0 && gTraps.mmioReserved) {
    munmap(reinterpret_cast<void*>(kFchMmioPage), kPage);
    gTraps.mmioReserved = false;
  }
  TearDownLastRegion();
}

}  // namespace sim
