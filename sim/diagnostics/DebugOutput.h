// DebugOutputProtocol: the platform's print service. Every message is formatted from the
// UEFI variable-argument list and kept with its level, in order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/DebugOutput.h"

namespace sim {

struct LogEntry {
  std::uint64_t level = 0;
  std::string text;
};

// Formats like the firmware's print services: %d %i %u %x %X %c %a (CHAR8 string), %s (CHAR16
// string), %p, %% with the flags '-' and '0', a width (digits or '*') and 'l'/'ll' for 64-bit
// values. Every argument occupies one 8-byte slot of `marker`; without 'l' a number is the low
// 32 bits of its slot. A conversion it does not know is copied as written.
std::string FormatDebugMessage(const char* format, VA_LIST marker);

class DebugOutput {
 public:
  DebugOutput();
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  // The instance to install; its print service (no `This`) reaches the active platform's.
  DEBUG_OUTPUT_PROTOCOL* Protocol() { return &protocol_; }
  const std::vector<LogEntry>& Log() const { return log_; }
  void Record(std::uint64_t level, std::string text) { log_.push_back({level, std::move(text)}); }

 private:
  DEBUG_OUTPUT_PROTOCOL protocol_{};
  std::vector<LogEntry> log_;
};

}  // namespace sim
