// Dependency expressions: what holds over a set of installed protocols, and what the reader
// refuses, with the reason it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "sim/dispatch/Depex.h"

namespace {

using namespace sim::dispatch;
using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kA = {0xA0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xA}};
constexpr EFI_GUID kB = {0xB0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xB}};
constexpr EFI_GUID kC = {0xC0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xC}};

DepexInstruction Push(const EFI_GUID& g) { return {DepexOp::Push, g}; }
// For instructions that carry no GUID; the operand is left all zero.
DepexInstruction Op(DepexOp op) { return {op, {}}; }
const DepexInstruction kAnd = Op(DepexOp::And), kOr = Op(DepexOp::Or), kNot = Op(DepexOp::Not),
                       kTrue = Op(DepexOp::True), kFalse = Op(DepexOp::False), kEnd = Op(DepexOp::End),
                       kSor = Op(DepexOp::Sor);

// The list is captured by value, so the returned predicate stays valid after the argument is gone.
// GUIDs are compared as 16 raw bytes, which works because EFI_GUID has no padding.
ProtocolInstalled Installed(std::vector<EFI_GUID> guids) {
  return [guids](const EFI_GUID& g) {
    return std::any_of(guids.begin(), guids.end(), [&](const EFI_GUID& i) { return std::memcmp(&i, &g, sizeof g) == 0; });
  };
}

// One expression with the protocols present. The result and the missing count are separate facts:
// "or, one" holds although A is missing, and "false" fails with nothing missing.
struct HoldsCase {
  const char* name;
  std::vector<DepexInstruction> program;
  std::vector<EFI_GUID> installed;
  bool holds;
  std::size_t missing;  // protocols named and not installed
};

TEST(Depex, HoldsOverTheInstalledProtocols) {
  // Take "nested, A alone": A pushes true, B pushes false and NOT makes it true, AND gives true, C
  // pushes false, and OR leaves true. B and C were named but are not installed, so two are
  // missing. With A and B installed, NOT gives false, AND gives false and C cannot rescue it, so
  // the result is false with only C missing.
  const HoldsCase cases[] = {
      {"true", {kTrue, kEnd}, {}, true, 0},
      {"false", {kFalse, kEnd}, {kA}, false, 0},
      {"push installed", {Push(kA), kEnd}, {kA}, true, 0},
      {"push missing", {Push(kA), kEnd}, {kB}, false, 1},
      {"and, one missing", {Push(kA), Push(kB), kAnd, kEnd}, {kA}, false, 1},
      {"and, both", {Push(kA), Push(kB), kAnd, kEnd}, {kA, kB}, true, 0},
      {"or, one", {Push(kA), Push(kB), kOr, kEnd}, {kB}, true, 1},
      {"not installed", {Push(kA), kNot, kEnd}, {}, true, 1},
      {"not of installed", {Push(kA), kNot, kEnd}, {kA}, false, 0},
      // (A and not B) or C
      {"nested, C rescues", {Push(kA), Push(kB), kNot, kAnd, Push(kC), kOr, kEnd}, {kA, kB, kC}, true, 0},
      {"nested, B blocks", {Push(kA), Push(kB), kNot, kAnd, Push(kC), kOr, kEnd}, {kA, kB}, false, 1},
      {"nested, A alone", {Push(kA), Push(kB), kNot, kAnd, Push(kC), kOr, kEnd}, {kA}, true, 2},
      // not (A or B) and true: operands taken in the right order
      {"not of or", {Push(kA), Push(kB), kOr, kNot, kTrue, kAnd, kEnd}, {}, true, 2},
      {"a name twice is missing once", {Push(kA), Push(kA), kAnd, kEnd}, {}, false, 1},
      {"sor then an expression", {kSor, Push(kA), kEnd}, {kA}, true, 0},
  };
  for (const HoldsCase& c : cases) {
    DepexRead read = ReadDepex(EncodeDepex(c.program));
    // Without a readable expression the checks below would mean nothing, so a failure here ends
    // the test.
    ASSERT_TRUE(read.Ok()) << c.name << ": " << read.error;
    EXPECT_EQ(EvaluateDepex(read.depex, Installed(c.installed)), c.holds) << c.name;
    // Counts distinct names: A pushed twice and not installed is one missing protocol.
    EXPECT_EQ(MissingProtocols(read.depex, Installed(c.installed)).size(), c.missing) << c.name;
  }
}

TEST(Depex, BeforeAfterAndSorAreReadAsTheirKind) {
  // BEFORE and AFTER are no boolean expressions. They name a single file, which the reader hands
  // back as the anchor, and nothing but END may follow.
  DepexRead before = ReadDepex(EncodeDepex(std::vector{DepexInstruction{DepexOp::Before, kA}, kEnd}));
  ASSERT_TRUE(before.Ok()) << before.error;
  EXPECT_EQ(before.depex.kind, Depex::Kind::Before);
  EXPECT_EQ(std::memcmp(&before.depex.anchor, &kA, sizeof kA), 0);

  DepexRead after = ReadDepex(EncodeDepex(std::vector{DepexInstruction{DepexOp::After, kB}, kEnd}));
  ASSERT_TRUE(after.Ok()) << after.error;
  EXPECT_EQ(after.depex.kind, Depex::Kind::After);
  EXPECT_EQ(std::memcmp(&after.depex.anchor, &kB, sizeof kB), 0);

  DepexRead sor = ReadDepex(EncodeDepex(std::vector{kSor, kTrue, kEnd}));
  ASSERT_TRUE(sor.Ok()) << sor.error;
  // SOR is kept as a flag beside the expression, so the rest is still evaluated in the usual way.
  EXPECT_TRUE(sor.depex.scheduleOnRequest);
  EXPECT_FALSE(before.depex.scheduleOnRequest);
}

