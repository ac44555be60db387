// The print service's formatter, fed through a real UEFI variable-argument list.
#include <gtest/gtest.h>

#include <string>

#include "sim/diagnostics/DebugOutput.h"

namespace {

// Feeds format strings and arguments to the simulator's formatter and compares the resulting text.
// This helper is EFIAPI so that its variable arguments are laid out as VA_START and the
// formatter's VA_LIST expect; an ordinary variadic function could pass them differently.
std::string EFIAPI Format(const char* format, ...) {
  VA_LIST marker;
  VA_START(marker, format);
  std::string text = sim::FormatDebugMessage(format, marker);
  VA_END(marker);
  return text;
}

TEST(DebugOutputFormat, FormatsEachConversion) {
  const char16_t wide[] = u"wide";
  // The texts are produced while the array is built, before the first comparison. Several rows pin
  // edge cases: -5 under %u becomes 2^32 - 5 = 4294967291, zero padding goes between sign and
  // digits within the width, and the unknown %q is copied without taking an argument, so 0x10
  // still reaches %x.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Format("size = 0x%x\n", 0x4000ull), "size = 0x4000\n"},
      {Format("%x|%X", 0xABCDEFull, 0xABCDEFull), "abcdef|ABCDEF"},
      {Format("%08x|%8X|%-8x|", 0x1Full, 0x1Full, 0x1Full), "0000001f|      1F|1f      |"},
      {Format("%d %d %u", 5, -5, -5), "5 -5 4294967291"},
      {Format("%05d|%-4d|", -42, 7), "-0042|7   |"},
      {Format("%lx %llx %lX", 0x123456789ull, 0xFEDCBA9876543210ull, 0xABCDEF012ull),
       "123456789 fedcba9876543210 ABCDEF012"},
      {Format("%ld %lu", -1ll, 0xFFFFFFFFFFFFFFFFull), "-1 18446744073709551615"},
      {Format("%a and %s", "narrow", wide), "narrow and wide"},
      {Format("[%6a]", "ab"), "[    ab]"},
      {Format("%p", reinterpret_cast<void*>(0x7FF0ull)), "0000000000007FF0"},
      {Format("100%% %c", 'A'), "100% A"},
      {Format("%*d|", 4, 3), "   3|"},
      {Format("%q %x", 0x10ull), "%q 10"},
      {Format("trailing %"), "trailing %"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DebugOutputFormat, NumbersWithoutLTakeTheLowHalfOfTheirSlot) {
  // Each argument has a full 8-byte slot; a 32-bit conversion must not show the upper half.
  EXPECT_EQ(Format("%x %d %u", 0x1234567800000010ull, 0xFFFFFFFF00000003ull, 0x00000001FFFFFFFFull),
            "10 3 4294967295");
}

// The format string takes the first of four register slots, so the numbers from 4 onwards come
// from the stack.
TEST(DebugOutputFormat, ReadsArgumentsBeyondTheRegisterSlots) {
  EXPECT_EQ(Format("%d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8), "1 2 3 4 5 6 7 8");
}

}  // namespace
