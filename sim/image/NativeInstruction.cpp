#include "sim/image/NativeInstruction.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::size_t kMaxInstructionLength = 15;
constexpr std::uint8_t kOperandSizePrefix = 0x66;

bool IsRex(std::uint8_t byte) { return (byte & 0xF0) == 0x40; }

// Bytes taken by a ModRM memory operand after the ModRM byte (SIB and displacement);
// -1 for a register operand, which cannot be the access that faulted.
int MemoryOperandTail(std::span<const std::uint8_t> code, std::size_t modrmAt) {
  const std::uint8_t modrm = code[modrmAt];
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) {
    return -1;
  }
  int tail = 0;
  unsigned base = rm;
  if (rm == 4) {
    if (modrmAt + 1 >= code.size()) {
      return -1;
    }
    base = code[modrmAt + 1] & 7;
    tail += 1;
  }
  if (mod == 1) {
    tail += 1;
  } else if (mod == 2 || (mod == 0 && base == 5)) {
    tail += 4;  // disp32 (RIP-relative when there is no SIB)
  }
  return tail;
}

}  // namespace

NativeInstruction DecodeNativeInstruction(std::span<const std::uint8_t> code) {
  code = code.first(std::min(code.size(), kMaxInstructionLength));
  std::size_t at = 0;
  bool operandSize16 = false;
  std::uint8_t rex = 0;
  while (at < code.size() && code[at] == kOperandSizePrefix) {
    operandSize16 = true;
    ++at;
  }
  if (at < code.size() && IsRex(code[at])) {
    rex = code[at];
    ++at;
  }
  if (at >= code.size()) {
    return {};
  }
  const std::uint8_t opcode = code[at++];
  const bool rexW = (rex & 0x08) != 0;
  NativeInstruction decoded;
  auto port = [&](NativeOp op, bool byteWide, bool inDx) -> NativeInstruction {
    if (!inDx) {
      if (at >= code.size()) {
        return {};
      }
      decoded.port = code[at++];
    }
    decoded.op = op;
    decoded.portInDx = inDx;
    decoded.width = byteWide ? 1 : (operandSize16 ? 2 : 4);
    decoded.length = static_cast<std::uint8_t>(at);
    return decoded;
  };
  switch (opcode) {
    case 0xE4: return port(NativeOp::PortIn, true, false);
    case 0xE5: return port(NativeOp::PortIn, false, false);
    case 0xEC: return port(NativeOp::PortIn, true, true);
    case 0xED: return port(NativeOp::PortIn, false, true);
    case 0xE6: return port(NativeOp::PortOut, true, false);
    case 0xE7: return port(NativeOp::PortOut, false, false);
    case 0xEE: return port(NativeOp::PortOut, true, true);
    case 0xEF: return port(NativeOp::PortOut, false, true);
    case 0x0F: {
      if (at >= code.size() || operandSize16 || rex != 0) {
        return {};
      }
      const std::uint8_t second = code[at++];
      if (second != 0x32 && second != 0xA2) {
        return {};
      }
      decoded.op = second == 0x32 ? NativeOp::ReadMsr : NativeOp::Cpuid;
      decoded.length = static_cast<std::uint8_t>(at);
      return decoded;
    }
    case 0x8B: {  // MOV r32, r/m32
      if (operandSize16 || rexW || at >= code.size()) {
        return {};
      }
      const int tail = MemoryOperandTail(code, at);
      if (tail < 0 || at + 1 + static_cast<std::size_t>(tail) > code.size()) {
        return {};
      }
      decoded.op = NativeOp::Load32;
      decoded.reg = static_cast<std::uint8_t>(((code[at] >> 3) & 7) | ((rex & 0x04) ? 8 : 0));
      decoded.length = static_cast<std::uint8_t>(at + 1 + static_cast<std::size_t>(tail));
      return decoded;
    }
    default:
      return {};
  }
}

std::uint8_t MemoryOperandWidth(std::span<const std::uint8_t> code) {
  bool operand16 = false;
  bool wide = false;
  std::size_t at = 0;
  while (at < code.size() && at < 14) {
    const std::uint8_t b = code[at];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0xF2 || b == 0xF3 || b == 0x67 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 ||
               b == 0x64 || b == 0x65) {
      // other prefixes change nothing of the width here
    } else if ((b & 0xF0) == 0x40) {
      wide = (b & 0x08) != 0;
      ++at;
      break;
    } else {
      break;
    }
    ++at;
  }
  if (at >= code.size()) {
    return 0;
  }
  const std::uint8_t word = wide ? 8 : operand16 ? 2 : 4;
  const std::uint8_t op = code[at];
  switch (op) {
    case 0x88: case 0x8A: case 0x38: case 0x3A: case 0x84: case 0x80: case 0xC6: case 0xA4: case 0xAC:
    case 0xA6: case 0xAE: case 0x00: case 0x02: case 0x08: case 0x0A: case 0x20: case 0x22: case 0x30: case 0x32:
      return 1;
    case 0x89: case 0x8B: case 0x39: case 0x3B: case 0x85: case 0x81: case 0x83: case 0xC7: case 0xA5: case 0xAD:
    case 0xA7: case 0xAF: case 0x01: case 0x03: case 0x09: case 0x0B: case 0x21: case 0x23: case 0x29: case 0x2B:
    case 0x31: case 0x33: case 0xFF:
      return word;
    case 0x0F:
      if (at + 1 >= code.size()) return 0;
      switch (code[at + 1]) {
        case 0xB6: case 0xBE: return 1;
        case 0xB7: case 0xBF: return 2;
        case 0x10: case 0x11: case 0x28: case 0x29: case 0x6F: case 0x7F: return 16;
        default: return 0;
      }
    default:
      return 0;
  }
}

}  // namespace sim
