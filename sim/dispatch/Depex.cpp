/*
 * Converts dependency expressions between bytes, instruction lists and text, and evaluates them.
 * ReadDepex is the gate: it tracks the stack depth while decoding and fills a Depex only when the
 * whole expression checks out, which lets EvaluateDepex run without bounds checks. EncodeDepex and
 * DepexText take any instruction list, so malformed expressions can still be built and shown.
 * Nothing is kept between calls; the installed protocols are asked for through a callback.
 */
#include "sim/dispatch/Depex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "sim/base/GuidNames.h"

namespace sim::dispatch {
namespace {

const char* OpName(DepexOp op) {
  switch (op) {
    case DepexOp::Before: return "BEFORE";
    case DepexOp::After: return "AFTER";
    case DepexOp::Push: return "PUSH";
    case DepexOp::And: return "AND";
    case DepexOp::Or: return "OR";
    case DepexOp::Not: return "NOT";
    case DepexOp::True: return "TRUE";
    case DepexOp::False: return "FALSE";
    case DepexOp::End: return "END";
    case DepexOp::Sor: return "SOR";
  }
  return "?";
}

// Settles the length of an instruction: 17 bytes with a GUID, 1 without. The encoder, the reader
// and the text all rely on it, so an opcode that gains an operand must be listed here.
bool HasGuid(DepexOp op) { return op == DepexOp::Push || op == DepexOp::Before || op == DepexOp::After; }

}  // namespace

std::vector<std::uint8_t> EncodeDepex(std::span<const DepexInstruction> program) {
  std::size_t size = 0;
  for (const DepexInstruction& instruction : program) size += 1 + (HasGuid(instruction.op) ? kDepexGuidSize : 0);
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const DepexInstruction& instruction : program) {
    out.push_back(static_cast<std::uint8_t>(instruction.op));
    if (HasGuid(instruction.op)) {
      // Copies the GUID as it lies in memory, which is the layout ReadDepex copies back.
      const auto* guid = reinterpret_cast<const std::uint8_t*>(&instruction.guid);
      out.insert(out.end(), guid, guid + kDepexGuidSize);
    }
  }
  return out;
}

// Decodes and checks in one pass. No values are computed, only how many results each step would
// leave on the stack, so the verdict does not depend on which protocols are installed.
DepexRead ReadDepex(std::span<const std::uint8_t> bytes) {
  DepexRead read;
  // Sets the fault and hands back the same object (no copy of what was decoded so far).
  auto fail = [&](std::size_t at, std::string reason) -> DepexRead&& {
    read.error = std::move(reason);
    read.errorOffset = at;
    // Drops a partly filled depex, while decoded stays for DepexText to show.
    read.depex = {};
    return std::move(read);
  };
  if (bytes.empty()) return fail(0, "empty expression: no END");
  // Room for every instruction the bytes hold, counted by their opcodes, in one allocation.
  std::size_t count = 0;
  // This pass judges nothing: an unknown opcode counts as one byte, and a cut-off GUID just
  // carries the offset past the end, which stops the loop.
  for (std::size_t at = 0; at < bytes.size(); ++count) {
    at += 1 + (bytes[at] <= static_cast<std::uint8_t>(DepexOp::Sor) && HasGuid(static_cast<DepexOp>(bytes[at]))
                   ? kDepexGuidSize
                   : 0);
  }
  read.decoded.reserve(count);

  std::size_t depth = 0;  // results on the evaluation stack
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::uint8_t code = bytes[at];
    // Must come before the cast and OpName, which expect a listed opcode.
    if (code > static_cast<std::uint8_t>(DepexOp::Sor)) {
      return fail(at, fmt::format("unknown opcode {:#04x} at offset {:#x}", code, at));
    }
    DepexInstruction instruction{static_cast<DepexOp>(code), {}};
    const char* name = OpName(instruction.op);
    if (HasGuid(instruction.op)) {
      // The loop condition keeps at below the size, so this subtraction cannot wrap.
      if (bytes.size() - at - 1 < kDepexGuidSize) {
        return fail(at, fmt::format("{} at offset {:#x} has a GUID cut off after {} of 16 bytes", name, at,
                                    bytes.size() - at - 1));
      }
      std::memcpy(&instruction.guid, bytes.data() + at + 1, kDepexGuidSize);
    }
    const std::size_t next = at + 1 + (HasGuid(instruction.op) ? kDepexGuidSize : 0);
    // Stored before the stack checks, so the instruction that breaks a rule still appears in the
    // text of a malformed expression.
    read.decoded.push_back(instruction);

    switch (instruction.op) {
      case DepexOp::Sor:
        if (at != 0) return fail(at, fmt::format("SOR at offset {:#x} is not the first opcode", at));
        read.depex.scheduleOnRequest = true;
        break;
      case DepexOp::Before:
      case DepexOp::After:
        // Requiring offset 0 also refuses SOR in front of BEFORE or AFTER.
        if (at != 0 || next >= bytes.size() || bytes[next] != static_cast<std::uint8_t>(DepexOp::End)) {
          return fail(at, fmt::format("{} at offset {:#x} is not the whole expression ({} <file> END)", name, at,
                                      name));
        }
        read.depex.kind = instruction.op == DepexOp::Before ? Depex::Kind::Before : Depex::Kind::After;
        read.depex.anchor = instruction.guid;
        ++depth;  // stands for the result END takes
        break;
      case DepexOp::Push:
      case DepexOp::True:
      case DepexOp::False:
        ++depth;
        break;
      case DepexOp::Not:
        if (depth < 1) return fail(at, fmt::format("stack underflow: NOT at offset {:#x} has no operand", at));
        break;
      case DepexOp::And:
      case DepexOp::Or:
        if (depth < 2) {
          return fail(at, fmt::format("stack underflow: {} at offset {:#x} has {} of 2 operands", name, at, depth));
        }
        // Two operands give way to one result: PUSH PUSH AND END runs through depths 1, 2, 1 and
        // passes.
        --depth;
        break;
      case DepexOp::End:
        if (depth == 0) return fail(at, fmt::format("END at offset {:#x} with an empty stack", at));
        if (depth > 1) return fail(at, fmt::format("END at offset {:#x} leaves {} results, not one", at, depth));
        if (next != bytes.size()) {
          // The fault's offset is the first trailing byte, while the message names the offset of
          // END.
          return fail(next, fmt::format("{} trailing bytes after END at offset {:#x}", bytes.size() - next, at));
        }
        read.depex.program = std::move(read.decoded);
        return read;
    }
    at = next;
  }
  return fail(bytes.size(), fmt::format("no END in {} bytes", bytes.size()));
}

