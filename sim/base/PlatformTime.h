// Host time spent in platform code that an image called: the service tables' thunks and the
// protocol instances' members open a PlatformTimeScope. Nested scopes count once; a call into
// an image from inside a scope (a notify function, a protocol the platform uses) pauses the
// count, so what an image call costs splits into the platform's share and the image's own.
// The clock is read only while a PlatformTimeCounting is alive on the thread (a benchmark that
// reports the split opens one): two time stamp counter reads per scope cost more than many of
// the calls they would time. Scopes entered are counted always.
// Counted in time stamp counter ticks; PlatformNanoseconds converts with a rate measured since
// the first counted scope.
#pragma once
#include <x86intrin.h>

#include <chrono>
#include <cstdint>

namespace sim {

struct PlatformTimeState {
  std::uint64_t ticks = 0;    // inside outermost scopes, in total
  std::uint64_t entries = 0;  // outermost scopes entered
  unsigned depth = 0;
  bool counting = false;  // a PlatformTimeCounting is alive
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
      ++s.entries;
      if (s.counting) Open(s);
    }
  }
  ~PlatformTimeScope() {
    PlatformTimeState& s = tPlatformTime;
    if (s.depth > 0 && --s.depth == 0 && s.counting) s.ticks += __rdtsc() - s.openedAt;
  }
  PlatformTimeScope(const PlatformTimeScope&) = delete;
  PlatformTimeScope& operator=(const PlatformTimeScope&) = delete;

  // Starts the count of an outermost scope now.
  static void Open(PlatformTimeState& s) {
    s.openedAt = __rdtsc();
    if (s.firstTick == 0) {
      s.firstTick = s.openedAt;
      s.firstTime = std::chrono::steady_clock::now();
    }
  }
};

// Around a call into an image: the platform's count stops until it returns, and whatever the
// call left open (a jump back over platform frames) is put back as it was.
class PlatformTimePause {
 public:
  PlatformTimePause() : saved_(tPlatformTime.depth) {
    PlatformTimeState& s = tPlatformTime;
    if (s.depth > 0 && s.counting) s.ticks += __rdtsc() - s.openedAt;
    s.depth = 0;
  }
  ~PlatformTimePause() {
    PlatformTimeState& s = tPlatformTime;
    s.depth = saved_;
    if (saved_ > 0 && s.counting) s.openedAt = __rdtsc();
  }
  PlatformTimePause(const PlatformTimePause&) = delete;
  PlatformTimePause& operator=(const PlatformTimePause&) = delete;

 private:
  unsigned saved_;
};

// The clock is read for this thread's scopes from construction to destruction; a scope open
// at either end is counted from or up to that point. Countings nest.
class PlatformTimeCounting {
 public:
  PlatformTimeCounting() : outer_(tPlatformTime.counting) {
    PlatformTimeState& s = tPlatformTime;
    if (!outer_ && s.depth > 0) PlatformTimeScope::Open(s);
    s.counting = true;
  }
  ~PlatformTimeCounting() {
    PlatformTimeState& s = tPlatformTime;
    if (!outer_ && s.depth > 0) s.ticks += __rdtsc() - s.openedAt;
    s.counting = outer_;
  }
  PlatformTimeCounting(const PlatformTimeCounting&) = delete;
  PlatformTimeCounting& operator=(const PlatformTimeCounting&) = delete;

 private:
  bool outer_;
};

inline std::uint64_t PlatformTicks() { return tPlatformTime.ticks; }
inline std::uint64_t PlatformEntries() { return tPlatformTime.entries; }

// Ticks as nanoseconds, at the rate the counter ran since the first counted scope (0 before any).
inline double PlatformNanoseconds(std::uint64_t ticks) {
  const PlatformTimeState& s = tPlatformTime;
  if (s.firstTick == 0) return 0;
  const double elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - s.firstTime).count();
  const double elapsedTicks = static_cast<double>(__rdtsc() - s.firstTick);
  return elapsedTicks > 0 ? static_cast<double>(ticks) * elapsedNs / elapsedTicks : 0;
}

}  // namespace sim
