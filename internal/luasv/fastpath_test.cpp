// The reader takes the usual shapes of text (plain integers, strings without escapes, runs of
// indentation, small tables of string keys) on quick paths and everything else on the general
// ones. These tests hold the two to the same results: each text is read beside another that
// means the same but must take the general path, at every length, position and end of input.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"

namespace ostrel::luasv {
namespace {

// The globals as the writer puts them, or "error: " and the reader's error text.
std::string readBack(std::string_view text) {
  auto g = Parse(text);
  if (!g) return "error: " + g.error().Text();
  auto out = Emit(*g);
  if (!out) return "emit error: " + out.error().Text();
  return *out;
}

// The number x reads as, or NaN when it is not a number (the text names the failure).
double numberOf(const std::string& text, std::string* failure) {
  auto g = Parse(text);
  if (!g) {
    *failure = g.error().Text();
    return std::nan("");
  }
  const Value& x = g->at("x");
  if (!x.IsNumber()) {
    *failure = "not a number";
    return std::nan("");
  }
  return x.AsNumber();
}

// Integer texts read directly give the very double the general conversion gives: "e0" and ".0"
// after the digits mean the same number and always take the conversion.
TEST(FastPath, IntegersMatchTheGeneralConversion) {
  std::vector<std::string> texts = {"0",
                                    "1",
                                    "-0",
                                    "007",
                                    "-007",
                                    "9",
                                    "10",
                                    "999999999999999",
                                    "-999999999999999",
                                    "1000000000000000",
                                    "9007199254740991",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "99999999999999999999",
                                    "000000000000000000001",
                                    "1703961052",
                                    "4294967296"};
  std::mt19937_64 rng(7);
  for (int digits = 1; digits <= 22; ++digits)
    for (int k = 0; k < 40; ++k) {
      std::string t;
      for (int i = 0; i < digits; ++i) t += static_cast<char>('0' + rng() % 10);
      texts.push_back(t);
      texts.push_back("-" + t);
    }
  for (const std::string& t : texts) {
    for (const char* after : {"", ",", "}", " ", "\n", "\t", ";", "]", "--c"}) {
      std::string failFast, failGeneral, failPoint;
      double fast = numberOf("x = " + t + after, &failFast);
      double general = numberOf("x = " + t + "e0" + after, &failGeneral);
      double point = numberOf("x = " + t + ".0" + after, &failPoint);
      EXPECT_EQ(failFast, failGeneral) << t << after;
      EXPECT_EQ(failFast, failPoint) << t << after;
      if (failFast.empty()) {
        EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(general))
            << t << " read " << fast << ", converted " << general;
        EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(point)) << t;
      }
    }
    for (const char* after : {"", ",", " ", "\n", ";2"}) {
      EXPECT_EQ(readBack("x = {" + t + after + "}"), readBack("x = {" + t + "e0" + after + "}"))
          << t << after;
    }
  }
}

