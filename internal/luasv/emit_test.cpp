/*
 * Compares the writer's exact output and error messages for numbers, strings, tables and globals,
 * and probes the nesting limit and the rules for names. Single values go through one helper that
 * turns either outcome into a string. The nesting and round-trip tests also feed the text to Parse
 * and expect equal values, so they depend on the reader as well as the writer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/luasv/luasv.h"
#include "internal/luasv/random_internal.h"

namespace ostrel::luasv {
namespace {

std::string emitted(const Value& v) {
  auto r = EmitValue(v);
  return r ? *r : "error: " + r.error().Text();
}

// The cases pin where exponents begin: whole numbers stay plain up to 999999999999999 and switch
// at 1e15, but 1234567.5 already has one. On the small side 0.0001 is plain and 0.000025 is not.
// Negative zero loses its sign.
TEST(Emit, Numbers) {
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-5, "-5"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {999999999999999, "999999999999999"},
      {-999999999999999, "-999999999999999"},
      {1e15, "1e+15"},
      {-1e15, "-1e+15"},
      {9007199254740992, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000025, "2.5e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emitted(c.v), c.want) << c.v;
  }
  EXPECT_EQ(emitted(NAN), "error: NaN can't be written as a Lua number");
  EXPECT_EQ(emitted(INFINITY), "error: +Inf can't be written as a Lua number");
  EXPECT_EQ(emitted(-INFINITY), "error: -Inf can't be written as a Lua number");
}

// The control-byte case passes its length of 5 because a plain C string would end at the leading
// NUL. The last literal is split in two since a hex escape takes every hex digit after it, so the
// 9 would become part of \x01.
TEST(Emit, Strings) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"l1\nl2\r", R"("l1\nl2\r")"},
      {std::string("\0\x01\t\x1f\x7f", 5), R"("\000\001\009\031\127")"},
      {"\x80\xff\xc3\xa9", "\"\x80\xff\xc3\xa9\""},
      {"9\x01"
       "9",
       R"("9\0019")"},
  };
  for (const auto& c : cases) EXPECT_EQ(emitted(Value(c.in)), c.want) << c.in;
}

TEST(Emit, Tables) {
  auto t = NewTable();
  EXPECT_EQ(emitted(t), "{\n}");
  // Keys are set out of order on purpose: the output has numbers ascending, then strings by bytes,
  // then false before true.
  t->Set(10, 1);
  t->Set(2, 2);
  t->Set("b", 3);
  t->Set("a", 4);
  t->Set(true, 5);
  t->Set(false, 6);
  auto inner = NewTable();
  inner->Set("k", "v");
  t->Set("z", inner);
  EXPECT_EQ(
      emitted(t),
      "{\n[2] = 2,\n[10] = 1,\n[\"a\"] = 4,\n[\"b\"] = 3,\n[\"z\"] = {\n[\"k\"] = \"v\",\n},\n"
      "[false] = 6,\n[true] = 5,\n}");
}

TEST(Emit, Globals) {
  EXPECT_EQ(*Emit({}), "");
  auto t = NewTable();
  t->Set(1, "one");
  // Byte order puts B (66) before _ (95) before a (97). A global holding nil is still written.
  auto out = Emit({{"b", 2}, {"a", t}, {"_c", Value()}, {"B", true}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "B = true\n_c = nil\na = {\n[1] = \"one\",\n}\nb = 2\n");

  auto bad = Emit({{"x", NAN}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "x: NaN can't be written as a Lua number");

  // The value 1 is fine in each case, so only the name can fail. The message shows the name
  // quoted, with a newline or a stray byte escaped.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"", R"("" is not a valid variable name)"},
           {"1a", R"("1a" is not a valid variable name)"},
           {"end", R"("end" is not a valid variable name)"},
           {"a b", R"("a b" is not a valid variable name)"},
           {"a\n", R"("a\n" is not a valid variable name)"},
           {"\xff", R"("\xff" is not a valid variable name)"},
       }) {
    auto r = Emit({{name, 1}});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(Emit, NestingLimit) {
  // nest(1) is one empty table and each further level wraps it once, so nest(100) ends at depth 99
  // and nest(101) reaches the refused depth 100.
  auto nest = [](int levels) {
    Value v = NewTable();
    for (int i = 1; i < levels; ++i) {
      auto t = NewTable();
      t->Set(1, v);
      v = t;
    }
    return v;
  };
  auto hundred = EmitValue(nest(100));
  ASSERT_TRUE(hundred.has_value());
  // The reader has to accept the deepest nesting the writer produces, or such a file could be
  // saved but not loaded.
  auto back = Parse("x = " + *hundred);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->at("x"), nest(100));
  EXPECT_EQ(emitted(nest(101)), "error: tables nested deeper than 100");
  EXPECT_EQ(Emit({{"deep", nest(101)}}).error().Text(), "deep: tables nested deeper than 100");

  // A table that contains itself must end in the depth error instead of endless recursion.
  auto self = NewTable();
  self->Set("me", self);
  EXPECT_EQ(emitted(self), "error: tables nested deeper than 100");
  self->Set("me", Value());  // break the cycle so the table is freed
}

// Keywords match as whole words and by case, so End, iff and nil_ pass while end, if and nil fail.
TEST(IsValidName, Cases) {
  for (const char* ok : {"x", "_", "OstrelDB", "a1_B2", "_G", "nil_", "End", "iff"})
    EXPECT_TRUE(IsValidName(ok)) << ok;
  for (const char* bad :
       {"",     "1x",     "a-b",    "a.b",    "é",    " x",       "x ",    "and",  "break", "do",
        "else", "elseif", "end",    "false",  "for",  "function", "if",    "in",   "local", "nil",
        "not",  "or",     "repeat", "return", "then", "true",     "until", "while"})
    EXPECT_FALSE(IsValidName(bad)) << bad;
}

TEST(Emit, RoundTrip) {
  detail::RandomValues r(20240601);
  for (int round = 0; round < 200; ++round) {
    Globals g = r.globals(round);
    auto text = Emit(g);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto back = Parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << *text;
    EXPECT_EQ(*back, g) << *text;
    // Emitting what was read must give the same bytes, which equal values alone would not show.
    EXPECT_EQ(*Emit(*back), *text);
  }
}

}  // namespace
}  // namespace ostrel::luasv
