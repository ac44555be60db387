// Running a PE image's code natively in the host process. The CPU stops on the image's
// privileged instructions (IN, OUT, RDMSR fault in user mode) and on its loads from the FCH
// MMIO page. The signal handler only decodes the instruction and saves the image's registers
// into a preallocated record; it then resumes the thread in a trampoline outside the handler,
// which emulates the instruction against the platform's chipset (through the same seam
// functions the host image calls) and traps once more to have the handler resume the image
// after the instruction with the registers the emulation left.
//
// CPUID is not privileged and does not stop the CPU. The few instructions after each
// emulated OUT are single-stepped, and a CPUID met there is emulated: that is where the
// halt path probes for a debugger after putting its checkpoint code on the POST-code port.
//
// A fault of the image's code that the platform does not emulate, a jump or return out of
// the image, a call that exceeds its budget (trapped accesses, processor time) and a halt
// decided while emulating end the image call: the handler or the trampoline jumps back to
// the innermost CallIntoImage guard (sim/image/CallIntoImage.h), which records the fault.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Library/X86AccessSeam.h"
#include "sim/image/CallIntoImage.h"

namespace sim {

class Platform;

// The FCH MMIO page that holds the GPIO strap registers, reserved at its physical address.
inline constexpr std::uint64_t kFchMmioPage = 0xFED81000;

// Whether this build can run PE code natively; when not, `why` says why.
bool NativeExecutionSupported(std::string* why = nullptr);

// The code of a host image (a shared object built for this process): it calls the platform
// through tables and runs no instruction the platform emulates, so its faults only end its call.
struct HostCode {
  std::uint64_t origin = 0;   // the image's load address: offsets in fault details are from it
  int protection = 0;         // the code pages' own protection (PROT_*)
  bool smmOnly = false;       // the SMM copy: its pages are inaccessible while SMRAM is closed
};

// The address range of a loaded image's code whose faults the handler catches: a PE image's
// (emulated, see above) or a host image's. While one exists, the handlers are installed; while
// a PE image's exists, the MMIO page is reserved too.
class NativeRegion {
  struct Token {};

 public:
  static std::unique_ptr<NativeRegion> Register(Platform& platform, std::uint64_t start, std::uint64_t size,
                                                std::string name, std::string& error);
  // `start` and `size` span the host image's code pages. Works in every build.
  static std::unique_ptr<NativeRegion> RegisterHost(Platform& platform, std::uint64_t start, std::uint64_t size,
                                                    const HostCode& code, std::string name, std::string& error);
  NativeRegion(Token, Platform& platform, std::uint64_t start, std::uint64_t size, std::string name);
  ~NativeRegion();
  NativeRegion(const NativeRegion&) = delete;
  NativeRegion& operator=(const NativeRegion&) = delete;

  bool Contains(std::uint64_t address, std::uint64_t length = 1) const {
    return address >= start_ && address - start_ < size_ && length <= size_ - (address - start_);
  }
  std::uint64_t Start() const { return start_; }
  std::uint64_t Size() const { return size_; }
  Platform& platform() const { return *platform_; }
  X86_ACCESS_SEAM& seam() const { return *seam_; }
  const std::string& Name() const { return name_; }
  // Whether the platform emulates this image's privileged instructions (a PE image).
  bool Emulated() const { return !host_; }
  bool Host() const { return host_; }
  const HostCode& HostCodeInfo() const { return hostCode_; }
  // Where offsets in fault details count from.
  std::uint64_t Origin() const { return host_ ? hostCode_.origin : start_; }

 private:
  bool host_ = false;
  HostCode hostCode_;
  Platform* platform_;
  X86_ACCESS_SEAM* seam_;
  std::uint64_t start_;
  std::uint64_t size_;
  std::string name_;
};

// PM timer reads that follow one another with nothing else trapped between are polls of a
// busy-wait, whose PAUSE instructions ran natively where the chipset cannot count them;
// each such read first lets this many ticks pass, standing for the native polls between.
inline constexpr std::uint64_t kNativePollTicks = 0x10000;
// Instructions single-stepped after an emulated OUT, looking for CPUID.
inline constexpr unsigned kStepsAfterPortWrite = 64;

// What one outermost image call may take before it ends with a "hang" fault: trapped
// accesses (deterministic; a whole boot of the shipped image takes a few thousand), and
// processor time of the thread as the last resort for a loop that traps nothing.
struct ImageCallBudget {
  std::uint64_t traps = 1'000'000;
  unsigned cpuSeconds = 2;
};
void SetImageCallBudget(const ImageCallBudget& budget);
ImageCallBudget CurrentImageCallBudget();

// The double-fetch tracer, for attack runs: while it is switched on, every image call made
// with the CPU in SMM (and not inside another such call) runs with platform RAM inaccessible.
// Each access of the image's code to it stops the CPU, is logged (the faulting address, the
// width of the instruction's memory operand, read or write) and runs once with the page
// accessible under single-stepping; the platform's own code is let through the same way,
// unlogged. When the call ends, a byte the image's code read twice is recorded as a
// "double-fetch" fault naming the call; a byte its code wrote first is its own and not counted.
void SetOsMemoryTracing(bool on);
bool OsMemoryTracing();
// Calls traced and accesses of image code logged since the process started.
struct OsMemoryTraceCounts {
  std::uint64_t calls = 0;
  std::uint64_t accesses = 0;
};
OsMemoryTraceCounts CountOsMemoryTraces();

// One traced call, for calls the guard does not trace by itself (tests); `what` names it.
class OsMemoryTrace {
 public:
  OsMemoryTrace(Platform& platform, const char* what);
  ~OsMemoryTrace();
  OsMemoryTrace(const OsMemoryTrace&) = delete;
  OsMemoryTrace& operator=(const OsMemoryTrace&) = delete;

 private:
  bool started_ = false;
};

}  // namespace sim
