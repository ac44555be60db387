// The numbers log records take: one order on a thread, never a number twice in the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim/base/EventSequence.h"

namespace {

// Enough records to run through several of a thread's blocks.
constexpr std::size_t kRecords = 20000;

std::vector<std::uint64_t> TakeNumbers() {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) numbers.push_back(sim::NextEventSequence());
  return numbers;
}

TEST(EventSequence, PeekNamesTheNextNumberAndNumbersGrowOnAThread) {
  for (std::size_t i = 0; i < kRecords; ++i) {
    const std::uint64_t peeked = sim::PeekEventSequence();
    ASSERT_EQ(sim::PeekEventSequence(), peeked);
    ASSERT_EQ(sim::NextEventSequence(), peeked) << "record " << i;
    ASSERT_GT(sim::PeekEventSequence(), peeked);
  }
}

TEST(EventSequence, ThreadsNeverShareANumber) {
  std::vector<std::uint64_t> first, second;
  std::thread a([&] { first = TakeNumbers(); });
  std::thread b([&] { second = TakeNumbers(); });
  a.join();
  b.join();
  std::vector<std::uint64_t> here = TakeNumbers();
  for (const auto* numbers : {&first, &second, &here}) {
    EXPECT_TRUE(std::is_sorted(numbers->begin(), numbers->end()));
  }
  std::vector<std::uint64_t> all;
  for (const auto* numbers : {&first, &second, &here}) all.insert(all.end(), numbers->begin(), numbers->end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