// What follows the digits decides whether the text is a plain integer at all.
TEST(FastPath, IntegersFollowedByOtherTexts) {
  for (std::string digits : {"1", "12345678901234", "123456789012345", "1234567890123456"}) {
    SCOPED_TRACE(digits);
    EXPECT_EQ(readBack("x = " + digits + "x"), "error: line 1: malformed number");
    EXPECT_EQ(readBack("x = " + digits + "_"), "error: line 1: malformed number");
    EXPECT_EQ(readBack("x = " + digits + ".."), "error: line 1: malformed number");
    EXPECT_EQ(readBack("x = " + digits + "e"), "error: line 1: malformed number exponent");
    EXPECT_EQ(readBack("x = -" + digits + "="),
              "error: line 1: expected a variable name, found '='");
    EXPECT_EQ(readBack("x = {" + digits + "-1}"),
              "error: line 1: expected ',' or '}' in table, found '-'");
    EXPECT_EQ(readBack("x = " + digits + "e2"), readBack("x = " + digits + "00e0"));
    EXPECT_EQ(readBack("x = " + digits + ".5e1"), readBack("x = " + digits + "5e0"));
    EXPECT_EQ(readBack("x = " + digits + "--c\ny = 2"), readBack("x = " + digits + "e0\ny = 2"));
  }
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x = 0x1F", "x = 31\n"},
      {"x = 0", "x = 0\n"},
      {"x = 00", "x = 0\n"},
      {"x = -", "error: line 1: malformed number"},
      {"x = -x", "error: line 1: malformed number"},
      {"x = -inf", "x = nil\n"},
      {"x = 1.#INF", "x = nil\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(readBack(c.in), c.want) << c.in;
}

// A string reads the same whether it is taken whole or through its escapes, at every length
// (inline values hold up to 14 bytes), with the escape at every position and however close the
// input's end is.
TEST(FastPath, StringsMatchTheirEscapedForms) {
  std::mt19937_64 rng(11);
  for (size_t len = 0; len <= 40; ++len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c;
      do c = static_cast<unsigned char>(rng());
      while (c == '"' || c == '\\' || c == '\n');
      s += static_cast<char>(c);
    }
    for (char quote : {'"', '\''}) {
      if (s.find(quote) != std::string::npos) continue;
      for (size_t tail = 0; tail <= 18; ++tail) {
        const std::string pad(tail, ' ');
        auto plain = Parse("x = " + std::string(1, quote) + s + quote + pad);
        ASSERT_TRUE(plain.has_value()) << plain.error().Text();
        ASSERT_EQ(plain->at("x").AsString(), s) << len << " " << tail;
        for (size_t at = 0; at < len; ++at) {
          std::string escaped = s.substr(0, at) +
                                fmt::format("\\{:03d}", static_cast<unsigned char>(s[at])) +
                                s.substr(at + 1);
          auto g = Parse("x = " + std::string(1, quote) + escaped + quote + pad);
          ASSERT_TRUE(g.has_value()) << g.error().Text();
          EXPECT_EQ(g->at("x"), plain->at("x")) << len << " at " << at << " tail " << tail;
        }
      }
    }
  }
}

// Strings that end badly fail the same way wherever the fault falls against the 16-byte steps
// and the input's end; a quote of the other kind is an ordinary byte.
TEST(FastPath, BrokenStringsAtEveryPosition) {
  for (size_t len = 0; len <= 36; ++len) {
    const std::string body(len, 'a');
    for (size_t tail = 0; tail <= 18; ++tail) {
      const std::string pad(tail, ' ');
      EXPECT_EQ(readBack("\nx = \"" + body + "\n\"" + pad),
                "error: line 2: line break inside a string")
          << len << " " << tail;
      EXPECT_EQ(readBack("x = \"" + body + pad), "error: line 1: string not closed")
          << len << " " << tail;
      EXPECT_EQ(readBack("x = \"" + body + "\\"), "error: line 1: string not closed") << len;
      EXPECT_EQ(readBack("x = \"" + body + "\\q\"" + pad), "error: line 1: unknown escape \\q")
          << len;
      EXPECT_EQ(readBack("x = '" + body + "\"'" + pad), "x = \"" + body + "\\\"\"\n") << len;
      EXPECT_EQ(readBack("x = \"" + body + "'\"" + pad), "x = \"" + body + "'\"\n") << len;
      EXPECT_EQ(readBack("x = \"" + body + "\\\n\"\ny = @" + pad),
                "error: line 3: expected a value, found '@'")
          << len;
    }
  }
}

// Runs of spaces, tabs, CRs and line ends of every length, with comments among them, count lines
// exactly as one byte at a time would.
TEST(FastPath, IndentationCountsLines) {
  std::mt19937_64 rng(5);
  const char blanks[] = {' ', '\t', '\r', '\n'};
  for (int round = 0; round < 400; ++round) {
    std::string text = "x = {";
    int line = 1;
    for (int item = 0; item < 6; ++item) {
      size_t run = rng() % 40;
      for (size_t i = 0; i < run; ++i) {
        char c = blanks[rng() % 4];
        text += c;
        line += c == '\n';
      }
      if (rng() % 5 == 0) {
        text += "-- a comment { } ,\n";
        ++line;
      }
      text += "1,";
    }
    size_t run = rng() % 40;
    for (size_t i = 0; i < run; ++i) {
      char c = blanks[rng() % 4];
      text += c;
      line += c == '\n';
    }
    text += "@";
    text += std::string(rng() % 20, ' ');
    EXPECT_EQ(readBack(text),
              "error: line " + std::to_string(line) + ": expected a value, found '@'")
        << round;
  }
  EXPECT_EQ(readBack(std::string(40, '\n') + "x = 1" + std::string(33, '\n') + "--[["),
            "error: line 74: long comment not closed");
  EXPECT_EQ(readBack("x =" + std::string(20, ' ') + "-" + std::string(20, ' ') + "1"),
            "error: line 1: malformed number");
  EXPECT_EQ(readBack("x =" + std::string(17, '\t') + "-1" + std::string(17, '\t')), "x = -1\n");
}