// Bytes the reader has to refuse, with the position it must report. A PUSH takes 17 bytes, one
// opcode and a 16-byte GUID, so the instruction after one PUSH is at 17 (0x11) and the one after
// two is at 34. When END is missing, the position is the length of the input, as in 17 + 17 + 1 =
// 35.
struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* reason;  // a part of the error
  std::size_t offset;
};

// Taking a vector lets the table write a program as a plain brace list, such as Encoded({kEnd}).
Bytes Encoded(std::vector<DepexInstruction> program) { return EncodeDepex(program); }
// The first argument is a copy, so appending to it leaves the caller's bytes as they were.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Depex, MalformedExpressionsAreRefusedWithWhereAndWhy) {
  // Cutting this after 9 bytes leaves the opcode and 8 of the 16 GUID bytes. The error is placed
  // at the opcode, offset 0, not at the point where the bytes run out.
  const Bytes pushA = Encoded({Push(kA)});
  const MalformedCase cases[] = {
      {"empty", {}, "no END", 0},
      {"no END", Encoded({Push(kA), Push(kB), kAnd}), "no END", 35},
      {"underflow of AND", Encoded({Push(kA), kAnd, kEnd}), "stack underflow: AND at offset 0x11 has 1 of 2", 17},
      {"underflow of NOT", Encoded({kNot, kEnd}), "stack underflow: NOT", 0},
      {"underflow of OR", Encoded({kOr, kEnd}), "stack underflow: OR", 0},
      {"END with nothing", Encoded({kEnd}), "empty stack", 0},
      {"SOR END", Encoded({kSor, kEnd}), "END at offset 0x1 with an empty stack", 1},
      {"two results", Encoded({Push(kA), Push(kB), kEnd}), "leaves 2 results", 34},
      {"trailing bytes", Cat(Encoded({kTrue, kEnd}), {0x06, 0x08}), "2 trailing bytes after END", 2},
      {"cut GUID", Bytes(pushA.begin(), pushA.begin() + 9), "GUID cut off after 8 of 16", 0},
      {"cut BEFORE GUID", Bytes{0x00, 1, 2, 3}, "BEFORE at offset 0x0 has a GUID cut off", 0},
      {"SOR not first", Encoded({kTrue, kSor, kEnd}), "SOR at offset 0x1 is not the first", 1},
      {"BEFORE with more", Encoded({{DepexOp::Before, kA}, kTrue, kAnd, kEnd}), "not the whole expression", 0},
      {"AFTER not first", Encoded({kSor, {DepexOp::After, kA}, kEnd}), "AFTER at offset 0x1 is not the whole", 1},
      {"BEFORE without END", Encoded({{DepexOp::Before, kA}}), "not the whole expression", 0},
      {"unknown opcode", Bytes{0x06, 0x0A, 0x08}, "unknown opcode 0x0a at offset 0x1", 1},
  };
  for (const MalformedCase& c : cases) {
    DepexRead read = ReadDepex(c.bytes);
    EXPECT_FALSE(read.Ok()) << c.name;
    // Only a part of the message is compared, so the wording around it may change; the offset
    // below has to match exactly.
    EXPECT_NE(read.error.find(c.reason), std::string::npos) << c.name << ": " << read.error;
    EXPECT_EQ(read.errorOffset, c.offset) << c.name << ": " << read.error;
  }
}

TEST(Depex, TextNamesKnownProtocolsAndShowsTheFault) {
  // A GUID with a known name is shown by that name, any other in the usual hex form.
  EXPECT_EQ(DepexText(EncodeDepex(std::vector{Push(gEfiPcdProtocolGuid), Push(gTokenPcdProtocolGuid), kAnd, kEnd})),
            "PUSH EFI_PCD_PROTOCOL PUSH TokenPcdProtocol AND END");
  EXPECT_EQ(DepexText(EncodeDepex(std::vector{kSor, Push(kA), kNot, kEnd})),
            "SOR PUSH A0000000-0000-0000-0000-00000000000A NOT END");
  EXPECT_EQ(DepexText(EncodeDepex(std::vector{DepexInstruction{DepexOp::After, kB}, kEnd})),
            "AFTER B0000000-0000-0000-0000-00000000000B END");
  // The text runs up to and including the instruction at fault and then gives the error. The END
  // behind it is no longer shown.
  EXPECT_EQ(DepexText(EncodeDepex(std::vector{kTrue, kAnd, kEnd})),
            "TRUE AND (malformed: stack underflow: AND at offset 0x1 has 1 of 2 operands)");
}

TEST(Depex, EncodingWhatWasReadGivesTheSameBytes) {
  const Bytes bytes = Encoded({kSor, Push(kA), Push(kB), kNot, kAnd, Push(kC), kOr, kEnd});
  DepexRead read = ReadDepex(bytes);
  ASSERT_TRUE(read.Ok()) << read.error;
  // The program read back has to keep SOR and END as well, or the bytes would come out shorter
  // than the 56 that went in.
  EXPECT_EQ(EncodeDepex(read.depex.program), bytes);
}

}  // namespace
