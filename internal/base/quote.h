// Quoting of texts and code points, for error messages and log values.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// A text in double quotes: " and \ after a backslash, printable code points (IsPrint) as they
// are, \a \b \f \n \r \t \v, other code points below U+0020 and DEL as \x.., other code points
// as \u.... or \U........ (lower-case hex), and every byte of invalid UTF-8 as \x.. .
std::string Quote(std::string_view s);
// A code point in single quotes, escaped as Quote escapes it, with ' escaped in place of " ('a',
// '\'', '\x00', '\u00a0'); a surrogate or a value past U+10FFFF as U+FFFD.
std::string QuoteRune(char32_t r);

}  // namespace ostrel::base
