// The quick reading of state files held to the general JSON reader: for every text, the same
// state, the same merge entries and the same error, and the files this program writes are read
// by the quick reading itself.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/state/state_internal.h"

namespace ostrel::state {
namespace {

const std::string kPath = "/data/accounts/Main/state.json";

std::vector<std::pair<std::string, std::string>> entriesOf(const detail::SentEntries& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : e.Entries()) out.emplace_back(e.key(x), e.mark(x));
  return out;
}

// A decoding's error text; absent on success.
std::optional<std::string> errorText(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error().Text();
}

// Decodes text every way, into a map and into merge entries, and checks that decodeState gives
// what the general reader gives. Returns whether the quick reading took the text (both ways).
bool sameAsGeneral(std::string_view text) {
  bool took = true;
  for (bool entries : {false, true}) {
    SCOPED_TRACE(entries ? "into merge entries" : "into the map");
    State general(kPath), quick(kPath), either(kPath);
    detail::SentEntries generalSent, quickSent, eitherSent;
    auto generalErr =
        errorText(detail::decodeStateGeneral(text, general, entries ? &generalSent : nullptr));
    const bool ok = detail::decodeStateFast(text, quick, entries ? &quickSent : nullptr);
    auto eitherErr = errorText(detail::decodeState(text, either, entries ? &eitherSent : nullptr));

    EXPECT_EQ(eitherErr, generalErr);
    EXPECT_EQ(either, general);
    // The marks dropped, and why, are bookkeeping that states never compare by.
    EXPECT_EQ(either.DroppedTally.marks, general.DroppedTally.marks);
    EXPECT_EQ(entriesOf(eitherSent), entriesOf(generalSent));
    EXPECT_EQ(eitherSent.Sorted(), generalSent.Sorted());
    if (ok) {
      EXPECT_FALSE(generalErr) << "the quick reading took a text the general one refuses: "
                               << *generalErr;
      EXPECT_EQ(quick, general);
      EXPECT_EQ(quick.DroppedTally.marks, general.DroppedTally.marks);
      EXPECT_EQ(entriesOf(quickSent), entriesOf(generalSent));
      EXPECT_EQ(quickSent.Sorted(), generalSent.Sorted());
    } else {
      // A reading given up leaves what it was given as it was.
      EXPECT_EQ(quick, State(kPath));
      EXPECT_TRUE(quick.DroppedTally.empty());
      EXPECT_TRUE(quickSent.Entries().empty());
    }
    took = took && ok;
  }
  return took;
}

base::WallTime at(int64_t secs, int64_t nanos = 0) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// A state with every field set: strings with escapes and non-ASCII text, a report and tally
// marks. Small, so that the mutation tests below can change it at every byte.
State fullState() {
  State s(kPath);
  s.InstallID = "i-1";
  s.KeyRegistered = true;
  s.TrustedCheckpoint = "origin\n12\nhash\n";
  s.LastUpload = at(1765760665, 500000000);
  s.MarkDone("A-R:1", "sent");
  s.MarkDone("B-Ré:2", "rejected: \"bad\" <x>");
  s.MarkDone("C-R:3", "");
  s.AddonSeedAt = -1765760000;
  s.GuildRosters["P-1"] = SentRoster{"", 3};
  s.GuildRosters["P-2"] = SentRoster{R"({"r":"P","n":[{"i":0,"x":1.5,"s":"a\"]}"}],"m":[]})", 99};
  s.CombatTally["WoWCombatLog.txt"] = TallyMark{"0a1b", 1 << 20, true, 1765760000};
  return s;
}

