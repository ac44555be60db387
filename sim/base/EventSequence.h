// One order over everything the platform logs: each log record takes the next number when it
// is made, so records of different logs (configuration writes, SMM messages, vault requests,
// faults) can be merged into one timeline. A thread takes its numbers from the process's
// counter in blocks, so that a record costs no atomic operation: numbers only grow on a
// thread, and a run's records (all made on the thread that runs it) are the numbers between
// its first and its last, with gaps for records of other runs or thrown away.
#pragma once
#include <cstdint>

namespace sim {

namespace detail {
struct EventSequenceBlock {
  std::uint64_t next = 0;
  std::uint64_t end = 0;  // next == end: the block is used up
};
inline constinit thread_local EventSequenceBlock tEventSequence;
// Gives `block` the next numbers nobody else has taken.
void RefillEventSequence(EventSequenceBlock& block);
}  // namespace detail

// The number for a record made now.
inline std::uint64_t NextEventSequence() {
  detail::EventSequenceBlock& block = detail::tEventSequence;
  if (block.next == block.end) [[unlikely]] {
    detail::RefillEventSequence(block);
  }
  return block.next++;
}

// The number the next record made on this thread will take; a span of records is
// [Peek before, Peek after).
inline std::uint64_t PeekEventSequence() {
  detail::EventSequenceBlock& block = detail::tEventSequence;
  if (block.next == block.end) [[unlikely]] {
    detail::RefillEventSequence(block);
  }
  return block.next;
}

}  // namespace sim
