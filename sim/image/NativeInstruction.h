// The instructions of a natively running image that the platform emulates when the CPU
// stops on them: port input and output, RDMSR, a 32-bit load from the MMIO page, and CPUID
// (seen only while single-stepping).
#pragma once
#include <cstdint>
#include <span>

namespace sim {

enum class NativeOp : std::uint8_t { Unknown, PortIn, PortOut, ReadMsr, Cpuid, Load32 };

struct NativeInstruction {
  NativeOp op = NativeOp::Unknown;
  std::uint8_t length = 0;         // bytes, prefixes included
  std::uint8_t width = 0;          // port accesses: 1, 2 or 4 bytes
  bool portInDx = false;           // port accesses: DX holds the port, else `port` does
  std::uint8_t port = 0;           // the immediate port
  std::uint8_t reg = 0;            // Load32: destination register, 0 (RAX) to 15 (R15)
};

// Decodes the instruction at the start of `code` (at most 15 bytes are looked at). Anything
// outside the forms above, or cut short by the end of `code`, is Unknown.
NativeInstruction DecodeNativeInstruction(std::span<const std::uint8_t> code);

// The bytes the instruction at the start of `code` reads or writes through its memory
// operand, for the common moves, compares and string moves; 0 when the form is not known.
std::uint8_t MemoryOperandWidth(std::span<const std::uint8_t> code);

}  // namespace sim
