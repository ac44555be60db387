#include "sim/base/PrintableText.h"

#include <cstdint>

namespace sim {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` and its code point, or 0.
std::size_t Utf8Sequence(std::string_view text, char32_t& codePoint) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return 0;
  return length;
}

// "\xNN" and "\u{NNNN}" written digit by digit: refused board files are full of control bytes,
// and a format call per byte was most of the cost of their error messages.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(value >> (4 * i)) & 0xF];
}

void AppendByteEscape(std::string& out, std::uint8_t byte) {
  out += "\\x";
  AppendHex(out, byte, 2);
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // A run of plain printable ASCII goes in at once.
    std::size_t plain = 0;
    while (plain < text.size()) {
      const auto c = static_cast<std::uint8_t>(text[plain]);
      if (c < 0x20 || c >= 0x7F) break;
      ++plain;
    }
    if (plain != 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(text[0]);
    std::size_t used = 1;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x80) {
      AppendByteEscape(out, byte);  // the other C0 bytes and DEL
    } else {
      char32_t codePoint = 0;
      used = Utf8Sequence(text, codePoint);
      if (used == 0) {
        AppendByteEscape(out, byte);
        used = 1;
      } else if (codePoint <= 0x9F) {
        out += "\\u{";
        AppendHex(out, static_cast<std::uint32_t>(codePoint), 4);
        out += '}';
      } else {
        out.append(text.substr(0, used));
      }
    }
    text.remove_prefix(used);
  }
  return out;
}

}  // namespace sim