// Long comments of every level among runs of blanks, holding line ends, brackets and near-miss
// closings, count lines as one byte at a time would, and leave the values as they were.
TEST(FastPath, LongCommentsCountLines) {
  std::mt19937_64 rng(11);
  const char blanks[] = {' ', '\t', '\r', '\n'};
  const char inside[] = {' ', '\t', '\n', ']', '=', 'a', '-'};
  for (int round = 0; round < 400; ++round) {
    std::string text = "x = {";
    int line = 1;
    auto blankRun = [&] {
      for (size_t i = 0, run = rng() % 40; i < run; ++i) {
        char c = blanks[rng() % 4];
        text += c;
        line += c == '\n';
      }
    };
    for (int item = 0; item < 6; ++item) {
      blankRun();
      if (rng() % 2 == 0) {
        const std::string close = "]" + std::string(rng() % 3, '=') + "]";
        std::string body;
        do {  // a body in which the comment's closing first appears at its end
          body.clear();
          for (size_t i = 0, run = rng() % 40; i < run; ++i) body += inside[rng() % 7];
        } while ((body + close).find(close) != body.size());
        text += "--[" + close.substr(1, close.size() - 2) + "[" + body + close;
        line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
        blankRun();
      }
      text += std::to_string(item) + ",";
    }
    blankRun();
    text += "@";
    EXPECT_EQ(readBack(text),
              "error: line " + std::to_string(line) + ": expected a value, found '@'")
        << round << ": " << text;
    text.back() = '}';
    EXPECT_EQ(readBack(text),
              "x = {\n[1] = 0,\n[2] = 1,\n[3] = 2,\n[4] = 3,\n[5] = 4,\n[6] = 5,\n}\n")
        << round << ": " << text;
  }
}

// Small tables whose keys are all inline strings are ordered through their keys as numbers:
// against a plain model, with repeated and removed keys, keys that are prefixes of others, zero
// bytes and bytes above 127, on the heap and in blocks.
TEST(FastPath, SmallStringKeyedTablesMatchAModel) {
  std::mt19937_64 rng(3);
  const std::vector<std::string> pool = {"",
                                         "a",
                                         std::string("a\0", 2),
                                         std::string("a\0\0", 3),
                                         "ab",
                                         "b",
                                         "\x7f",
                                         "\x80",
                                         "\xff",
                                         "abcdefgh",
                                         "abcdefghi",
                                         "abcdefgh\x01",
                                         "abcdefghijklmn",
                                         "abcdefghijklm",
                                         "abcdefghijklmo",
                                         std::string("abcdefghijklm\0", 14),
                                         "prev",
                                         "origin",
                                         "seq",
                                         "kind"};
  for (size_t arenaFrom : {detail::kArenaMinInput, size_t{0}}) {
    detail::SetArenaMinInput(arenaFrom);
    for (int round = 0; round < 3000; ++round) {
      const size_t n = 1 + rng() % 17;
      std::map<std::string, int> model;
      std::string text = "t = {";
      for (size_t i = 0; i < n; ++i) {
        const std::string& k = pool[rng() % pool.size()];
        bool remove = rng() % 6 == 0;
        std::string quoted;
        AppendQuoted(quoted, k);
        text += "[" + quoted + "] = " + (remove ? "nil" : std::to_string(i)) + ", ";
        if (remove)
          model.erase(k);
        else
          model[k] = static_cast<int>(i);
      }
      text += "}";
      auto g = Parse(text);
      ASSERT_TRUE(g.has_value()) << g.error().Text();
      const Table* t = g->at("t").TableOrNull();
      ASSERT_EQ(t->Len(), model.size()) << text;
      size_t i = 0;
      for (const auto& [k, v] : model) {
        EXPECT_EQ(t->Entries()[i].key.AsString(), k) << text;
        EXPECT_EQ(t->Entries()[i].value.AsNumber(), v) << text;
        EXPECT_EQ(t->Get(k).AsNumber(), v) << text;
        ++i;
      }
    }
  }
  detail::SetArenaMinInput(detail::kArenaMinInput);
}

