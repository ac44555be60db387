// Running a PE image's code natively in the host process. The CPU stops on the image's
// privileged instructions (IN, OUT, RDMSR fault in user mode) and on its loads from the FCH
// MMIO page; a signal handler emulates them against the platform's chipset, through the
// same seam functions the host image calls, and resumes after the instruction.
//
// CPUID is not privileged and does not stop the CPU. The few instructions after each
// emulated OUT are single-stepped, and a CPUID met there is emulated: that is where the
// halt path probes for a debugger after putting its checkpoint code on the POST-code port.
//
// A boot that the image's code ends from inside the handler (the halt recogniser's
// sim::BootHalted, or sim::ImageFault for a fault the platform cannot go on from) cannot
// be thrown through the handler and the image's frames; the handler jumps back to the
// innermost RunNativeGuarded instead, which throws it from there.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Library/X86AccessSeam.h"

namespace sim {

class Platform;

// The FCH MMIO page that holds the GPIO strap registers, reserved at its physical address.
inline constexpr std::uint64_t kFchMmioPage = 0xFED81000;

// Whether this build can run PE code natively; when not, `why` says why.
bool NativeExecutionSupported(std::string* why = nullptr);

// The image's code faulted in a way the platform does not emulate. The fault is in the
// platform's fault log before this is thrown.
struct ImageFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `body`, during which a PE image's code may run. A boot ended by that code comes back
// here and its exception is thrown from here. Frames of the platform between this call and
// the image's code are left without unwinding, so keep it close to the call into the image.
void RunNativeGuarded(const std::function<void()>& body);

// The address range of a loaded image whose faults the handler emulates. While one exists,
// the handlers are installed and the MMIO page is reserved.
class NativeRegion {
  struct Token {};

 public:
  static std::unique_ptr<NativeRegion> Register(Platform& platform, std::uint64_t start, std::uint64_t size,
                                                std::string name, std::string& error);
  NativeRegion(Token, Platform& platform, std::uint64_t start, std::uint64_t size, std::string name);
  ~NativeRegion();
  NativeRegion(const NativeRegion&) = delete;
  NativeRegion& operator=(const NativeRegion&) = delete;

  bool Contains(std::uint64_t address, std::uint64_t length = 1) const {
    return address >= start_ && address - start_ < size_ && length <= size_ - (address - start_);
  }
  std::uint64_t Start() const { return start_; }
  Platform& platform() const { return *platform_; }
  X86_ACCESS_SEAM& seam() const { return *seam_; }
  const std::string& Name() const { return name_; }

 private:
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

}  // namespace sim
