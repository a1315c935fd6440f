// Hexadecimal digits and percent-encoded text (%XX, RFC 3986), read the one
// way every part of the tree reads them: the JSON reader's \u escapes, the
// metrics endpoint's request targets, a connection string's user
// information. Pure functions on text the caller owns; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 when it is
// none.
int HexDigitValue(char c);

// `text` with every '%' and two hexadecimal digits replaced by the byte they
// give; a '%' not followed by two hexadecimal digits is kept as it is.
std::string PercentDecode(std::string_view text);

}  // namespace platform