std::string encoded(const State& s) {
  auto text = detail::encode(s);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Every file Save writes is read by the quick reading, and gives back the state written.
TEST(DecodeFast, ReadsEveryFileTheWriterWrites) {
  std::vector<State> states(9, State(kPath));
  states[1] = fullState();
  states[2].MarkDone("only", "sent");
  states[3].InstallID = "id\u2028\x01<&>";
  states[3].Sent["\xff\xfe<&>\x7f"] = "\"\\\n\t\b\f\r/";
  states[3].Sent["\U0001F600 \u00e9 \u4e2d \uffff"] = "\u2029";
  states[4].AddonSeedAt = INT64_MAX;
  states[4].GuildRosters["a"] = {"{}", INT64_MIN};
  states[4].GuildRosters["b"] = {R"({"d":[[[[]]]],"e":"\u0000","f":-0.0,"g":1e300})", 0};
  states[4].CombatTally["x"] = {"", INT64_MIN, false, INT64_MAX};
  states[4].CombatTally["y\n"] = {"\"", 0, false, 0};
  states[4].CombatTally["z"] = {"h", 5, true, 6, 5, "k", {{"P", {3, true, ""}}}, 1765760000};
  states[5].AddonSeedAt = INT64_MIN;
  states[5].LastUpload = at(-1, 1);
  states[6].LastUpload = at(0);
  for (int i = 0; i < 20'000; ++i)
    states[7].MarkDone(fmt::format("Somebody-Realmname:{}", 1000000 + i),
                       i % 50 ? "sent" : "rejected: bad");
  // Every byte at every place of a key and of a mark.
  for (int b = 0; b < 256; ++b) {
    for (int pos = 0; pos < 12; ++pos) {
      std::string text(12, 'k');
      text[pos] = static_cast<char>(b);
      states[8].MarkDone(fmt::format("{:04}", b * 12 + pos) + text, text.substr(0, pos + 1));
    }
  }
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string text = encoded(states[i]);
    EXPECT_TRUE(sameAsGeneral(text));
    if (i == 3 || i == 4 || i == 8) continue;  // texts the writer changes (invalid UTF-8, floats)
    State back(kPath);
    ASSERT_TRUE(detail::decodeStateFast(text, back));
    EXPECT_EQ(back, states[i]);
  }
}

// A file written by Save changed at one byte: replaced, removed, or with a byte put in.
TEST(DecodeFast, EveryByteChangedRemovedOrAdded) {
  const std::string text = encoded(fullState());
  std::string bytes = " \t\n\"\\/{}[],:05-.enutf\x7f\x80\xc3\xff";
  bytes += '\0';
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(fmt::format("at {}: {}", i, text.substr(i, 8)));
    std::string removed = text;
    removed.erase(i, 1);
    sameAsGeneral(removed);
    for (char b : bytes) {
      std::string changed = text;
      changed[i] = b;
      sameAsGeneral(changed);
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '0' || b == '"') {
        std::string added = text;
        added.insert(i, 1, b);
        sameAsGeneral(added);
      }
    }
  }
}

TEST(DecodeFast, Truncations) {
  for (const State& s : {fullState(), State(kPath)}) {
    const std::string text = encoded(s);
    for (size_t n = 0; n < text.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(sameAsGeneral(text.substr(0, n)));
    }
    // And with something after the end.
    for (std::string_view more : {"\n", " ", "}", "{}", "\t"})
      EXPECT_FALSE(sameAsGeneral(text + std::string(more)));
    EXPECT_FALSE(sameAsGeneral(text + std::string(1, '\0')));
  }
}

// Escapes in place of each byte of a key and of a mark, and escapes put in at each place:
// valid ones are read by the quick reading itself, to the same text as the general reader's.
TEST(DecodeFast, EscapesAtEveryPosition) {
  const std::string key = "Somé-Realm/:12", mark = "sent/ok";
  State s(kPath);
  s.MarkDone("A", "x");
  s.MarkDone(key, mark);
  s.MarkDone("z", "y");
  const std::string text = encoded(s);
  struct Escape {
    std::string text;
    bool valid;
  };
  const std::vector<Escape> inserted = {
      {"\\\"", true},
      {"\\\\", true},
      {"\\/", true},
      {"\\b", true},
      {"\\f", true},
      {"\\n", true},
      {"\\r", true},
      {"\\t", true},
      {"\\u0000", true},
      {"\\u001F", true},
      {"\\u00e9", true},
      {"\\u00E9", true},
      {"\\u07ff", true},
      {"\\u0800", true},
      {"\\uFFFF", true},
      {"\\u2028", true},
      {"\\ud83d\\ude00", true},
      {"\\uDBFF\\uDFFF", true},
      {"\\uD800\\uDC00", true},
      {"\\ud83d", false},
      {"\\ude00", false},
      {"\\ud83dx", false},
      {"\\ud83d\\u0041", false},
      {"\\ud83d\\ud83d", false},
      {"\\ud83d\\", false},
      {"\\u12x", false},
      {"\\u12g4", false},
      {"\\x", false},
      {"\\U0041", false},
      {"\\ ", false},
      {"\\'", false},
      {"\\a", false},
      {"\\0", false},
  };
  for (const std::string& field : {key, mark}) {
    const size_t start = text.find("\"" + field + "\"") + 1;
    ASSERT_NE(start, 0u);
    for (size_t i = 0; i <= field.size(); ++i) {
      // Not inside the bytes of one character.
      if (i < field.size() && (static_cast<unsigned char>(field[i]) & 0xC0) == 0x80) continue;
      SCOPED_TRACE(fmt::format("{} at {}", field, i));
      for (const Escape& e : inserted) {
        SCOPED_TRACE(e.text);
        std::string t = text;
        t.insert(start + i, e.text);
        EXPECT_EQ(sameAsGeneral(t), e.valid);
      }
      if (i == field.size()) continue;
      // The byte itself written as an escape, in both cases of hex digits.
      auto c = static_cast<unsigned char>(field[i]);
      if (c >= 0x80) continue;
      for (const char* form : {"\\u{:04x}", "\\u{:04X}"}) {
        std::string t = text;
        t.replace(start + i, 1, fmt::format(fmt::runtime(form), c));
        EXPECT_TRUE(sameAsGeneral(t));
      }
    }
  }
}

