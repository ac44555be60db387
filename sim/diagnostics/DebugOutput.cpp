/*
 * Turns print calls made through the protocol table into stored log entries. The constructor puts
 * PrintThunk in the table; the thunk looks up the active platform's print service, has
 * FormatDebugMessage build the text, and stores it with its level. The formatter walks the format
 * once and draws arguments from a Slots cursor, so it must take them in the order the caller laid
 * them out.
 */
#include "sim/diagnostics/DebugOutput.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/ActivePlatform.h"
#include "sim/base/FaultLog.h"

namespace sim {
namespace {

// Longest string argument read; a missing terminator must not run through memory.
constexpr std::size_t kMaxStringArgument = 4096;

// Cursor over the argument list. It knows no end, so the format alone decides how far it reads:
// the caller must supply one slot for each conversion that takes a value and one for each '*'.
class Slots {
 public:
  explicit Slots(VA_LIST marker) : next_(reinterpret_cast<const unsigned char*>(marker)) {}
  std::uint64_t Next() {
    std::uint64_t value = 0;
    std::memcpy(&value, next_, sizeof value);
    next_ += sizeof value;
    return value;
  }

 private:
  const unsigned char* next_;
};

std::string AsciiArgument(std::uint64_t address) {
  if (address == 0) {
    return "(null)";
  }
  const auto* text = reinterpret_cast<const char*>(address);
  return std::string(text, strnlen(text, kMaxStringArgument));
}

std::string Char16Argument(std::uint64_t address) {
  if (address == 0) {
    return "(null)";
  }
  const auto* text = reinterpret_cast<const char16_t*>(address);
  std::string out;
  for (std::size_t i = 0; i < kMaxStringArgument && text[i] != 0; ++i) {
    // The firmware's strings are UCS-2; anything beyond ASCII is shown as '?'.
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

// A body already at or over the width is returned uncut, and left wins over zero. With width 4,
// "-5" becomes "-005" with zero and "-5  " with left.
std::string Pad(std::string body, unsigned width, bool left, bool zero) {
  if (body.size() >= width) {
    return body;
  }
  std::size_t fill = width - body.size();
  if (left) {
    return body + std::string(fill, ' ');
  }
  if (zero) {
    // Zeros go after the sign.
    std::size_t at = (!body.empty() && body[0] == '-') ? 1 : 0;
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

VOID EFIAPI PrintThunk(UINTN Level, const CHAR8* Format, VA_LIST Marker) {
  // Print carries no `This`: it reaches the active platform's print service.
  DebugOutput& output = ActivePlatformScope::Need(&ActiveParts::debugOutput, "DebugOutputProtocol.Print");
  // The formatter dereferences the format at once, so null has to stop here; it is recorded as a
  // fault and nothing is logged.
  if (Format == nullptr) {
    ActivePlatformScope::Need(&ActiveParts::faults, "DebugOutputProtocol.Print")
        .Record("bad-debug-print", "DebugOutputProtocol.Print called with a NULL format");
    return;
  }
  output.Record(Level, FormatDebugMessage(Format, Marker));
}

}  // namespace

std::string FormatDebugMessage(const char* format, VA_LIST marker) {
  Slots slots(marker);
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    const char* start = p++;
    bool left = false;
    bool zero = false;
    for (; *p == '-' || *p == '0'; ++p) {
      (*p == '-' ? left : zero) = true;
    }
    unsigned width = 0;
    if (*p == '*') {
      // The width's slot comes before the value's: "%*d" with slots 6 and 42 gives 42 behind four
      // spaces.
      width = static_cast<unsigned>(slots.Next());
      ++p;
    } else {
      for (; *p >= '0' && *p <= '9'; ++p) {
        width = width * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    bool wide = false;
    for (; *p == 'l'; ++p) {
      wide = true;
    }
    std::string body;
    switch (*p) {
      case '%':
        body = "%";
        break;
      case 'd':
      case 'i': {
        std::uint64_t slot = slots.Next();
        // The narrowing keeps the sign of a 32-bit argument: slot 0xFFFFFFFF prints as -1 with %d
        // but as 4294967295 with %ld.
        std::int64_t value = wide ? static_cast<std::int64_t>(slot) : static_cast<std::int32_t>(slot);
        body = fmt::format("{}", value);
        break;
      }
      case 'u': {
        std::uint64_t slot = slots.Next();
        body = fmt::format("{}", wide ? slot : static_cast<std::uint32_t>(slot));
        break;
      }
      case 'x':
      case 'X': {
        std::uint64_t slot = slots.Next();
        std::uint64_t value = wide ? slot : static_cast<std::uint32_t>(slot);
        body = *p == 'x' ? fmt::format("{:x}", value) : fmt::format("{:X}", value);
        break;
      }
      case 'p':
        body = fmt::format("{:016X}", slots.Next());
        break;
      case 'c':
        body = std::string(1, static_cast<char>(slots.Next()));
        break;
      case 'a':
        body = AsciiArgument(slots.Next());
        break;
      case 's':
        body = Char16Argument(slots.Next());
        break;
      default:
        // Unknown or truncated: shown as written, consuming no argument.
        if (*p == '\0') {
          // Here p is on the terminator; returning keeps the loop's ++p from stepping past it.
          out.append(start);
          return out;
        }
        out.append(start, p + 1);
        continue;
    }
    out += Pad(std::move(body), width, left, zero && !left && *p != 'a' && *p != 's' && *p != 'c');
  }
  return out;
}

DebugOutput::DebugOutput() { protocol_.Print = PrintThunk; }

}  // namespace sim
