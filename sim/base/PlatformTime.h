// Host time spent in platform code that an image called: the service tables' thunks and the
// protocol instances' members open a PlatformTimeScope. Nested scopes count once; a call into
// an image from inside a scope (a notify function, a protocol the platform uses) pauses the
// count, so what an image call costs splits into the platform's share and the image's own.
// Counted in time stamp counter ticks (a few nanoseconds per scope); PlatformNanoseconds
// converts with a rate measured since the first scope.
#pragma once
#include <x86intrin.h>

#include <chrono>
#include <cstdint>

namespace sim {

struct PlatformTimeState {
  std::uint64_t ticks = 0;    // inside outermost scopes, in total
  std::uint64_t entries = 0;  // outermost scopes entered
  unsigned depth = 0;
  std::uint64_t openedAt = 0;
  // The rate's reference point.
  std::uint64_t firstTick = 0;
  std::chrono::steady_clock::time_point firstTime{};
};

inline thread_local PlatformTimeState tPlatformTime;

class PlatformTimeScope {
 public:
  PlatformTimeScope() {
    PlatformTimeState& s = tPlatformTime;
    if (s.depth++ == 0) {
      s.openedAt = __rdtsc();
      if (s.firstTick == 0) {
        s.firstTick = s.openedAt;
        s.firstTime = std::chrono::steady_clock::now();
      }
      ++s.entries;
    }
  }
  ~PlatformTimeScope() {
    PlatformTimeState& s = tPlatformTime;
    if (s.depth > 0 && --s.depth == 0) s.ticks += __rdtsc() - s.openedAt;
  }
  PlatformTimeScope(const PlatformTimeScope&) = delete;
  PlatformTimeScope& operator=(const PlatformTimeScope&) = delete;
};

// Around a call into an image: the platform's count stops until it returns, and whatever the
// call left open (a jump back over platform frames) is put back as it was.
class PlatformTimePause {
 public:
  PlatformTimePause() : saved_(tPlatformTime.depth) {
    PlatformTimeState& s = tPlatformTime;
    if (s.depth > 0) s.ticks += __rdtsc() - s.openedAt;
    s.depth = 0;
  }
  ~PlatformTimePause() {
    PlatformTimeState& s = tPlatformTime;
    s.depth = saved_;
    if (saved_ > 0) s.openedAt = __rdtsc();
  }
  PlatformTimePause(const PlatformTimePause&) = delete;
  PlatformTimePause& operator=(const PlatformTimePause&) = delete;

 private:
  unsigned saved_;
};

inline std::uint64_t PlatformTicks() { return tPlatformTime.ticks; }
inline std::uint64_t PlatformEntries() { return tPlatformTime.entries; }

// Ticks as nanoseconds, at the rate the counter ran since the first scope (0 before any).
inline double PlatformNanoseconds(std::uint64_t ticks) {
  const PlatformTimeState& s = tPlatformTime;
  if (s.firstTick == 0) return 0;
  const double elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - s.firstTime).count();
  const double elapsedTicks = static_cast<double>(__rdtsc() - s.firstTick);
  return elapsedTicks > 0 ? static_cast<double>(ticks) * elapsedNs / elapsedTicks : 0;
}

}  // namespace sim
