// DXE dependency expressions: the byte format of a DXE_DEPEX section, a strict reader that
// names what is wrong and where, an encoder, a decoder to text and an evaluator over the
// protocols a platform has installed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Base.h"

namespace sim::dispatch {

enum class DepexOp : std::uint8_t {
  Before = 0x00,  // BEFORE <file GUID>: start just before that file; the whole expression
  After = 0x01,   // AFTER <file GUID>: start just after that file; the whole expression
  Push = 0x02,    // PUSH <protocol GUID>: true when the protocol is installed
  And = 0x03,
  Or = 0x04,
  Not = 0x05,
  True = 0x06,
  False = 0x07,
  End = 0x08,
  Sor = 0x09,  // schedule on request: first opcode, the rest an ordinary expression
};

inline constexpr std::size_t kDepexGuidSize = sizeof(EFI_GUID);

// Two GUIDs compared as two 64-bit halves: inline loads, no library call per comparison.
inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  std::uint64_t left[2];
  std::uint64_t right[2];
  std::memcpy(left, &a, sizeof left);
  std::memcpy(right, &b, sizeof right);
  return left[0] == right[0] && left[1] == right[1];
}

struct DepexInstruction {
  DepexOp op = DepexOp::End;
  EFI_GUID guid{};  // the operand of PUSH, BEFORE and AFTER
};

// Raw encoding of any instruction list, well formed or not (tests and seeds build faulty ones).
std::vector<std::uint8_t> EncodeDepex(std::span<const DepexInstruction> program);

// A depex that passed every check.
struct Depex {
  enum class Kind { Expression, Before, After };
  Kind kind = Kind::Expression;
  bool scheduleOnRequest = false;  // SOR came first
  EFI_GUID anchor{};               // the file named by BEFORE or AFTER
  std::vector<DepexInstruction> program;  // every instruction as read, SOR and END included
};

struct DepexRead {
  std::string error;   // empty when well formed: otherwise what is wrong and at which offset
  std::size_t errorOffset = 0;
  Depex depex;         // valid only when error is empty
  std::vector<DepexInstruction> decoded;  // the instructions read up to the fault, for text (empty when
                                          // well formed: they are depex.program)
  bool Ok() const { return error.empty(); }
};

// Refuses an empty expression, an unknown opcode, a cut-off GUID, SOR anywhere but first,
// BEFORE/AFTER that are not the whole expression, a stack underflow, END leaving anything
// but one result, a missing END and bytes after END.
DepexRead ReadDepex(std::span<const std::uint8_t> bytes);

// "PUSH EFI_PCD_PROTOCOL PUSH TokenPcdProtocol AND END": known GUIDs by name, others as text.
std::string DepexText(std::span<const DepexInstruction> program);
// The text of a section's bytes; a malformed one ends in "(malformed: <reason>)".
std::string DepexText(std::span<const std::uint8_t> bytes);
// The same for bytes already read: the text of what was decoded, and the fault if any.
std::string DepexText(const DepexRead& read);

using ProtocolInstalled = std::function<bool(const EFI_GUID&)>;

// Whether the expression holds. BEFORE and AFTER name no protocol: they hold, and the
// dispatcher places the file next to its anchor. SOR is left to the dispatcher too.
bool EvaluateDepex(const Depex& depex, const ProtocolInstalled& installed);

// The protocols the expression pushes that are not installed, each once, in first-use order.
std::vector<EFI_GUID> MissingProtocols(const Depex& depex, const ProtocolInstalled& installed);

}  // namespace sim::dispatch