std::string DepexText(std::span<const DepexInstruction> program) {
  std::string text;
  std::size_t size = 0;
  // An estimate for one allocation: a space plus the longest opcode name (6), then a space plus a
  // 36-character GUID. A longer name only makes the string grow.
  for (const DepexInstruction& instruction : program) size += 7 + (HasGuid(instruction.op) ? 37 : 0);
  text.reserve(size);
  for (const DepexInstruction& instruction : program) {
    if (!text.empty()) text += ' ';
    text += OpName(instruction.op);
    if (HasGuid(instruction.op)) {
      text += ' ';
      AppendGuidName(text, instruction.guid);
    }
  }
  return text;
}

// Bytes 06 03 give "TRUE AND (malformed: stack underflow: AND at offset 0x1 has 1 of 2 operands)".
std::string DepexText(const DepexRead& read) {
  if (read.Ok()) return DepexText(read.depex.program);
  std::string text = DepexText(read.decoded);
  if (!text.empty()) text += ' ';
  text += "(malformed: ";
  text += read.error;
  text += ')';
  return text;
}

std::string DepexText(std::span<const std::uint8_t> bytes) { return DepexText(ReadDepex(bytes)); }

bool EvaluateDepex(const Depex& depex, const ProtocolInstalled& installed) {
  if (depex.kind != Depex::Kind::Expression) return true;
  // The reader has checked the stack, so no step below can underflow. The stack is never
  // deeper than the program is long: short programs evaluate without an allocation.
  constexpr std::size_t kInline = 64;
  std::array<bool, kInline> inlineStack;
  std::unique_ptr<bool[]> heapStack;
  bool* stack = inlineStack.data();
  // An instruction pushes at most one result, so the program's length bounds the depth.
  if (depex.program.size() > kInline) {
    heapStack = std::make_unique<bool[]>(depex.program.size());
    stack = heapStack.get();
  }
  std::size_t depth = 0;
  for (const DepexInstruction& instruction : depex.program) {
    switch (instruction.op) {
      case DepexOp::Push: stack[depth++] = installed(instruction.guid); break;
      case DepexOp::True: stack[depth++] = true; break;
      case DepexOp::False: stack[depth++] = false; break;
      case DepexOp::Not: stack[depth - 1] = !stack[depth - 1]; break;
      case DepexOp::And:
      case DepexOp::Or: {
        // The right operand is popped and the left one's slot takes the result. Both were
        // evaluated earlier, so installed is asked about each PUSH reached, with no short circuit.
        bool right = stack[--depth];
        bool& left = stack[depth - 1];
        left = instruction.op == DepexOp::And ? (left && right) : (left || right);
        break;
      }
      case DepexOp::End: return depth == 1 && stack[0];
      case DepexOp::Sor:
      case DepexOp::Before:
      case DepexOp::After: break;
    }
  }
  return false;  // a Depex without END was not made by ReadDepex
}

// Looks at PUSH operands without evaluating the expression, so a nonempty result does not mean it
// fails: TRUE PUSH x OR END holds, yet x is listed when it is not installed. A BEFORE or AFTER
// anchor is not reported.
std::vector<EFI_GUID> MissingProtocols(const Depex& depex, const ProtocolInstalled& installed) {
  std::vector<EFI_GUID> missing;
  for (const DepexInstruction& instruction : depex.program) {
    if (instruction.op != DepexOp::Push || installed(instruction.guid)) continue;
    auto seen = std::find_if(missing.begin(), missing.end(), [&](const EFI_GUID& guid) { return SameGuid(guid, instruction.guid); });
    if (seen == missing.end()) missing.push_back(instruction.guid);
  }
  return missing;
}

}  // namespace sim::dispatch
