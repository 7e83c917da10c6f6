// Go-style quoting (%q) of texts and code points, for error messages and log values.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// Go's %q of a text: double quotes, backslash escapes, printable code points as they are,
// invalid bytes as \x.. .
std::string Quote(std::string_view s);
// Go's %q of a rune: single quotes ('a', '\'', '\x00', '\u00a0').
std::string QuoteRune(char32_t r);

}  // namespace ostrel::base
