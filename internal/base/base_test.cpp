/*
 * Exercises the base library in one binary: errors, text and number formatting, UTF-8, times,
 * logging, JSON and files. Text tests are largely tables that pair an input with its exact result
 * and print the case that fails. Tests that depend on the time zone set TZ, call tzset and unset
 * it again at the end, since the environment is shared by the whole process. File tests work in
 * the folder that the TempDir fixture hands them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "internal/base/ascii.h"
#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

// Is compares identity and not text, so these two stand for two distinct kinds of error and can be
// shared by the tests below.
const Error ErrTest = Error::Sentinel("test sentinel");
const Error ErrOther = Error::Sentinel("other sentinel");

TEST(Error, WrapJoinIsAs) {
  // Wrapping puts the context and a colon before the inner text while Is still finds the inner
  // error, here through one level and below through two.
  Error e = Wrap(ErrTest, "account {}", "Main");
  EXPECT_EQ(e.Text(), "account Main: test sentinel");
  EXPECT_TRUE(Is(e, ErrTest));
  EXPECT_FALSE(Is(e, ErrOther));
  Error outer = Wrap(e, "pass");
  EXPECT_EQ(outer.Text(), "pass: account Main: test sentinel");
  EXPECT_TRUE(Is(outer, ErrTest));

  // Joined errors are searched too, and their texts go one per line.
  auto joined = Join({Error("plain"), outer});
  // Join yields an optional: empty for an empty list, otherwise one error whose members Is can
  // find.
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Text(), "plain\npass: account Main: test sentinel");
  EXPECT_TRUE(Is(*joined, ErrTest));
  EXPECT_TRUE(Is(Wrap(*joined, "combat log"), ErrTest));
  EXPECT_FALSE(Join({}).has_value());

  // Two plain errors with the same text are different errors.
  Error a("same"), b("same");
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(Wrap(a, "x"), a));

  // A copy keeps its sentinel identity; an error can count as another sentinel.
  Error copy = ErrTest;
  EXPECT_TRUE(Is(copy, ErrTest));
  // Matching makes an error with its own text count as ErrOther too, and Wrap keeps that link.
  Error slow = Error("HTTP 429").Matching(ErrOther);
  EXPECT_TRUE(Is(Wrap(slow, "upload"), ErrOther));

  struct Payload {
    int status;
  };
  Error withPayload = Error("bad status").WithPayload(Payload{503});
  // As looks for a payload by its type through the wrapping and gives null when there is none.
  const Payload* p = As<Payload>(Wrap(withPayload, "call"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(As<Payload>(Error("none")), nullptr);
}

TEST(Error, PartialKeepsWhatWasDoneBesideTheError) {
  Partial<std::vector<int>> whole({1, 2});
  EXPECT_TRUE(whole.Complete());
  EXPECT_FALSE(whole.Err());
  EXPECT_TRUE(whole.Status());

  // A cut result carries both the value so far and the error; Status turns it into a plain success
  // or failure for callers that don't need the value.
  Partial<std::vector<int>> cut({1}, Wrap(ErrTest, "read"));
  EXPECT_FALSE(cut.Complete());
  ASSERT_TRUE(cut.Err());
  EXPECT_EQ(cut.Err()->Text(), "read: test sentinel");
  EXPECT_EQ(cut.Value(), std::vector<int>{1});
  Result<void> status = cut.Status();
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), ErrTest));

  Partial<int> counted;
  counted.Value() += 3;
  counted.CutShort(Error("first"));
  // A second CutShort replaces the error of the first, and the value counted so far stays.
  counted.CutShort(Error("second"));
  EXPECT_EQ(counted.Value(), 3);
  EXPECT_EQ(counted.Err()->Text(), "second");
  EXPECT_EQ(std::move(counted).Value(), 3);
}

Result<int> half(int v) {
  if (v % 2) return Failf("{} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // The macro returns half's error from quarter at once, or else declares the variable with the
  // value. For 6 the first call gives 3 and the second fails with "3 is odd", which comes out
  // unchanged; for 8 the values are 4 and 2.
  OSTREL_ASSIGN_OR_RETURN(int h, half(v));
  OSTREL_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().Text(), "3 is odd");
}

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag: format char
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  // Between single quotes it is the single quote that needs the backslash and not the double one.
  // A surrogate such as 0xD800 is no character and comes out as U+FFFD.
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune(0xa0), R"('\u00a0')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

// Whole numbers stay plain up to 15 digits, so 999999999999999 is written out and 1e15 gets an
// exponent. Fractions switch earlier: 123456.5 is plain, 1234567.5 is not. Negative zero loses its
// sign.
TEST(Text, NumberText) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {1e15, "1e+15"},
      {999999999999999, "999999999999999"},
      {-999999999999999, "-999999999999999"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {1e100, "1e+100"},
      {-1.5, "-1.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
  // FormatFloatG gives a whole number an exponent already at 1e6, far below the 1e15 of
  // FormatNumber.
  EXPECT_EQ(FormatFloatG(100), "100");
  EXPECT_EQ(FormatFloatG(1e6), "1e+06");
}

// Units below the largest are kept even when zero, as in "2h0m0s". The last case is the smallest
// int64, whose positive counterpart doesn't fit, so the formatter can't simply negate its input.
TEST(Text, Durations) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {-90s, "-1m30s"},
      {3h + 1ms, "3h0m0.001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

TEST(Text, Utf8Decoding) {
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").r, 0x20ac);
  // A broken sequence counts as one byte wide, so a reader can step on and try again at the next
  // byte; width 0 is left for the empty text.
  EXPECT_EQ(DecodeRune("\xe2\x82").width, 1u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").r, kRuneError);  // above U+10FFFF
  EXPECT_EQ(DecodeRune("").width, 0u);
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Text, CheckedConversions) {
  EXPECT_EQ(ToInt64Exact(42.0), 42);
  EXPECT_FALSE(ToInt64Exact(42.5));
  EXPECT_FALSE(ToInt64Exact(std::nan("")));
  EXPECT_FALSE(ToInt64Exact(INFINITY));
  // 2^63 is one more than the largest int64, while -2^63 is exactly the smallest, so the two ends
  // behave differently.
  EXPECT_FALSE(ToInt64Exact(9223372036854775808.0));
  EXPECT_EQ(ToInt64Exact(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ToInt64Trunc(-2.9), -2);
  EXPECT_EQ(WholeIn(5, 1, 5), 5);
  EXPECT_FALSE(WholeIn(6, 1, 5));
  EXPECT_EQ(ParseInt64("-12"), -12);
  // A leading plus is refused here, so RetryWait has to strip it before it calls.
  EXPECT_FALSE(ParseInt64("+12"));
  EXPECT_FALSE(ParseInt64("12x"));
  EXPECT_FALSE(ParseInt64("99999999999999999999"));
  EXPECT_FALSE(ParseUint64("-1"));
  EXPECT_EQ(ParseDouble("1e999"), HUGE_VAL);
  EXPECT_EQ(ParseDouble("-1e-999"), -0.0);
  EXPECT_EQ(ParseDouble("0.1"), 0.1);
  EXPECT_FALSE(ParseDouble("inf"));
  EXPECT_FALSE(ParseDouble("nan"));
  EXPECT_FALSE(ParseDouble(" 1"));
}

// Texts beyond the double range read as strtod reads them: a zero of the text's sign when the
// value is too small, an infinity of its sign when too large, whatever the exponent's sign.
TEST(Text, ParseDoubleOutOfRangeAsStrtod) {
  // The size here comes from the digits and not from the exponent: tiny is 1e-331 with no exponent
  // at all, and huge is about 1e321 although its exponent is negative.
  const std::string tiny = "0." + std::string(330, '0') + "1";
  const std::string huge = std::string(331, '9') + "e-10";
  // Other texts mix the two: 1 with 400 zeros and e-50 is 1e350, and 20 zeros after the point with
  // 1e330 give 1e309, both too large. 2e-324 is less than half the smallest double, about
  // 4.9e-324, and rounds to zero.
  const std::string texts[] = {
      tiny,
      huge,
      std::string(400, '0') + "1e-400",
      "1" + std::string(400, '0') + "e-50",
      "0.0000001e-320",
      "." + std::string(20, '0') + "1e330",
      "1e999",
      "1e-999",
      "1e99999999999999999999",
      "1e-99999999999999999999",
      "1e+400",
      "2e-324",
  };
  for (const std::string& t : texts) {
    for (const std::string& text : {t, "-" + t}) {
      std::optional<double> got = ParseDouble(text);
      ASSERT_TRUE(got.has_value()) << text;
      const double want = std::strtod(text.c_str(), nullptr);
      // Guards the table itself: each text must really lie outside the range.
      EXPECT_TRUE(want == 0 || std::isinf(want)) << text;
      EXPECT_EQ(*got, want) << text;
      // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
    }
  }
}

TEST(Text, Hex) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexDecode("01AB"), std::string("\x01\xab"));
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
  static_assert(HexDigit('7') == 7 && HexDigit('c') == 12 && HexDigit('C') == 12 &&
                HexDigit('g') == -1);
}

// With plus set, "+" means a blank, while "%2B" still gives a plus sign. On failure the position
// of the offending percent sign is reported: 2 in "ab%", 1 in "x%zz".
TEST(Text, PercentDecode) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> want;
    size_t bad;
  };
  for (const Case& c : {Case{"a%20b%2Fc%2f", false, "a b/c/", 0}, Case{"a+b", false, "a+b", 0},
                        Case{"a+b%2B", true, "a b+", 0},
                        Case{"%00%ff", false, std::string("\0\xff", 2), 0}, Case{"", false, "", 0},
                        Case{"ab%", false, std::nullopt, 2}, Case{"%4", false, std::nullopt, 0},
                        Case{"x%zz", true, std::nullopt, 1}, Case{"%4g", false, std::nullopt, 0}}) {
    size_t bad = 99;
    EXPECT_EQ(PercentDecode(c.in, c.plus, &bad), c.want) << c.in;
    if (!c.want) {
      EXPECT_EQ(bad, c.bad) << c.in;
    }
  }
}

TEST(Text, ASCIICase) {
  EXPECT_EQ(ToLowerASCII("Content-Type: ÄB\x80Z"), "content-type: Äb\x80z");
  // "@" and "[" are the neighbours of "A" and "Z", where a range off by one would show.
  static_assert(ToLowerASCII('Q') == 'q' && ToLowerASCII('[') == '[' && ToLowerASCII('@') == '@');
  EXPECT_TRUE(EqualFoldASCII("Retry-After", "retry-AFTER"));
  EXPECT_FALSE(EqualFoldASCII("Retry-After", "Retry-Afte"));
  EXPECT_FALSE(EqualFoldASCII("\xc4", "\xe4"));  // only ASCII letters fold
  // These two differ by the same single bit, 0x20, as "A" and "a", so folding by that bit alone
  // would match them.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
}

// The ten ASCII digits only: no other byte (a signed one included), no end-of-input -1, no digit
// of another script.
TEST(Text, ASCIIDigits) {
  static_assert(IsDigitASCII('0') && IsDigitASCII('9') && !IsDigitASCII('/') && !IsDigitASCII(':'));
  const std::string digits = "0123456789";
  for (int c = -1; c < 256; ++c)
    EXPECT_EQ(IsDigitASCII(c), c >= 0 && digits.find(static_cast<char>(c)) != std::string::npos)
        << c;
  EXPECT_FALSE(IsDigitASCII('\xb2'));     // a byte of UTF-8 or Latin-1's superscript two, as char
  EXPECT_FALSE(IsDigitASCII(U'\u0660'));  // ARABIC-INDIC DIGIT ZERO
}

// Space, tab, CR and LF, at either end only; every other byte stays.
TEST(Text, TrimBlanks) {
  // Vertical tab and form feed stay here, unlike in RetryWait, whose own trimSpace removes them.
  // The U+00A0 literals are split because "a" is a hex digit and would otherwise join the escape
  // before it.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\r\n http://127.0.0.1:1/?t=x \t\n", "http://127.0.0.1:1/?t=x"},
      {"a \t\r\nb", "a \t\r\nb"},
      {"\va\f", "\va\f"},
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
      {"\xc2\xa0"
       "a"
       "\xc2\xa0",
       "\xc2\xa0"
       "a"
       "\xc2\xa0"},  // U+00A0 is not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << Quote(c.in);
  const std::string_view s = " x ";
  EXPECT_EQ(TrimBlanks(s).data(), s.data() + 1);  // a view into s
}

TEST(Text, Times) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765760665123));
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-15T01:04:25.123Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  // The same moment written with an offset of one hour must read back to the same time point.
  auto back = ParseRFC3339("2025-12-15T02:04:25.123+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2025-12-15 01:04:25Z"));
  EXPECT_FALSE(ParseRFC3339("2025-13-15T01:04:25Z"));
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));  // beyond what the clock holds
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z"));
  // tzset makes the C library read the changed TZ, so it follows each change.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-12-15T01:04:25.123Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-12-15T02:04:25.123+01:00");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, LineShapeAndQuoting) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto sink = std::make_shared<CaptureSink>();
  // A fixed clock makes the time field predictable, so whole lines can be compared.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1765760665123)));
  Logger log(sink, Level::Info, &clock);
  log.Info("uploaded", {{"sent", 3}, {"account", "Main"}, {"ok", true}});
  // Values that are empty or hold a blank, "=", a quote or a line feed are put in quotes, and the
  // line feed is escaped, so that a record stays on one line.
  log.Warn("upload failed; will retry",
           {{"err", Error("a=b \"c\"")}, {"empty", ""}, {"wait", 90s}, {"nl", "x\ny"}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2025-12-15T01:04:25.123Z level=INFO msg=uploaded sent=3 account=Main ok=true\n");
  EXPECT_EQ(lines[1],
            "time=2025-12-15T01:04:25.123Z level=WARN msg=\"upload failed; will retry\" "
            "err=\"a=b \\\"c\\\"\" empty=\"\" wait=1m30s nl=\"x\\ny\"\n");
  Logger quiet(sink, Level::Warn, &clock);
  quiet.Info("dropped");
  EXPECT_EQ(sink->Lines().size(), 2u);
  EXPECT_TRUE(sink->Has({"level=WARN", "wait=1m30s"}));
  unsetenv("TZ");
  tzset();
}

TEST(Json, WriterCompactAndIndented) {
  auto build = [](JsonWriter& w) {
    w.BeginObject();
    w.Key("name").String("a<b>&c");
    w.Key("n").Int(-3);
    w.Key("list").BeginArray().Int(1).Float(0.5).Bool(false).Null().EndArray();
    w.Key("empty").BeginObject().EndObject();
    w.Key("none").BeginArray().EndArray();
    w.EndObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(
      compact.Text(),
      R"({"name":"a\u003cb\u003e\u0026c","n":-3,"list":[1,0.5,false,null],"empty":{},"none":[]})");
  JsonWriter indented(true);
  build(indented);
  EXPECT_EQ(indented.Text(), R"({
  "name": "a\u003cb\u003e\u0026c",
  "n": -3,
  "list": [
    1,
    0.5,
    false,
    null
  ],
  "empty": {},
  "none": []
})");
  // JSON has no text for NaN, so the writer has to record a failure.
  JsonWriter bad;
  bad.Float(std::nan(""));
  EXPECT_TRUE(bad.Failed());
}

TEST(Json, StringEscapingAndFloats) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff\xc3", R"("ok\ufffd\ufffd")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // The exponent is used at 1e21 and at 1e-7 but not yet at 1e20 or 0.000001, and it isn't padded:
  // "1e-7" here against the "1e-05" style of FormatNumber.
  struct FCase {
    double in;
    const char* want;
  } floats[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& f : floats) EXPECT_EQ(JsonFloat(f.in), f.want);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }
  // Names with a leading dot are left out, "." and ".." among them. readdir promises no order, so
  // the tests compare a list of one name or just the count.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  testsupport::TempDir tmp_;
  std::string dir_;
};

// The rolling log sink against a model of the rule: before a line is written, a file already
// past the limit becomes "<path>.1" and a new one is started; so every line lies whole in one
// file, and the files stay within the limit and one line.
TEST_F(TempDir, RollingLogSinkMovesTheFileAsideBetweenLines) {
  const std::string path = JoinPath(dir_, "app.log"), old = path + ".1";
  constexpr int64_t kLimit = 100;
  auto sink = RollingFileSink::Open(path, kLimit);
  ASSERT_TRUE(sink) << sink.error().Text();
  EXPECT_EQ(testsupport::FileMode(path), 0600);
  // cur and prev model the file at the path and the one moved aside. The limit is tested before
  // the line is added, so a file of exactly 100 bytes takes one more line.
  std::string cur, prev;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    // 61 is prime, so the 60 lines get 60 different lengths of padding between 0 and 60, and the
    // limit is crossed at varying points.
    std::string line =
        "line " + std::to_string(i) + " " + std::string(size_t(i * 7 % 61), 'x') + "\n";
    if (int64_t(cur.size()) > kLimit) {
      prev = cur;
      cur.clear();
    }
    cur += line;
    (*sink)->Write(line);
    ASSERT_EQ(testsupport::ReadFile(path), cur);
    if (!prev.empty()) {
      ASSERT_EQ(testsupport::ReadFile(old), prev);
    }
  }
  EXPECT_FALSE(prev.empty());
  EXPECT_EQ(testsupport::FileMode(path), 0600);

  // At the opening the same rule: a file past the limit is moved aside, one at it is not.
  sink->reset();
  testsupport::WriteFile(path, std::string(kLimit, 'a'));
  testsupport::WriteFile(old, "older\n");
  ASSERT_TRUE(RollingFileSink::Open(path, kLimit));
  EXPECT_EQ(testsupport::ReadFile(path), std::string(kLimit, 'a'));
  EXPECT_EQ(testsupport::ReadFile(old), "older\n");
  testsupport::WriteFile(path, std::string(kLimit + 1, 'b'));
  auto again = RollingFileSink::Open(path, kLimit);
  ASSERT_TRUE(again);
  (*again)->Write("first\n");
  EXPECT_EQ(testsupport::ReadFile(path), "first\n");
  EXPECT_EQ(testsupport::ReadFile(old), std::string(kLimit + 1, 'b'));

  EXPECT_FALSE(RollingFileSink::Open(JoinPath(dir_, "missing/app.log"), kLimit));
}

// Another process (a second start) moved the file aside while this sink writes to it: the sink
// goes on in the file that is at the path now, and doesn't move that one over its own lines.
TEST_F(TempDir, RollingLogSinkAfterAnotherProcessMovedTheFile) {
  const std::string path = JoinPath(dir_, "app.log"), old = path + ".1";
  auto sink = RollingFileSink::Open(path, 20);
  ASSERT_TRUE(sink);
  (*sink)->Write("one: fifteen b\n");
  // The open descriptor follows the renamed file, so the second line lands in app.log.1, which
  // then holds 30 bytes against the limit of 20. The third write finds that the path names another
  // file and goes on in that one, which at 6 bytes is still under the limit.
  ASSERT_EQ(::rename(path.c_str(), old.c_str()), 0);
  testsupport::WriteFile(path, "other\n");
  (*sink)->Write("two: fifteen b\n");  // still into the file it has open, now app.log.1
  (*sink)->Write("three\n");
  EXPECT_EQ(testsupport::ReadFile(old), "one: fifteen b\ntwo: fifteen b\n");
  EXPECT_EQ(testsupport::ReadFile(path), "other\nthree\n");
}

TEST_F(TempDir, AtomicWriteReplacesAndSetsMode) {
  std::string path = JoinPath(dir_, "state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.mode = 0644, .sync = false}));
  EXPECT_EQ(ReadFile(path, 64).value(), "new");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});  // no temporary left behind

  // A failed write leaves the target and no temporary.
  auto bad = WriteFileAtomic(JoinPath(dir_, "missing/x"), "data");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrNotExist));
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // Renaming over a folder fails and cleans up.
  ASSERT_TRUE(MakeDirs(JoinPath(dir_, "sub/deeper"), 0700));
  EXPECT_FALSE(WriteFileAtomic(JoinPath(dir_, "sub"), "x"));
  // These are state.json and sub, with no temporary beside them.
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(TempDir, ConcurrentWritersNeverShareATemporary) {
  std::string path = JoinPath(dir_, "shared.txt");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Each thread writes 4096 copies of its own letter, so a mixture of two writers would show
      // as a second letter in the file.
      std::string body(4096, static_cast<char>('a' + i));
      for (int k = 0; k < 50; ++k) ASSERT_TRUE(WriteFileAtomic(path, body, {.sync = false}));
    });
  for (auto& t : ts) t.join();
  std::string got = ReadFile(path, 1 << 20).value();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);  // wholly one writer's bytes
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(TempDir, ReadFileLimitsAndMissing) {
  std::string path = JoinPath(dir_, "f");
  ASSERT_TRUE(WriteFileAtomic(path, "12345"));
  EXPECT_EQ(ReadFile(path, 5).value(), "12345");
  // The limit is inclusive: 5 bytes pass with a limit of 5, while a limit of 4 gives an error and
  // not a cut text.
  auto big = ReadFile(path, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), path + ": file larger than 4 bytes");
  auto missing = ReadFile(JoinPath(dir_, "none"), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
}

// Only regular files are read: a device would read without end, a pipe's open would wait for a
// writer. Links are followed, to a file or to one of those.
TEST_F(TempDir, ReadFileRefusesWhatIsNotAFile) {
  std::string fifo = JoinPath(dir_, "pipe");
  // No process opens the other end, so an open that blocks would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string file = JoinPath(dir_, "file");
  ASSERT_TRUE(WriteFileAtomic(file, "text", {.sync = false}));
  struct Link {
    std::string name, target;
  };
  for (const Link& l :
       {Link{"zero", "/dev/zero"}, Link{"dir", dir_}, Link{"fifo", fifo}, Link{"file.lnk", file}}) {
    ASSERT_EQ(::symlink(l.target.c_str(), JoinPath(dir_, l.name).c_str()), 0) << l.name;
  }
  EXPECT_EQ(ReadFile(JoinPath(dir_, "file.lnk"), 64).value(), "text");
  struct Case {
    std::string path, kind;
  };
  for (const Case& c : {Case{"/dev/zero", "a device"}, Case{JoinPath(dir_, "zero"), "a device"},
                        Case{dir_, "a folder"}, Case{JoinPath(dir_, "dir"), "a folder"},
                        Case{fifo, "a pipe"}, Case{JoinPath(dir_, "fifo"), "a pipe"}}) {
    // The huge limit makes sure that the refusal comes from the kind of file and not from its
    // size.
    auto r = ReadFile(c.path, uint64_t{1} << 40);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.path + " is not a regular file (" + c.kind + ")");
    EXPECT_FALSE(Is(r.error(), ErrNotExist));
  }
  // A link to nothing is a missing file.
  ASSERT_EQ(::symlink(JoinPath(dir_, "gone").c_str(), JoinPath(dir_, "dangling").c_str()), 0);
  auto dangling = ReadFile(JoinPath(dir_, "dangling"), 64);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(Is(dangling.error(), ErrNotExist));
}

}  // namespace
}  // namespace ostrel::base
