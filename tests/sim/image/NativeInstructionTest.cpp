// Decoding the instructions a natively running image stops on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/image/NativeInstruction.h"

namespace {

using sim::NativeOp;

// Feeds byte sequences to the instruction decoder and compares what it reports with a table. Each
// row holds the bytes, the expected operation and the operands that matter for it; fields a row
// leaves out stay zero and are compared only where the operation uses them. Rows of kind Unknown
// list what the decoder has to turn down, whether unsupported, cut short or empty.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  NativeOp op;
  std::uint8_t length;
  std::uint8_t width = 0;
  bool portInDx = false;
  std::uint8_t port = 0;
  std::uint8_t reg = 0;
};

// Some rows carry bytes after the instruction, such as 0x90 or 0xC3, to show that length counts
// the instruction alone. Prefixes do count: 66 E5 70 is 3 bytes long. In 45 8B 3C 24 the ModRM
// byte 0x3C gives register 7, and the REX prefix 0x45 adds 8 to it, hence 15.
const DecodeCase kCases[] = {
    {"InAlImmediate", {0xE4, 0x61, 0x90}, NativeOp::PortIn, 2, 1, false, 0x61},
    {"InEaxImmediate", {0xE5, 0x80}, NativeOp::PortIn, 2, 4, false, 0x80},
    {"InAxImmediate", {0x66, 0xE5, 0x70}, NativeOp::PortIn, 3, 2, false, 0x70},
    {"InAlDx", {0xEC}, NativeOp::PortIn, 1, 1, true},
    {"InEaxDx", {0xED, 0xC3}, NativeOp::PortIn, 1, 4, true},
    {"InAxDx", {0x66, 0xED}, NativeOp::PortIn, 2, 2, true},
    {"InAlDxIgnoresOperandSize", {0x66, 0xEC}, NativeOp::PortIn, 2, 1, true},
    {"OutImmediateAl", {0xE6, 0x80}, NativeOp::PortOut, 2, 1, false, 0x80},
    {"OutImmediateEax", {0xE7, 0xE0}, NativeOp::PortOut, 2, 4, false, 0xE0},
    {"OutImmediateAx", {0x66, 0xE7, 0xE0}, NativeOp::PortOut, 3, 2, false, 0xE0},
    {"OutDxAl", {0xEE}, NativeOp::PortOut, 1, 1, true},
    {"OutDxEax", {0xEF}, NativeOp::PortOut, 1, 4, true},
    {"OutDxAx", {0x66, 0xEF}, NativeOp::PortOut, 2, 2, true},
    {"OutDxEaxWithRex", {0x48, 0xEF}, NativeOp::PortOut, 2, 4, true},
    {"Rdmsr", {0x0F, 0x32, 0x48}, NativeOp::ReadMsr, 2},
    {"Cpuid", {0x0F, 0xA2}, NativeOp::Cpuid, 2},
    {"LoadEaxFromRcx", {0x8B, 0x01, 0xC3}, NativeOp::Load32, 2, 0, false, 0, 0},
    {"LoadEdxFromRcxDisp8", {0x8B, 0x51, 0x4C}, NativeOp::Load32, 3, 0, false, 0, 2},
    {"LoadR8dFromRaxDisp32", {0x44, 0x8B, 0x80, 0x4C, 0x17, 0x00, 0x00}, NativeOp::Load32, 7, 0, false, 0, 8},
    {"LoadEaxSib", {0x8B, 0x04, 0x0A}, NativeOp::Load32, 3, 0, false, 0, 0},
    {"LoadEaxSibAbsolute", {0x8B, 0x04, 0x25, 0x4C, 0x17, 0xD8, 0xFE}, NativeOp::Load32, 7, 0, false, 0, 0},
    {"LoadEbxRipRelative", {0x8B, 0x1D, 0x00, 0x10, 0x00, 0x00}, NativeOp::Load32, 6, 0, false, 0, 3},
    {"LoadR15dFromR12Sib", {0x45, 0x8B, 0x3C, 0x24}, NativeOp::Load32, 4, 0, false, 0, 15},
    // Not emulated: the platform must not guess at these.
    {"Wrmsr", {0x0F, 0x30}, NativeOp::Unknown, 0},
    {"Cli", {0xFA}, NativeOp::Unknown, 0},
    {"Hlt", {0xF4}, NativeOp::Unknown, 0},
    {"Outsb", {0x6E}, NativeOp::Unknown, 0},
    {"RepInsd", {0xF3, 0x6D}, NativeOp::Unknown, 0},
    {"Load64", {0x48, 0x8B, 0x01}, NativeOp::Unknown, 0},
    {"Load16", {0x66, 0x8B, 0x01}, NativeOp::Unknown, 0},
    {"MovRegisterToRegister", {0x8B, 0xC1}, NativeOp::Unknown, 0},
    {"Store32", {0x89, 0x01}, NativeOp::Unknown, 0},
    {"SegmentOverrideLoad", {0x64, 0x8B, 0x01}, NativeOp::Unknown, 0},
    {"RdmsrWithOperandSize", {0x66, 0x0F, 0x32}, NativeOp::Unknown, 0},
    {"ImmediatePortCutShort", {0xE6}, NativeOp::Unknown, 0},
    {"DisplacementCutShort", {0x8B, 0x80, 0x4C, 0x17}, NativeOp::Unknown, 0},
    {"SibCutShort", {0x8B, 0x04}, NativeOp::Unknown, 0},
    {"Empty", {}, NativeOp::Unknown, 0},
    {"OnlyPrefixes", {0x66, 0x66, 0x48}, NativeOp::Unknown, 0},
};

class NativeDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NativeDecode, GivesOperationLengthAndOperands) {
  const DecodeCase& c = GetParam();
  sim::NativeInstruction decoded = sim::DecodeNativeInstruction(c.bytes);
  ASSERT_EQ(decoded.op, c.op);
  // For a refused instruction only the operation is promised, so the 0 that such rows give as
  // length is never compared.
  if (c.op == NativeOp::Unknown) {
    return;
  }
  EXPECT_EQ(decoded.length, c.length);
  if (c.op == NativeOp::PortIn || c.op == NativeOp::PortOut) {
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.portInDx, c.portInDx);
    // With the port in DX its number is known only at run time, so the decoded port means
    // something just for the immediate forms.
    if (!c.portInDx) {
      EXPECT_EQ(decoded.port, c.port);
    }
  }
  // The register is the destination, numbered 0 to 15; address operands are not part of the
  // comparison.
  if (c.op == NativeOp::Load32) {
    EXPECT_EQ(decoded.reg, c.reg);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NativeDecode, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
