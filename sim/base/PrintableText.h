// Text from outside (board strings, file names) made safe to print: a terminal must not act on
// control characters hidden in a board file or a path.
#pragma once
#include <string>
#include <string_view>

namespace sim {

// `text` with every control character written out: \n, \r, \t, \xNN for the other C0 bytes
// and DEL, \u{NNNN} for the C1 range (U+0080 to U+009F), \xNN for each byte that is not
// UTF-8. Everything else, backslashes included, is kept as it is: the result is for people,
// not for reading back.
std::string Printable(std::string_view text);

}  // namespace sim