// A table of more entries than the reader sorts in place of its stack (hundreds of thousands of
// records in no order), with repeated and removed keys of every kind, against a plain model.
TEST(FastPath, HugeUnorderedTablesMatchAModel) {
  const size_t before = detail::LiveBlocks();
  std::mt19937_64 rng(17);
  constexpr int kKeys = 300'000;
  std::vector<int> order(kKeys);
  for (int i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::map<std::string, std::pair<Value, int>> model;  // by the key's text
  std::string text = "t = {\n";
  int n = 0;
  auto add = [&](const Value& key, bool remove) {
    std::string k = *EmitValue(key);
    text += "[" + k + "] = " + (remove ? std::string("nil") : std::to_string(n)) + ",\n";
    if (remove)
      model.erase(k);
    else
      model[k] = {key, n};
    ++n;
  };
  for (int i = 0; i < kKeys; ++i) {
    switch (order[i] % 50) {
      case 0:
        add(fmt::format("a long string key number {}", order[i]), false);
        break;
      case 1:
        add(fmt::format("s{}", order[i]), false);
        break;
      default:
        add(order[i] * 0.5 - 1000, false);
    }
    if (rng() % 100 == 0) add(order[rng() % (i + 1)] * 0.5 - 1000, rng() % 2 == 0);
  }
  add(true, false);
  add(false, false);
  add(true, true);
  text += "}\n";
  std::vector<std::pair<Value, int>> want;
  for (auto& [_, kv] : model) want.push_back(kv);
  std::sort(want.begin(), want.end(),
            [](auto& a, auto& b) { return CompareKeys(a.first, b.first) < 0; });
  {
    auto g = Parse(text);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    const Table* t = g->at("t").TableOrNull();
    ASSERT_EQ(t->Len(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(t->Entries()[i].key, want[i].first) << i;
      ASSERT_EQ(t->Entries()[i].value.AsNumber(), want[i].second) << i;
    }
    EXPECT_EQ(t->Get("s51").AsNumber(), model.at("\"s51\"").second);
  }
  EXPECT_EQ(detail::LiveBlocks(), before);
}

// Values read into blocks and copied out of their tree keep their blocks, and only those, until
// the copies go; tables read into blocks can still change.
TEST(FastPath, BlockCountsFollowCopies) {
  const size_t before = detail::LiveBlocks();
  detail::SetArenaMinInput(0);
  std::string text = "t = {";
  for (int i = 0; i < 3000; ++i)
    text +=
        fmt::format("['key number {:05d}'] = {{'a long string value {}', [2] = 'short'}}, ", i, i);
  text += "}";
  std::vector<Value> kept;
  {
    auto g = Parse(text);
    detail::SetArenaMinInput(detail::kArenaMinInput);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    const Table* t = g->at("t").TableOrNull();
    ASSERT_EQ(t->Len(), 3000u);
    for (const auto& [k, v] : *t) {
      kept.push_back(k);                                 // a long key string
      kept.push_back(v.TableOrNull()->Get(1));           // a long value string
      Value copy = v.TableOrNull()->Entries()[0].value;  // copied and dropped again
    }
    TablePtr row = t->Get("key number 00007").AsTable();
    row->Set(3, "added to a table read into a block");
    row->Set(2, Value());
    EXPECT_EQ(row->Len(), 2u);
    EXPECT_EQ(row->Get(3).AsString(), "added to a table read into a block");
  }
  EXPECT_GT(detail::LiveBlocks(), before);
  for (size_t i = 0; i < kept.size(); i += 2) {
    EXPECT_EQ(kept[i].AsString(), fmt::format("key number {:05d}", i / 2));
    EXPECT_EQ(kept[i + 1].AsString(), fmt::format("a long string value {}", i / 2));
  }
  kept.clear();
  EXPECT_EQ(detail::LiveBlocks(), before);
}

}  // namespace
}  // namespace ostrel::luasv
