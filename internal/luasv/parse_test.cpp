/*
 * Checks what the saved-variables reader makes of a text. Most tests hand pairs of input and
 * expected result to runCases, which sends each through Parse and then Emit, so one string
 * comparison covers the values, their order and the error text. Expected results are therefore in
 * the writer's form, not the input's: keys sorted, positions written out, numbers in a short form.
 * The later tests look at the parsed globals directly where the written text would hide something,
 * such as a raw byte, an entry count or the order of entries. No state passes from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "internal/luasv/luasv.h"

namespace ostrel::luasv {
namespace {

// The globals as the writer puts them, or "error: " and the reader's error text.
std::string readBack(std::string_view text) {
  // g must stay alive until Emit has run, since Emit works from the parsed globals and not from
  // the text.
  auto g = Parse(text);
  if (!g) return "error: " + g.error().Text();
  auto out = Emit(*g);
  // A prefix of its own keeps a failure of the writer from matching a case that expects an error
  // of the reader.
  if (!out) return "emit error: " + out.error().Text();
  return *out;
}

// Both members are std::string so that a case can hold a NUL byte: std::string("x = 1\0", 6) keeps
// all six bytes, where a plain literal would end at the NUL.
struct Case {
  std::string in;
  std::string want;
};

void runCases(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the input is
  // printed because all cases of a test share this one line.
  for (const Case& c : cases) EXPECT_EQ(readBack(c.in), c.want) << "input: " << c.in;
}

// Positional values count from 1 whatever explicit keys stand beside them, and the later entry
// wins: {[1] = 'a', 'b'} and {'a', [1] = 'b'} both end with "b" at 1. A positional nil uses up its
// index, so {nil, 2} holds only [2]. Written keys go numbers, strings, false, true, with 2 before
// 10 because numbers compare by value. The number 1, the string "1" and true are three different
// keys, while -0 and 0 are one.
TEST(Parse, Values) {
  runCases({
      {"", ""},
      {"  \t\r\n-- only a comment", ""},
      {"x = nil", "x = nil\n"},
      {"x = true y = false", "x = true\ny = false\n"},
      {"b = 1\na = 2\nb = 3", "a = 2\nb = 3\n"},
      {"x = 'it''s'", "error: line 1: expected a variable name, found '\\''"},
      {"x = \"a'b\" y = 'a\"b'", "x = \"a'b\"\ny = \"a\\\"b\"\n"},
      {"x = {nil, 2}", "x = {\n[2] = 2,\n}\n"},
      {"x = {[1] = 'a', 'b'}", "x = {\n[1] = \"b\",\n}\n"},
      {"x = {'a', [1] = 'b'}", "x = {\n[1] = \"b\",\n}\n"},
      {"x = {[1] = 'a', [1] = nil}", "x = {\n}\n"},
      {"x = {[1] = nil, [1] = 'a'}", "x = {\n[1] = \"a\",\n}\n"},
      {"x = {1; 2, 3,}", "x = {\n[1] = 1,\n[2] = 2,\n[3] = 3,\n}\n"},
      {"x = {[true] = 1, [false] = 0, ['b'] = 1, ['a'] = 2, [10] = 3, [2] = 4}",
       "x = {\n[2] = 4,\n[10] = 3,\n[\"a\"] = 2,\n[\"b\"] = 1,\n[false] = 0,\n[true] = 1,\n}\n"},
      {"x = {[1] = 'n', ['1'] = 's', [true] = 'b'}",
       "x = {\n[1] = \"n\",\n[\"1\"] = \"s\",\n[true] = \"b\",\n}\n"},
      {"x = {[-0] = 1, [0] = 2}", "x = {\n[0] = 2,\n}\n"},
      {"x = {{{}}}", "x = {\n[1] = {\n[1] = {\n},\n},\n}\n"},
      {"x--c\n=--c\n1--c", "x = 1\n"},
      {"x = 1 --[ not long\ny = 2 --[", "x = 1\ny = 2\n"},
  });
}

// Digits and exponent have to be judged together: 100000e-328 is 1e-323, still a double, and
// 0.000001e400 is 1e394, too large and so nil. At the small end 4e-324 rounds up to the smallest
// double, written 5e-324, while 2e-324 is below half of it and gives 0. Hex is whole numbers of up
// to 64 bits: sixteen F digits round to 2^64, and 0x10000000000000000 is an error rather than a
// wrapped value.
TEST(Parse, Numbers) {
  runCases({
      {"x = 12", "x = 12\n"},
      {"x = -12.5", "x = -12.5\n"},
      {"x = 007", "x = 7\n"},
      {"x = 1.", "x = 1\n"},
      {"x = .5", "x = 0.5\n"},
      {"x = -.5", "x = -0.5\n"},
      {"x = 1E3", "x = 1000\n"},
      {"x = 1e+3", "x = 1000\n"},
      {"x = 25e-6", "x = 2.5e-05\n"},
      {"x = -0", "x = 0\n"},
      {"x = 1e999", "x = nil\n"},
      {"x = -1e999", "x = nil\n"},
      {"x = 0.000001e400", "x = nil\n"},
      {"x = 1e-400", "x = 0\n"},
      {"x = 4e-324", "x = 5e-324\n"},
      {"x = 2e-324", "x = 0\n"},
      {"x = 100000e-328", "x = 1e-323\n"},
      {"x = 1e99999999999999999999999", "x = nil\n"},
      {"x = 1e-99999999999999999999999", "x = 0\n"},
      {"x = 0xff", "x = 255\n"},
      {"x = 0XfF", "x = 255\n"},
      {"x = -0x10", "x = -16\n"},
      {"x = 0xFFFFFFFFFFFFFFFF", "x = 1.8446744073709552e+19\n"},
      {"x = 0x10000000000000000", "error: line 1: malformed hex number"},
      {"x = 0x", "error: line 1: malformed hex number"},
      {"x = 0x1p4", "error: line 1: malformed hex number"},
      {"x = 0x1.8", "error: line 1: malformed hex number"},
      {"x = 0x1_0", "error: line 1: malformed hex number"},
      {"x = 0xg", "error: line 1: malformed hex number"},
      {"x = -0x", "error: line 1: malformed hex number"},
      {"x = +1", "error: line 1: expected a value, found '+'"},
      {"x = -", "error: line 1: malformed number"},
      {"x = .", "error: line 1: malformed number"},
      {"x = -.", "error: line 1: malformed number"},
      {"x = - 1", "error: line 1: malformed number"},
      {"x = 12abc", "error: line 1: malformed number"},
      {"x = 1.5.3", "error: line 1: malformed number"},
      {"x = 1e5x", "error: line 1: malformed number"},
      {"x = 1e5.", "error: line 1: malformed number"},
      {"x = 1e", "error: line 1: malformed number exponent"},
      {"x = 1e+", "error: line 1: malformed number exponent"},
      {"x = 1ex", "error: line 1: malformed number exponent"},
      {"x = -abc", "error: line 1: malformed number"},
      {"x = 1__", "error: line 1: malformed number"},
  });
}

// Each text is tried in the three places a value can stand, because nil acts differently in each:
// a global keeps it, a table drops it, and a key can't be it.
TEST(Parse, NonFiniteTextsReadAsNil) {
  for (std::string t : {"-nan(ind)", "NaN", "INF", "-Infinity", "1.#INF", "-1.#IND", "1.#QNAN",
                        "1e999", "nan(snan)", "-nan(0123456789abcdef)", "inf()", "iNfInItY"}) {
    EXPECT_EQ(readBack("x = " + t), "x = nil\n") << t;
    // The 2 must land at index 2, which shows that the dropped value still took position 1.
    EXPECT_EQ(readBack("x = {" + t + ", 2}"), "x = {\n[2] = 2,\n}\n") << t;
    // The text is accepted as a value first and then refused as a key, so the error is about the
    // key and not about a malformed number.
    EXPECT_EQ(readBack("x = {[" + t + "] = 1}"),
              "error: line 1: table key must be a string, number or boolean")
        << t;
  }
  // Near misses must not be taken for their beginning: "infinite" is read as one whole word, not
  // as "inf" with something after it, and ".#INF" fails for want of a digit before the point.
  runCases({
      // A payload longer than 16 characters, or unclosed, is not skipped and the "(" fails.
      {"x = nan(0123456789abcdefg)", "error: line 1: expected a variable name, found '('"},
      {"x = {nan(ab}", "error: line 1: expected ',' or '}' in table, found '('"},
      {"x = .#INF", "error: line 1: malformed number"},
      {"x = infinite", "error: line 1: \"infinite\" is not a data value"},
      {"x = -infinite", "error: line 1: malformed number"},
  });
}

// A decimal escape takes at most three digits, so \0671 is byte 67, "C", followed by the character
// "1". The writer uses three digits for the same reason: byte 1 followed by "2" must come out as
// \0012. Bytes from 128 up pass through a string unchanged, but an error message shows them as
// characters, so byte E9 after a backslash appears as the two UTF-8 bytes C3 A9. A backslash
// before a line end puts a line break in the string and still counts as a line.
TEST(Parse, Strings) {
  runCases({
      {R"(x = "\a\b\f\n\r\t\v\\\"\'")", "x = \"\\007\\008\\012\\n\\r\\009\\011\\\\\\\"'\"\n"},
      {R"(x = "\0012")", "x = \"\\0012\"\n"},
      {R"(x = "\65\066\0671")", "x = \"ABC1\"\n"},
      {R"(x = "\255")", "x = \"\xff\"\n"},
      {R"(x = "\256")", "error: line 1: escape \\256 is larger than 255"},
      {R"(x = "\999")", "error: line 1: escape \\999 is larger than 255"},
      {R"(x = "\x41")", "error: line 1: unknown escape \\x"},
      {R"(x = "\u{41}")", "error: line 1: unknown escape \\u"},
      {R"(x = "\z")", "error: line 1: unknown escape \\z"},
      {"x = \"\\\xe9\"", "error: line 1: unknown escape \\\xc3\xa9"},
      // A byte that doesn't print is quoted: no raw CR, ESC or NUL in the message.
      {"x = \"a\\\r\nb\"", "error: line 1: unknown escape \\'\\r'"},
      {"x = \"\\\x1b[2J\"", "error: line 1: unknown escape \\'\\x1b'"},
      {std::string("x = \"\\\0z\"", 8), "error: line 1: unknown escape \\'\\x00'"},
      {"x = \"\\\x7f\"", "error: line 1: unknown escape \\'\\x7f'"},
      {"x = \"\\\x85\"", "error: line 1: unknown escape \\'\\u0085'"},
      {"x = \"\\\xa0\"", "error: line 1: unknown escape \\'\\u00a0'"},
      {"x = \"\\ \"", "error: line 1: unknown escape \\ "},
      {"x = \"a\\\nb\"\ny = {", "error: line 3: table not closed"},
      {"x = \"a\\\nb\"", "x = \"a\\nb\"\n"},
      {"\n\nx = \"ab\ncd\"", "error: line 3: line break inside a string"},
      {"x = \"a\\tb\nc\"", "error: line 1: line break inside a string"},
      {"x = \"abc", "error: line 1: string not closed"},
      {"x = \"abc\\", "error: line 1: string not closed"},
      {"x = \"a\\tc", "error: line 1: string not closed"},
      {"x = 'abc\"", "error: line 1: string not closed"},
      {std::string("x = \"\0\x01\x7f\x80\xff\"", 11),
       std::string("x = \"\\000\\001\\127\x80\xff\"\n")},
  });
}

TEST(Parse, Structure) {
  runCases({
      {"x = {a = 1}", "error: line 1: \"a\" is not a data value"},
      {"x = 1; y = 2", "error: line 1: expected a variable name, found ';'"},
      {"local = 1", "error: line 1: \"local\" is a Lua keyword, not a variable name"},
      {"x = 1\n\nend = 2", "error: line 3: \"end\" is a Lua keyword, not a variable name"},
      {"x = True", "error: line 1: \"True\" is not a data value"},
      {"x = NIL", "error: line 1: \"NIL\" is not a data value"},
      {"x", "error: line 1: expected '=', found end of file"},
      {"x\n\n", "error: line 3: expected '=', found end of file"},
      {"x y", "error: line 1: expected '=', found 'y'"},
      {"x = ", "error: line 1: expected a value, found end of file"},
      {"x = }", "error: line 1: expected a value, found '}'"},
      {"1 = 2", "error: line 1: expected a variable name, found '1'"},
      {"x = {", "error: line 1: table not closed"},
      {"x = {1", "error: line 1: expected ',' or '}' in table, found end of file"},
      {"x = {1,\n", "error: line 2: table not closed"},
      {"x = {1 2}", "error: line 1: expected ',' or '}' in table, found '2'"},
      {"x = {,}", "error: line 1: expected a value, found ','"},
      {"x = {1,,2}", "error: line 1: expected a value, found ','"},
      {"x = {[1] 2}", "error: line 1: expected '=', found '2'"},
      {"x = {[1 2] = 3}", "error: line 1: expected ']', found '2'"},
      {"x = {[1] = }", "error: line 1: expected a value, found '}'"},
      {"x = {[1 = 2}", "error: line 1: expected ']', found '='"},
      {"x = {[1]}", "error: line 1: expected '=', found '}'"},
      {"x = {[nil] = 1}", "error: line 1: table key must be a string, number or boolean"},
      {"x = {[{}] = 1}", "error: line 1: table key must be a string, number or boolean"},
      {"x = --[[ long ]] 1", "x = 1\n"},
      {"x = 1\n--[==[ long ]==]", "x = 1\n"},
      {"x = 1\n\n--[=", "x = 1\n"},
      {"\xef\xbb\xbfx = 1", "error: line 1: expected a variable name, found '\xc3\xaf'"},
      {"\fx = 1", "error: line 1: expected a variable name, found '\\f'"},
      {"x = 1\vy = 2", "error: line 1: expected a variable name, found '\\v'"},
      {std::string("x = 1\0", 6), "error: line 1: expected a variable name, found '\\x00'"},
      {"x = f()", "error: line 1: \"f\" is not a data value"},
      {"x = 1 + 2", "error: line 1: expected a variable name, found '+'"},
      {"x.y = 1", "error: line 1: expected '=', found '.'"},
      {"x = -- comment\n", "error: line 2: expected a value, found end of file"},
  });
}

// Long comments ("--[", any number of "=", "[", up to "]", as many "=", "]") are skipped wherever
// a blank may stand, counting their line ends; any other "--" starts a line comment.
TEST(Parse, LongComments) {
  // Only a closer with the same number of "=" ends a comment, so after "--[==[" the texts "]]",
  // "]=]" and "]===]" are skipped. Openers inside are plain text too, except that "[[" within a
  // "--[[" comment is an error, reported on the line of the inner "[[". "--[=x" and "--[ [[" don't
  // complete an opener and run only to the end of their line.
  runCases({
      {"x = nil --[[ skipped inline function ]]", "x = nil\n"},
      {"x = {nil --[[ skipped userdata ]], 2, nil --[[ skipped recursive table ]]}",
       "x = {\n[2] = 2,\n}\n"},
      {"x = {\n\t[\"a\"] = nil --[[ nan ]],\n\t[\"b\"] = 1,\n}", "x = {\n[\"b\"] = 1,\n}\n"},
      {"x = {\n\t\"a\", -- [1]\n\tnil --[[ nan ]], -- [2]\n\t\"c\", -- [3]\n}",
       "x = {\n[1] = \"a\",\n[3] = \"c\",\n}\n"},
      {"x = 1 --[==[ ]] ]=] ]===] ] ==] ]==]y = 2", "x = 1\ny = 2\n"},
      {"x = 1 --[==[ [==[ [[ ]==] y = 2 --[[ [=[ ]] z = 3", "x = 1\ny = 2\nz = 3\n"},
      {"x = 1 --[=x\ny = 2 --[ [[\nz = 3", "x = 1\ny = 2\nz = 3\n"},
      {"x = 1 ---[[ a line comment ]]\ny = 2", "x = 1\ny = 2\n"},
      {"x = {--[[a]][--[[b]]1--[[c]]]--[[d]]=--[[e]]2--[[f]],--[[g]]}--[[h]]",
       "x = {\n[1] = 2,\n}\n"},
      {"x = '--[[ a string ]]'", "x = \"--[[ a string ]]\"\n"},
      {"x = --[[]]1--[[]]--[=[]=]", "x = 1\n"},
      // Line ends inside a comment count for the errors after it.
      {"x = 1 --[[\n\n\n]] y", "error: line 4: expected '=', found end of file"},
      {"x = {--[==[\r\n\r\n]==]\n@}", "error: line 4: expected a value, found '@'"},
      {"x = 1\n--[[ a\n]] --[[ b\n]]\n--[=[\n\n]=] y = {1 2}",
       "error: line 7: expected ',' or '}' in table, found '2'"},
      // An unclosed comment names the line it begins on.
      {"x = 1 --[[ never closed\n\n", "error: line 1: long comment not closed"},
      {"x = 1\n\n--[==[ a ]=]\n]]\n]===]", "error: line 3: long comment not closed"},
      {"x = {1, --[[", "error: line 1: long comment not closed"},
      {"x = 1 --[[\n[[ ]]", "error: line 2: \"[[\" inside a \"--[[\" comment"},
  });
}

// Every byte, as the reader describes it where a table separator was expected.
TEST(Parse, FoundDescriptions) {
  // Builds the expected description from the byte alone, apart from the reader, so that the two
  // can be compared over the whole byte range.
  auto want = [](int c) -> std::string {
    switch (c) {
      case '\'':
        return "'\\''";
      case '\\':
        return "'\\\\'";
      case 7:
        return "'\\a'";
      case 8:
        return "'\\b'";
      case 9:
        return "'\\t'";
      case 10:
        return "'\\n'";
      case 11:
        return "'\\v'";
      case 12:
        return "'\\f'";
      case 13:
        return "'\\r'";
    }
    // Control bytes without a letter escape are given in hex: byte 27 becomes '\x1b'.
    if (c < 32 || c == 127) return fmt::format("'\\x{:02x}'", c);
    if ((c >= 128 && c <= 160) || c == 173) return fmt::format("'\\u{:04x}'", c);
    std::string s = "'";
    if (c < 128) {
      s += static_cast<char>(c);
    } else {
      // Two-byte UTF-8 for code points 128 to 255: for E9 the top two bits give C3 and the low six
      // give A9.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s + "'";
  };
  for (int c = 0; c < 256; ++c) {
    // Blanks would be skipped, and a separator or "}" accepted, so these bytes give some other
    // result than the error expected below.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '}')
      continue;
    // The closed string and the blank after it make sure that the byte stands alone and can't be
    // read as part of the value before it.
    std::string in = "x = {'a' ";
    in += static_cast<char>(c);
    EXPECT_EQ(readBack(in), "error: line 1: expected ',' or '}' in table, found " + want(c))
        << "byte " << c;
  }
}

TEST(Parse, NestingLimit) {
  // n tables, each the only entry of the one around it: nested(2) is "x = {{}}".
  auto nested = [](int n) { return "x = " + std::string(n, '{') + std::string(n, '}'); };
  ASSERT_TRUE(Parse(nested(100)).has_value());
  EXPECT_EQ(readBack(nested(101)), "error: line 1: tables nested deeper than 100");
  // A hostile file nesting far deeper stops at the limit without deep recursion.
  EXPECT_EQ(readBack("x = " + std::string(1'000'000, '{')),
            "error: line 1: tables nested deeper than 100");
  // Tables opened in key position count towards the depth as well. The limit has to stop the
  // reader on the way in, since a table is refused as a key only once it has been read.
  EXPECT_EQ(readBack("x = " +
                     [] {
                       std::string s;
                       for (int i = 0; i < 500'000; ++i) s += "{[";
                       return s;
                     }()),
            "error: line 1: tables nested deeper than 100");
  // The depth goes down again after each table, so many siblings at depth 100 are fine.
  std::string wide = "x = " + std::string(99, '{');
  // The 99 open tables put each "{}" at depth 100. If closing a table didn't lower the depth, the
  // second sibling would already count as 101 and fail.
  for (int i = 0; i < 50; ++i) wide += "{},";
  wide += std::string(99, '}');
  EXPECT_TRUE(Parse(wide).has_value());
}

TEST(Parse, LineNumbers) {
  runCases({
      {"a = 1\nb = 2\nc = {\n[1] = 'x',\n[2] = \"y\n", "error: line 5: line break inside a string"},
      {"a = 1\r\nb = 2\r\nc = @", "error: line 3: expected a value, found '@'"},
      {"-- one\n-- two\n\n  x = {\n1,\n2\n3}",
       "error: line 7: expected ',' or '}' in table, found '3'"},
  });
}

// The first assignment is complete and valid, yet an error later in the text leaves the caller
// with the error alone and not with a part of the globals.
TEST(Parse, ErrorsReturnNoGlobals) {
  auto g = Parse("a = 1\nb = {");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Text(), "line 2: table not closed");
}

// Unlike a table entry, a global set to nil stays in the result, as does one whose number
// overflows, so a caller can tell "set to nil" from "not in the file".
TEST(Parse, GlobalsKeepNil) {
  auto g = Parse("x = nil\ny = 1e999\nz = 1");
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->size(), 3u);
  EXPECT_TRUE(g->at("x").IsNil());
  EXPECT_TRUE(g->at("y").IsNil());
  EXPECT_EQ(g->at("z").AsNumber(), 1);
}

TEST(Parse, ReadsBytesExactly) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    // Just three bytes need an escape: a raw line feed is an error inside a string, a quote would
    // close it and a backslash would start an escape. The others, NUL and CR among them, go in
    // raw.
    if (c == '\n')
      all += "\\n";
    else if (c == '"' || c == '\\')
      all += std::string("\\") + static_cast<char>(c);
    else
      all += static_cast<char>(c);
  }
  auto g = Parse("s = \"" + all + "\"");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  std::string_view s = g->at("s").AsString();
  ASSERT_EQ(s.size(), 256u);
  // Where char is signed, byte 200 would compare as -56 without the cast.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(static_cast<unsigned char>(s[c]), c);
}

TEST(Parse, UnsortedAndRepeatedKeys) {
  // Keys arriving out of order, repeated and removed end up sorted with the last value winning.
  std::string in = "t = {";
  for (int i = 999; i >= 0; --i) in += fmt::format("[{}] = {}, ", i, i);
  // Removes the even keys 0 to 998 after they were set, leaving the 500 odd ones. The entry for 1
  // that follows replaces a value and adds no key, so the length stays 500.
  for (int i = 0; i < 1000; i += 2) in += fmt::format("[{}] = nil, ", i);
  in += "[1] = 'one'}";
  auto g = Parse(in);
  ASSERT_TRUE(g.has_value());
  const Table* t = g->at("t").TableOrNull();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Len(), 500u);
  EXPECT_EQ(t->Get(1).AsString(), "one");
  EXPECT_EQ(t->Get(3).AsNumber(), 3);
  EXPECT_TRUE(t->Get(2).IsNil());
  // Starts below the smallest key left, 1. The strict comparison in the loop then catches a key
  // that appears twice as well as one out of order.
  double prev = -1;
  for (const auto& [k, v] : *t) {
    EXPECT_GT(k.AsNumber(), prev);
    prev = k.AsNumber();
  }
}

// Tables of every size with keys in random order, repeated and removed, against a plain model:
// the last entry for a key wins and nil removes it.
TEST(Parse, KeysInAnyOrderMatchAModel) {
  // The fixed seed repeats the same tables from run to run, so a failure can be reproduced.
  std::mt19937_64 rng(99);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<Value> pool;
  // Gives negative, fractional and repeated numbers: i = 0 gives -5, i = 1 gives -3.5, and i = 2
  // and i = 3 both give -2.
  for (int i = 0; i < 40; ++i) pool.push_back(static_cast<double>(i) - 5 + (i % 3) * 0.5);
  pool.push_back(-0.0);
  pool.push_back(1e300);
  pool.push_back(true);
  pool.push_back(false);
  // Keys built on this prefix agree in at least their first 20 bytes, so a comparison that looks
  // only at the start of a string would put them in the wrong order or merge them.
  const std::string shared(24, 'p');
  for (std::string s :
       std::vector<std::string>{"", "a", std::string("a\0", 2), std::string("a\0b", 3), "ab", "b",
                                "\x7f", "\x80", "\xff"})
    pool.push_back(s);
  for (int i = 0; i < 30; ++i) {
    pool.push_back(shared + std::string(pick(3), static_cast<char>('a' + pick(3))));
    // The last byte can be any value, which tests that bytes from 128 up sort above ASCII and that
    // NUL counts as part of the key.
    pool.push_back(shared.substr(0, 20 + pick(5)) + std::string(1, static_cast<char>(pick(256))));
  }
  auto keyText = [](const Value& k) { return *EmitValue(k); };
  // The pool has 113 values, so a table of 2000 entries must set and remove the same keys many
  // times over, while the small sizes repeat few.
  for (size_t size : {3, 16, 17, 40, 200, 2000}) {
    // The written text identifies a key, and the pair beside it keeps the key as a Value for
    // sorting and comparing later.
    std::map<std::string, std::pair<Value, Value>> model;  // by the key's text
    std::string text = "t = {";
    for (size_t i = 0; i < size; ++i) {
      const Value& k = pool[pick(pool.size())];
      // About one entry in five is a nil. It may name a key that isn't there, which must do
      // nothing, and a later entry may set a removed key again.
      bool remove = pick(5) == 0;
      text += "[" + keyText(k) + "] = " + (remove ? "nil" : std::to_string(i)) + ",\n";
      if (remove)
        model.erase(keyText(k));
      else
        model[keyText(k)] = {k, static_cast<double>(i)};
    }
    text += "}";
    auto g = Parse(text);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    std::vector<std::pair<Value, Value>> want;
    for (auto& [_, kv] : model) want.push_back(kv);
    // The map is ordered by text, where "10" comes before "2", so the expected entries are put in
    // the table's key order before comparing by index.
    std::sort(want.begin(), want.end(),
              [](auto& a, auto& b) { return CompareKeys(a.first, b.first) < 0; });
    const Table* t = g->at("t").TableOrNull();
    // Must stop the test on a mismatch, because the loop below indexes the table's entries up to
    // want.size().
    ASSERT_EQ(t->Len(), want.size()) << size;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(t->Entries()[i].key, want[i].first) << size << " at " << i;
      EXPECT_EQ(t->Entries()[i].value, want[i].second) << size << " at " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::luasv