// Texts of other shapes than the writer's: each read as the general reader reads it.
TEST(DecodeFast, OtherShapesReadAsTheGeneralReaderDoes) {
  const std::string head =
      "{\n  \"keyRegistered\": false,\n  \"lastUpload\": \"0001-01-01T00:00:00Z\",\n  \"sent\": ";
  auto file = [&](std::string_view sent, std::string_view tail = "") {
    return head + std::string(sent) + std::string(tail) + "\n}";
  };
  auto number = [&](std::string_view n) {
    return file("{}", ",\n  \"addonSeedAt\": " + std::string(n));
  };
  const std::string sentAB = "{\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }";
  // A "combatTally" of the entries given, and one entry as the writer lays it out, with the
  // offset and read given as text and the spots apart, if any.
  auto tally = [](std::string_view entries) {
    return ",\n  \"combatTally\": {\n    " + std::string(entries) + "\n  }";
  };
  auto mark = [](std::string_view log, std::string_view offset, std::string_view read,
                 std::string_view apart = "") {
    std::string m = fmt::format(
        "\"{}\": {{\n      \"head\": \"h\",\n      \"offset\": {},\n      \"flushed\": true,\n"
        "      \"at\": 5,\n      \"read\": {}",
        log, offset, read);
    if (!apart.empty()) m += ",\n      \"apart\": {\n        " + std::string(apart) + "\n      }";
    return m + "\n    }";
  };
  struct Case {
    std::string text;
    bool quick;  // whether the quick reading takes it
  };
  const std::vector<Case> cases = {
      {file("{}"), true},
      {file(sentAB), true},
      // Marks out of order and duplicated: the map keeps the last, the entries keep each.
      {file("{\n    \"b\": \"1\",\n    \"a\": \"2\"\n  }"), true},
      {file("{\n    \"a\": \"1\",\n    \"a\": \"2\",\n    \"a\": \"3\"\n  }"), true},
      {file("{\n    \"a\": \"1\",\n    \"b\": \"2\",\n    \"a\": \"3\"\n  }"), true},
      // Other whitespace and layouts.
      {file("{\"a\": \"1\"}"), false},
      {file("{\n    \"a\":\"1\"\n  }"), false},
      {file("{\n    \"a\": \"1\",\n  \"b\": \"2\"\n  }"), false},
      {file("{\n    \"a\": \"1\"\n }"), false},
      {file("{ }"), false},
      {file("{\n  }"), false},
      {"\xef\xbb\xbf" + file("{}"), false},
      {file("{}") + "\n", false},
      {"{\"keyRegistered\": true, \"sent\": {\"a\": \"1\"}}", false},
      {file("{}").replace(1, 1, "\r\n"), false},
      // Values of other kinds.
      {file("null"), false},
      {file("{\n    \"a\": null\n  }"), false},
      {file("{\n    \"a\": 1\n  }"), false},
      {file("[]"), false},
      {head + "{}\n", false},
      // Duplicate, missing, reordered and unknown fields.
      {"{\n  \"keyRegistered\": true,\n  \"keyRegistered\": false,\n  \"lastUpload\": "
       "\"0001-01-01T00:00:00Z\",\n  \"sent\": {}\n}",
       false},
      {file("{}", ",\n  \"sent\": {\n    \"c\": \"3\"\n  }"), false},
      {file(sentAB, ",\n  \"sent\": null"), false},
      {"{\n  \"lastUpload\": \"0001-01-01T00:00:00Z\",\n  \"sent\": {}\n}", false},
      {"{\n  \"lastUpload\": \"0001-01-01T00:00:00Z\",\n  \"keyRegistered\": true,\n  \"sent\": "
       "{}\n}",
       false},
      {"{\n  \"keyRegistered\": true,\n  \"sent\": {},\n  \"lastUpload\": "
       "\"2020-01-01T00:00:00Z\"\n}",
       false},
      {"{\n  \"keyRegistered\": true,\n  \"installId\": \"x\",\n  \"lastUpload\": "
       "\"0001-01-01T00:00:00Z\",\n  \"sent\": {}\n}",
       false},
      {file("{}", ",\n  \"future\": 1"), false},
      {file("{}", ",\n  \"guildRosters\": {},\n  \"addonSeedAt\": 5"), false},
      {file("{}", ",\n  \"addonSeedAt\": 5,\n  \"addonSeedAt\": 6"), false},
      {file("{}", ",\n  \"guildRosters\": {}"), true},
      {file("{}", ",\n  \"combatTally\": {}"), true},
      {"{\n  \"installId\": \"\",\n  \"keyRegistered\": true,\n  \"trustedCheckpoint\": \"\",\n  "
       "\"lastUpload\": \"0001-01-01T00:00:00Z\",\n  \"sent\": {}\n}",
       true},
      // Times.
      {file("{}").replace(head.find("0001"), 20, "2025-12-15T02:04:25.123456789+01:00"), true},
      {file("{}").replace(head.find("0001"), 20, "1500-06-01T00:00:00Z"), true},
      {file("{}").replace(head.find("0001"), 20, "9999-12-31T23:59:59.999999999Z"), true},
      {file("{}").replace(head.find("0001"), 20, "yesterday"), false},
      {file("{}").replace(head.find("0001"), 20, "2025-13-01T00:00:00Z"), false},
      // Numbers at the ends of the signed 64-bit range and past them, and other number forms.
      {number("0"), true},
      {number("-0"), true},
      {number("9223372036854775807"), true},
      {number("-9223372036854775808"), true},
      {number("9223372036854775808"), false},
      {number("-9223372036854775809"), false},
      {number("18446744073709551615"), false},
      {number("18446744073709551616"), false},
      {number("99999999999999999999999"), false},
      {number("00"), false},
      {number("01"), false},
      {number("-01"), false},
      {number("+1"), false},
      {number("-"), false},
      {number("1.0"), false},
      {number("1e3"), false},
      {number("1E3"), false},
      {number("-1.5e-3"), false},
      {number("0x10"), false},
      {number("true"), false},
      {number("null"), false},
      {number("\"5\""), false},
      // Raw UTF-8 in a key: well-formed sequences of each length, and ill-formed ones.
      {file("{\n    "
            "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd\xe2\x80\xa8\xf4\x8f\xbf\xbf\": "
            "\"1\"\n  }"),
       true},
      {file("{\n    "
            "\"\xc2\x80\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf3\xbf\xbf\xbf\": "
            "\"1\"\n  }"),
       true},
      {file("{\n    \"\xc0\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\xc1\xbf\": \"1\"\n  }"), false},
      {file("{\n    \"\xe0\x80\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\xe0\x9f\xbf\": \"1\"\n  }"), false},
      {file("{\n    \"\xed\xa0\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\xf0\x80\x80\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\xf0\x8f\xbf\xbf\": \"1\"\n  }"), false},
      {file("{\n    \"\xf4\x90\x80\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\xf5\x80\x80\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\x80\": \"1\"\n  }"), false},
      {file("{\n    \"\xe2\x82\": \"1\"\n  }"), false},
      {file("{\n    \"\xe2\": \"1\"\n  }"), false},
      {file("{\n    \"\xf0\x9f\x98\": \"1\"\n  }"), false},
      {file("{\n    \"\xff\": \"1\"\n  }"), false},
      {file("{\n    \"a\x01\": \"1\"\n  }"), false},
      {file("{\n    \"a\x1f\": \"1\"\n  }"), false},
      {file("{\n    \"a\": \"\x1f\"\n  }"), false},
      {file("{\n    \"a\x7f\": \"1\"\n  }"), true},
      // Rosters: reports of other shapes, reports nested to the limit and past it.
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": "
            "{\"a\":[1,{\"b\":\"]}\"}]},\n      \"sentAt\": 1\n    }\n  }"),
       true},
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": {\"a\": \"\\\"}\"},\n      "
            "\"sentAt\": 1\n    }\n  }"),
       true},
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": {\"a\": 1]},\n      "
            "\"sentAt\": 1\n    }\n  }"),
       false},
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": [1],\n      \"sentAt\": 1\n "
            "   }\n  }"),
       false},
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": \"x\",\n      \"sentAt\": "
            "1\n    }\n  }"),
       false},
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": {\"a\": 1},\n      "
            "\"sentAt\": 1\n    },\n    \"P\": {\n      \"report\": null,\n      \"sentAt\": 2\n   "
            " }\n  }"),
       true},
      {file("{}",
            ",\n  \"guildRosters\": {\n    \"P\": {\n      \"sentAt\": 1,\n      \"report\": "
            "null\n    }\n  }"),
       false},
      {file("{}", ",\n  \"guildRosters\": {\n    \"P\": null\n  }"), false},
      {file("{}", ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": {\"m\":" +
                      std::string(detail::kMaxReportDepth - 1, '[') +
                      std::string(detail::kMaxReportDepth - 1, ']') +
                      "},\n      \"sentAt\": 1\n    }\n  }"),
       true},
      {file("{}", ",\n  \"guildRosters\": {\n    \"P\": {\n      \"report\": {\"m\":" +
                      std::string(detail::kMaxReportDepth, '[') +
                      std::string(detail::kMaxReportDepth, ']') +
                      "},\n      \"sentAt\": 1\n    }\n  }"),
       false},
      // Tally marks: duplicates, reordered fields.
      {file("{}",
            ",\n  \"combatTally\": {\n    \"L\": {\n      \"head\": \"h\",\n      \"offset\": 1,\n "
            "     \"flushed\": true,\n      \"at\": 2\n    },\n    \"L\": {\n      \"head\": "
            "\"i\",\n      \"offset\": 3,\n      \"flushed\": false,\n      \"at\": 4\n    }\n  }"),
       true},
      {file("{}",
            ",\n  \"combatTally\": {\n    \"L\": {\n      \"offset\": 1,\n      \"head\": \"h\",\n "
            "     \"flushed\": true,\n      \"at\": 2\n    }\n  }"),
       false},
      {file("{}",
            ",\n  \"combatTally\": {\n    \"L\": {\n      \"head\": \"h\",\n      \"offset\": 1,\n "
            "     \"flushed\": 1,\n      \"at\": 2\n    }\n  }"),
       false},
      // Tally marks dropped: negative places in the writer's layout, read by the quick reading
      // too; a log whose last entry is a good mark keeps it, one whose last is dropped loses it.
      {file("{}", tally(mark("L", "-1", "2") + ",\n    " + mark("M", "3", "-4") + ",\n    " +
                        mark("N", "5", "6"))),
       true},
      {file("{}", tally(mark("L", "1", "2",
                             "\"P\": {\n          \"offset\": 4,\n          \"flushed\": false\n "
                             "       },\n        \"Q\": {\n          \"offset\": -7,\n          "
                             "\"flushed\": false\n        }"))),
       true},
      {file("{}", tally(mark("L", "-1", "2") + ",\n    " + mark("L", "1", "2"))), true},
      {file("{}", tally(mark("L", "1", "2") + ",\n    " + mark("L", "-1", "2"))), true},
      {file("{}", tally(mark("L", "-0", "0"))), true},
      {file("{}", tally(mark("L", "-9223372036854775808", "0"))), true},
      {file("{}", tally(mark("L", "9223372036854775808", "0"))), false},
      {file("{}", tally(mark("L", "\"abc\"", "0"))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sameAsGeneral(c.text), c.quick);
  }
}

// Both readings leave the fields the text does not name as the caller's state holds them, and
// add to the entries already given.
TEST(DecodeFast, AddsToWhatItIsGiven) {
  const std::string text = encoded(fullState());
  State general(kPath), quick(kPath);
  for (State* s : {&general, &quick}) {
    s->CombatTally["old"] = {"h", 1, false, 2};
    s->Sent["zz"] = "old";
  }
  detail::SentEntries generalSent, quickSent;
  generalSent.Add("zz", "old");
  quickSent.Add("zz", "old");
  ASSERT_TRUE(detail::decodeStateGeneral(text, general, &generalSent));
  ASSERT_TRUE(detail::decodeStateFast(text, quick, &quickSent));
  EXPECT_EQ(quick, general);
  EXPECT_EQ(entriesOf(quickSent), entriesOf(generalSent));
  EXPECT_EQ(quickSent.Sorted(), generalSent.Sorted());
}

}  // namespace
}  // namespace ostrel::state
