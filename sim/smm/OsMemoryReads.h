// How SMM handlers read memory that code outside SMM can write (the sender's buffers, the
// records and tables a message names): through one accessor that logs, per handler call,
// which bytes were read. A second read of a byte within one call is a double fetch — a
// second processor may have changed it in between — and is recorded as a "double-fetch"
// fault naming the offset. An attack may install a racing writer that runs between reads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/FaultLog.h"

namespace sim {

class OsMemoryReads {
 public:
  // Runs just before every read after a call's first: the second processor's chance to write.
  using Racer = std::function<void(std::uint64_t address, std::uint64_t length)>;

  explicit OsMemoryReads(FaultLog& faults) : faults_(faults) {}

  // One handler call: reads are compared with the earlier reads of the same call only.
  class Call {
   public:
    Call(OsMemoryReads& reads, std::string handler);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    OsMemoryReads& reads_;
  };

  // Copies [address, address + length) into `into`; the caller checked the range.
  void Read(std::uint64_t address, void* into, std::uint64_t length);

  void SetRacer(Racer racer) { racer_ = std::move(racer); }

 private:
  struct Range {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
  };
  struct Frame {
    std::string handler;
    std::vector<Range> reads;
  };

  FaultLog& faults_;
  std::vector<Frame> frames_;  // nested calls: Communicate delivering to a handler
  Racer racer_;
};

}  // namespace sim
