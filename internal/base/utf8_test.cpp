#include "internal/base/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

namespace ostrel::base {
namespace {

// The printable rule (ASCII space to tilde; from U+0080 on, letters, marks, numbers, punctuation
// and symbols), from ICU's general categories: the oracle the table was built from. When ICU's
// Unicode version moves on this fails; rebuild the table with tools/gen-printable.
bool icuPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

TEST(UTF8, SpaceAgreesWithICU) {
  int wrong = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (IsSpace(r) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(r))) && ++wrong <= 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(wrong, 0);
  for (char32_t r : {char32_t{0x110000}, char32_t{0xFFFFFFFF}, char32_t{0x200B}, char32_t{0xFEFF},
                     char32_t{0x180E}, char32_t{0xFFFD}, char32_t{0}})
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
}

TEST(UTF8, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");  // an invalid byte is no white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\u2003\u200Bx\u200B\u2003"), "\u200Bx\u200B");  // zero-width space stays
  EXPECT_EQ(TrimSpace("\u0085\u1680\u2028\u2029\u202F\u205F"), "");
  EXPECT_EQ(TrimSpace("\xE3\x80"), "\xE3\x80");  // a cut-off U+3000 is two invalid bytes
}

TEST(UTF8, PrintableTableAgreesWithICU) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  int wrong = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (IsPrint(r) != icuPrintable(r) && ++wrong <= 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r) << " (Unicode " << int(v[0])
                    << "." << int(v[1]) << "): rebuild internal/base/printable.inc";
  }
  EXPECT_EQ(wrong, 0);
  for (char32_t r : {char32_t{0x110000}, char32_t{0xFFFFFFFF}}) EXPECT_FALSE(IsPrint(r));
  // A few by name: letters and symbols print; spaces other than ' ', controls, format
  // characters, surrogates, private use and unassigned code points don't.
  for (char32_t r : {U'a', U'é', U'€', U'中', U'😀', U'\u0301'})
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  for (char32_t r : {U'\u00A0', U'\u2028', U'\u200B', U'\uE000', char32_t{0xD800}, char32_t{0x0378},
                     U'\u007F', U'\t'})
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace ostrel::base
