/*
 * Checks the reading of combat log lines from the bottom up: the stamp, the cut between stamp and
 * event text, the split into fields, the advanced block inside the fields, and the small readers
 * of single values. Tables fix the edge cases by hand, while seeded random texts compare the
 * splitter, the cut and the GUID test with simple rules written out here. Those written-out rules
 * have to change together with the code they check. The last test runs the chain from cutLine to
 * advancedAt on the prefixes of built lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/base/rfc3339.h"
#include "internal/combatlog/lines.h"
#include "internal/combatlog/testlines.h"

namespace ostrel::combatlog {
namespace {

std::string utc(std::optional<Time> t) { return t ? base::FormatRFC3339Nano(*t) : "none"; }

// The offset is subtracted from the written time to get UTC: 21:04 at -4 becomes 25:04, hence
// 01:04 on the next day. Without an offset the stamp counts as UTC.
TEST(ParseTime, Table) {
  struct Case {
    std::string_view in, want;
  };
  // An offset without a sign is east of UTC and starts right after the third digit of the
  // fraction: .4072 is 407 ms at +2, .40710 is 407 ms at +10. Three further digits are therefore
  // refused, not read as a finer fraction.
  for (const Case& c : {
           // Numbers out of range roll over instead of failing. Month 99 of 2026 is 98 months
           // after January, so March 2034; day 99 leads to June 7, and 99:99:99 adds 4 days, 4
           // hours, 40 minutes and 39 seconds, giving June 11 04:40:39. Likewise month 0 is the
           // December before, and day 0 the last day of the month before.
           Case{"5/18/2026 21:04:05.123-4", "2026-05-19T01:04:05.123Z"},
           Case{"5/18/2026 21:04:05.123", "2026-05-18T21:04:05.123Z"},
           Case{"05/08/2026 01:04:05.000", "2026-05-08T01:04:05Z"},
           Case{"5/18/2026 21:04:05.123+5:30", "2026-05-18T15:34:05.123Z"},
           Case{"5/18/2026 21:04:05.123-04:00", "2026-05-19T01:04:05.123Z"},
           Case{"5/18/2026 21:04:05.123+14", "2026-05-18T07:04:05.123Z"},
           Case{"13/1/2026 00:00:00.000", "2027-01-01T00:00:00Z"},
           Case{"4/31/2026 00:00:00.000", "2026-05-01T00:00:00Z"},
           Case{"0/10/2026 00:00:00.000", "2025-12-10T00:00:00Z"},
           Case{"3/0/2024 00:00:00.000", "2024-02-29T00:00:00Z"},
           Case{"99/99/2026 99:99:99.999", "2034-06-11T04:40:39.999Z"},
           Case{"12/31/2026 23:59:59.999-0", "2026-12-31T23:59:59.999Z"},
           Case{"1/1/1970 00:00:00.000", "1970-01-01T00:00:00Z"},
           // Stamps as the game writes them: "-" west of UTC, no sign at or east of it, the
           // offset right after the three digits of milliseconds.
           Case{"7/27/2026 21:00:10.000-4", "2026-07-28T01:00:10Z"},
           Case{"10/9/2026 07:53:11.4072", "2026-10-09T05:53:11.407Z"},
           Case{"9/13/2024 13:32:43.0188", "2024-09-13T05:32:43.018Z"},
           Case{"8/31/2025 01:31:13.0049", "2025-08-30T16:31:13.004Z"},
           Case{"11/23/2026 02:00:00.0000", "2026-11-23T02:00:00Z"},
           Case{"10/9/2026 07:53:11.407+2", "2026-10-09T05:53:11.407Z"},
           Case{"10/9/2026 07:53:11.407-10", "2026-10-09T17:53:11.407Z"},
           Case{"10/9/2026 07:53:11.40710", "2026-10-08T21:53:11.407Z"},
           Case{"10/9/2026 07:53:11.407+5:30", "2026-10-09T02:23:11.407Z"},
           Case{"10/9/2026 07:53:11.4075:30", "2026-10-09T02:23:11.407Z"},
           Case{"10/9/2026 07:53:11.407-3:30", "2026-10-09T11:23:11.407Z"},
           Case{"10/9/2026 07:53:11.4070", "2026-10-09T07:53:11.407Z"},
           Case{"10/9/2026 07:53:11.40714", "2026-10-08T17:53:11.407Z"},
           Case{"1/1/2026 00:30:00.0001", "2025-12-31T23:30:00Z"},
           Case{"10/9/2026 07:53:11.40", "none"},      // two digits of milliseconds
           Case{"10/9/2026 07:53:11.4072:3", "none"},  // no offset form after three
           Case{"10/9/2026 07:53:11.407+", "none"},    // a sign alone
           Case{"10/9/2026 07:53:11.407 2", "none"},   // a blank before the offset
           Case{"10/9/2026 07:53:11.407 -4", "none"},
           Case{"10/9/2026 07:53:11.407123", "none"},  // three digits of offset
           Case{"10/9/2026 07:53:11.407+123", "none"},
           Case{"10/9/2026 07:53:11.407+-4", "none"},
           Case{"10/9/2026 07:53:11.4072:", "none"},
           Case{"12/31/1969 23:59:59.999", "1969-12-31T23:59:59.999Z"},
           // Not the pattern.
           Case{"5/18 21:04:05.123", "none"},
           Case{"5/18/26 21:04:05.123", "none"},
           Case{"5/18/20266 21:04:05.123", "none"},
           Case{"5/18/2026  21:04:05.123", "none"},
           Case{"5/18/2026 21:4:05.123", "none"},
           Case{"5/18/2026 21:04:05.12", "none"},
           Case{"5/18/2026 21:04:05", "none"},
           Case{"5/18/2026 121:04:05.123", "none"},
           Case{"123/18/2026 21:04:05.123", "none"},
           Case{"5/18/2026 21:04:05.123-", "none"},
           Case{"5/18/2026 21:04:05.123-400", "none"},
           Case{"5/18/2026 21:04:05.123+5:3", "none"},
           Case{"5/18/2026 21:04:05.123+5:300", "none"},
           Case{"5/18/2026 21:04:05.123 ", "none"},
           Case{" 5/18/2026 21:04:05.123", "none"},
           Case{"5/18/2026\t21:04:05.123", "none"},
           Case{"\xd9\xa5/18/2026 21:04:05.123", "none"},  // an Arabic-Indic digit is no \d
           Case{"", "none"},
           // Beyond what 64-bit nanoseconds hold.
           Case{"1/1/9999 00:00:00.000", "none"},
           Case{"1/1/0000 00:00:00.000", "none"},
       }) {
    EXPECT_EQ(utc(parseTime(c.in)), c.want) << c.in;
  }
}

TEST(ParseTime, TestBaseIsWhatTheBuildersAssume) {
  // The text stamp(0) writes has to read back as kBaseUnixMs. If one of the two is changed alone,
  // times counted from the other are off by the difference.
  auto t = parseTime(testlines::stamp(0));
  ASSERT_TRUE(t);
  EXPECT_EQ(base::UnixMillis(*t), testlines::kBaseUnixMs);
}

// A single blank already stands between date and clock, so it takes two to end the stamp. The
// first pair is the cut: of the three blanks in "a   b" the last stays in front of b.
TEST(CutLine, NeedsTwoBlanks) {
  auto c = cutLine("5/18/2026 21:04:05.123  SPELL_CAST_START,a,b");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stamp, "5/18/2026 21:04:05.123");
  EXPECT_EQ(c->rest, "SPELL_CAST_START,a,b");
  EXPECT_FALSE(cutLine("5/18/2026 21:04:05.123 SPELL_CAST_START,a,b"));
  EXPECT_EQ(cutLine("a   b")->rest, " b");
  EXPECT_EQ(utc(LineTime("5/18/2026 21:04:05.123-4  X")), "2026-05-19T01:04:05.123Z");
  EXPECT_EQ(utc(LineTime("5/18/2026 21:04:05.123-4 X")), "none");
  EXPECT_EQ(utc(LineTime("5/18 21:04:05.123  X")), "none");
}

// Copies the fields into strings that own their bytes, so the result outlives the Fields object. A
// refused text stays distinct from one that gives a single empty field.
std::optional<std::vector<std::string>> split(std::string_view s) {
  auto f = splitFields(s);
  if (!f) return std::nullopt;
  return std::vector<std::string>(f->begin(), f->end());
}

using V = std::vector<std::string>;

TEST(SplitFields, Table) {
  struct Case {
    std::string_view in;
    std::optional<V> want;
  };
  // A quote switches quoting on or off wherever it stands and is dropped itself; a comma divides
  // only while quoting is off. So a"b,c"d,e reads as ab,cd and e, and a doubled quote is two
  // switches that add nothing, not an escaped quote.
  for (const Case& c : {
           // Commas divide fields and do not end them: an empty text is one empty field, and a
           // comma at the end leaves an empty last one. Quoting still on at the end refuses the
           // whole text.
           Case{"a,b,c", V{"a", "b", "c"}},
           Case{"", V{""}},
           Case{",", V{"", ""}},
           Case{"a,,b,", V{"a", "", "b", ""}},
           Case{"\"x,y\",z", V{"x,y", "z"}},
           Case{"\"\"", V{""}},
           Case{"\"", std::nullopt},
           Case{"a,\"b", std::nullopt},
           Case{"a\"b,c\"d,e", V{"ab,cd", "e"}},
           Case{"\"a\"\"b\",c", V{"ab", "c"}},
           Case{"\"a\"b", V{"ab"}},
           Case{" a , b ", V{" a ", " b "}},
           Case{"SPELL_DAMAGE,Player-1-0A,\"Bob-Realm\",0x511,0x0",
                V{"SPELL_DAMAGE", "Player-1-0A", "Bob-Realm", "0x511", "0x0"}},
           Case{"0123456789abcdef\"0123456789,abcdef\",0123456789abcdef0123456789\"abc\"def,x",
                V{"0123456789abcdef0123456789,abcdef", "0123456789abcdef0123456789abcdef", "x"}},
       }) {
    EXPECT_EQ(split(c.in), c.want) << c.in;
  }
}

// The same rules, one byte at a time: the oracle for random texts.
std::optional<V> referenceSplit(std::string_view s) {
  // Starting with one empty field makes back() valid from the first byte and gives the empty text
  // its single field.
  V out{""};
  bool quoting = false;
  for (char c : s) {
    if (c == '"') {
      quoting = !quoting;
    } else if (c == ',' && !quoting) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  if (quoting) return std::nullopt;
  return out;
}

TEST(SplitFields, AgreesWithTheByteWiseRules) {
  // The seed is fixed, so a failure comes back with the same text on the next run.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', ',', '"', ' ', '-'};
  // One object serves all rounds, so fields left over from a longer text would show up as a
  // mismatch on a shorter one.
  Fields reused;
  for (int i = 0; i < 20000; i++) {
    std::string s(rng() % 70, 'a');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    auto want = referenceSplit(s);
    EXPECT_EQ(split(s), want) << s;
    bool ok = splitFields(s, reused);
    ASSERT_EQ(ok, want.has_value()) << s;
    if (ok) {
      EXPECT_EQ(V(reused.begin(), reused.end()), *want) << s;
    }
  }
}

// Long lines with few quotes: quoted stretches and fields that cross the 32-byte steps.
TEST(SplitFields, LongLinesAgreeWithTheByteWiseRules) {
  std::mt19937 rng(11);
  Fields reused;
  for (int i = 0; i < 5000; i++) {
    std::string s(rng() % 400, 'a');
    for (char& c : s) {
      // Of 64 values one becomes a quote and seven a comma: commas lie about nine bytes apart and
      // quotes about 64, so a quoted stretch can cover whole steps.
      const unsigned r = rng() % 64;
      c = r == 0 ? '"' : r < 8 ? ',' : 'x';
    }
    auto want = referenceSplit(s);
    bool ok = splitFields(s, reused);
    ASSERT_EQ(ok, want.has_value()) << s;
    if (ok) {
      EXPECT_EQ(V(reused.begin(), reused.end()), *want) << s;
    }
  }
}

// Lines shaped like the game's: short fields, quoted names (some with commas or doubled quotes
// inside) at every offset, so that names start, end and cross the 64-byte steps anywhere and
// the last step is read both as a copy (texts under 64 bytes) and as the text's last 64 bytes.
TEST(SplitFields, LinesLikeTheGamesAgreeWithTheByteWiseRules) {
  std::mt19937 rng(13);
  const std::string_view names[] = {
      "\"Mira-Hollowmere\"", "\"a,b\"",   "\"\"",   "\"x\"\"y\"",
      "\"Shadow Bolt\"",     "a\"b,c\"d", "\"q\"z", "\"long name, with a comma\""};
  Fields reused;
  for (int i = 0; i < 20000; i++) {
    std::string s;
    const size_t want = rng() % 300;
    while (s.size() < want) {
      if (!s.empty()) s += ',';
      if (rng() % 5 == 0) {
        s += names[rng() % std::size(names)];
      } else {
        s.append(rng() % 12, static_cast<char>('0' + rng() % 10));
      }
    }
    // Each of the names holds an even number of quotes, so the text is balanced up to here. In one
    // text of 20 a single extra quote makes the count odd, and the text has to be refused wherever
    // the quote lands.
    if (rng() % 20 == 0) s.insert(rng() % (s.size() + 1), "\"");  // quoting left on
    auto expect = referenceSplit(s);
    bool ok = splitFields(s, reused);
    ASSERT_EQ(ok, expect.has_value()) << s;
    if (ok) {
      EXPECT_EQ(V(reused.begin(), reused.end()), *expect) << s;
    }
  }
}

// The first pair of blanks, one byte at a time: the oracle for cutLine.
std::optional<std::pair<std::string, std::string>> referenceCut(std::string_view s) {
  // Written as i + 1 < size() because size() - 1 would wrap round for an empty text. In a run of
  // three blanks the third goes to the rest.
  for (size_t i = 0; i + 1 < s.size(); i++) {
    if (s[i] == ' ' && s[i + 1] == ' ')
      return std::pair{std::string(s.substr(0, i)), std::string(s.substr(i + 2))};
  }
  return std::nullopt;
}

TEST(CutLine, AgreesWithTheByteWiseRule) {
  std::mt19937 rng(17);
  for (int i = 0; i < 20000; i++) {
    std::string s(rng() % 80, 'a');
    // Mostly single blanks, so that the first pair falls anywhere (also across byte 31).
    for (char& c : s) c = rng() % 3 == 0 ? ' ' : 'a';
    // With a third of the bytes blank, the first pair comes after about a dozen bytes. In half of
    // the texts three blanks in four become b, which leaves one byte in twelve blank, so the pair
    // often falls late or is missing.
    if (rng() % 2 == 0) {
      for (char& c : s) c = c == ' ' && rng() % 4 != 0 ? 'b' : c;
    }
    auto want = referenceCut(s);
    auto got = cutLine(s);
    ASSERT_EQ(got.has_value(), want.has_value()) << '[' << s << ']';
    if (got) {
      EXPECT_EQ(std::string(got->stamp), want->first) << '[' << s << ']';
      EXPECT_EQ(std::string(got->rest), want->second) << '[' << s << ']';
    }
  }
}

TEST(LineHelpers, GUIDsAgreeWithTheirDefinition) {
  std::mt19937 rng(19);
  for (int i = 0; i < 20000; i++) {
    std::string s(rng() % 40, 'a');
    // Zeros are the filler so that some texts are the zero GUID itself, 16 zeros without a dash,
    // and others miss it by one zero more or less.
    for (char& c : s) c = rng() % 8 == 0 ? '-' : '0';
    const bool want = s == kZeroGUID || std::count(s.begin(), s.end(), '-') >= 2;
    EXPECT_EQ(isGUID(s), want) << s;
  }
}

TEST(SplitFields, MovedFieldsStayValid) {
  // The first field loses quotes from its middle, so ab,cd is no slice of text and its bytes must
  // live elsewhere. Views of such joined text have to stay valid when the Fields object is moved.
  std::string text = "a\"b,c\"d,\"e\",f";
  auto f = splitFields(text);
  ASSERT_TRUE(f);
  Fields moved = std::move(*f);
  EXPECT_EQ(V(moved.begin(), moved.end()), (V{"ab,cd", "e", "f"}));
  EXPECT_EQ(moved.get(2), "f");
  EXPECT_EQ(moved.get(3), "");
}

// A line's block told by its own shape: X and Y, two neighbouring fields with a point after b+3,
// followed by the map ID, the facing and the level, lie at b+W-5 and b+W-4, whatever the event
// and however many values follow. A line whose shape tells nothing is read at 19 fields when it
// has them; one whose shape tells another width, or that is too short for 19, has no block (and
// says the width its shape told, 0 for none).
TEST(AdvancedBlock, TheShapeTellsTheWidth) {
  constexpr std::string_view pet = "Pet-0-4701-0-1-416-0100000001";
  using Set = std::vector<std::pair<size_t, std::string_view>>;  // fields changed, from b
  // A case names a block width and a count of values; the loop below builds the line from them and
  // then overwrites the fields listed in set.
  struct Case {
    std::string what;
    std::string_view event;
    int width;      // of the block written
    size_t values;  // integers after it
    Set set;
    std::optional<Block> want;
    // Empty when a block was read or the line can hold none, 0 when a GUID stands at b but the
    // shape told no width, otherwise the width told.
    std::optional<int> unread = std::nullopt;
  };
  // Offsets 14 and 15 are X and Y in a block of 19, 12 and 13 in one of 17. Integers there take
  // away the pair of points that tells the width. A block of 17 with two values then has 19 fields
  // from b and is read as 19; with one value it has 18 and is not read.
  const Set noPoint = {{14, "-1246"}, {15, "-2878"}}, noPoint17 = {{12, "1"}, {13, "2"}};
  const Set zeroPlace = {{0, kZeroGUID}, {12, "0.00"}, {13, "0.00"}};  // in a block of 17
  const std::vector<Case> cases = {
      {"spell damage, 16", "SPELL_DAMAGE", 16, 10, {}, Block{12, 16}},
      {"spell damage, 17", "SPELL_DAMAGE", 17, 10, {}, Block{12, 17}},
      {"periodic damage, 18", "SPELL_PERIODIC_DAMAGE", 18, 11, {}, Block{12, 18}},
      {"spell damage, 19", "SPELL_DAMAGE", 19, 10, {}, Block{12, 19}},
      {"melee, 16", "SWING_DAMAGE", 16, 10, {}, Block{9, 16}},
      {"melee, 19, two values more", "SWING_DAMAGE", 19, 12, {}, Block{9, 19}},
      {"environment, 18", "ENVIRONMENTAL_DAMAGE", 18, 10, {}, Block{10, 18}},
      {"ranged, 17", "RANGE_DAMAGE", 17, 10, {}, Block{12, 17}},
      {"shield, 16", "DAMAGE_SHIELD", 16, 10, {}, Block{12, 16}},
      {"heal, 16, seven values", "SPELL_HEAL", 16, 7, {}, Block{12, 16}},
      {"heal, 19, its amount alone", "SPELL_PERIODIC_HEAL", 19, 1, {}, Block{12, 19}},
      {"cast, 16: the block alone", "SPELL_CAST_SUCCESS", 16, 0, {}, Block{12, 16}},
      {"cast, 17, one value", "SPELL_CAST_SUCCESS", 17, 1, {}, Block{12, 17}},
      {"landed melee, 18", "SWING_DAMAGE_LANDED", 18, 10, {}, Block{9, 18}},
      {"energize, 19", "SPELL_ENERGIZE", 19, 4, {}, Block{12, 19}},
      {"a figure with a point", "SPELL_DAMAGE", 17, 10, {{6, "1.5"}}, Block{12, 17}},
      {"the zero GUID's place", "SWING_DAMAGE", 17, 10, zeroPlace, Block{9, 17}},
      // Widths not read.
      {"15 fields", "SPELL_DAMAGE", 15, 10, {}, std::nullopt, 15},
      {"20 fields", "SPELL_DAMAGE", 20, 10, {}, std::nullopt, 20},
      {"20 fields, a cast", "SPELL_CAST_SUCCESS", 20, 0, {}, std::nullopt, 20},
      // Shapes that tell nothing: read at 19 fields when the line has them.
      {"no point, 19", "SPELL_DAMAGE", 19, 10, noPoint, Block{12, 19}},
      {"no point, the block alone", "SPELL_CAST_SUCCESS", 19, 0, noPoint, Block{12, 19}},
      {"no point, 17 and two values", "SPELL_CAST_SUCCESS", 17, 2, noPoint17, Block{12, 19}},
      {"no point, 17 and one value", "SPELL_CAST_SUCCESS", 17, 1, noPoint17, std::nullopt, 0},
      {"a map ID with a point", "SPELL_CAST_SUCCESS", 16, 0, {{13, "1429.5"}}, std::nullopt, 0},
      {"a level with a point", "SPELL_CAST_SUCCESS", 18, 0, {{17, "60.5"}}, std::nullopt, 0},
      // No block at all.
      {"no GUID at b", "SPELL_DAMAGE", 19, 10, {{0, "Player-1"}}, std::nullopt},
      {"an event without one", "UNIT_DIED", 19, 10, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The block begins after nine common fields for a swing, one field later for environmental
    // damage and three later for the others.
    const size_t b = c.event.starts_with("SWING_")           ? 9
                     : c.event.starts_with("ENVIRONMENTAL_") ? 10
                                                             : 12;
    std::vector<std::string_view> f(b, "0");
    f[0] = c.event;
    f.insert(f.end(), {pet, kZeroGUID, "4321", "10000"});
    // Four fields before, five after and width - 9 between them add up to the width. For 17 that
    // is eight sevens, which puts X at offset 4 + 8 = 12, the same as 17 - 5.
    for (int i = 0; i < c.width - 9; i++) f.push_back("7");
    f.insert(f.end(), {"-1246.22", "5.00", "1429", "3.1416", "60"});
    for (size_t i = 0; i < c.values; i++) f.push_back("11");
    for (const auto& [at, text] : c.set) f[b + at] = text;
    EXPECT_EQ(advancedBlock(c.event, f), c.want);
    EXPECT_EQ(advancedAt(c.event, f), c.want ? std::optional(c.want->at) : std::nullopt);
    EXPECT_EQ(unreadBlockWidth(c.event, f), c.unread);
  }
  const std::vector<std::string_view> none;
  EXPECT_EQ(advancedBlock("SPELL_DAMAGE", none), std::nullopt);
  EXPECT_EQ(unreadBlockWidth("SPELL_DAMAGE", none), std::nullopt);
}

// The lines the game wrote in each width, read by their block's two ends: whole, with one more
// value after them, ending at their amount, or cut after their overkill, each tells its width and
// its values read at their places as far as the line reaches; the block alone after a cast's
// fields reads the same. Cut short anywhere inside the block, a line has none.
TEST(AdvancedBlock, RealLinesOfEachWidth) {
  for (const testlines::RealLine& l : testlines::realLines()) {
    SCOPED_TRACE(l.what);
    const Block want{l.at, size_t(l.width)};
    const size_t n = testlines::fieldCount(l.fields);
    struct Variant {
      std::string what, text;
      size_t values;  // how many of the event's values the line keeps
    };
    // The event's own values are what follows the block. cutFields takes the number of fields to
    // drop, so all - 1 leaves the amount alone and all - 3 leaves three values, the third being
    // the overkill.
    const size_t all = n - l.at - size_t(l.width);
    const Variant variants[] = {
        {"whole", l.fields, all},
        {"one more value", l.fields + ",nil", all + 1},
        {"ending at its amount", testlines::cutFields(l.fields, int(all) - 1), 1},
        {"cut after its overkill", testlines::cutFields(l.fields, int(all) - 3), 3},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.what);
      auto f = splitFields(v.text);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->size(), l.at + size_t(l.width) + v.values);
      auto b = advancedBlock((*f)[0], *f);
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, want);
      EXPECT_EQ(unreadBlockWidth((*f)[0], *f), std::nullopt);
      EXPECT_EQ(f->get(b->unit()), l.unit);
      EXPECT_EQ(f->get(b->owner()), l.owner);
      EXPECT_EQ(readInt(f->get(b->health())), l.hp);
      EXPECT_EQ(readInt(f->get(b->maxHealth())), l.maxHp);
      EXPECT_EQ(f->get(b->x()), l.x);
      EXPECT_EQ(f->get(b->y()), l.y);
      EXPECT_EQ(f->get(b->mapID()), l.map);
      EXPECT_EQ(readInt(f->get(b->amount())), l.amount);
      EXPECT_EQ(f->size() > b->over(), v.values > 2);
      if (v.values > 2) {
        EXPECT_EQ(readInt(f->get(b->over())), l.over);
      }
      // The size is tested before the index because the shortened variants end before crit(). The
      // mark can be expected only where more than seven values are kept.
      EXPECT_EQ(f->size() > b->crit() && (*f)[b->crit()] == "1", l.crit && v.values > 7);
    }

    // The block alone after a cast's fields.
    std::string cast = testlines::cutFields(l.fields, int(all));
    // The new event name has to start its block at the same field as the old one: 9 for
    // SWING_DAMAGE_LANDED, 12 for SPELL_CAST_SUCCESS.
    cast.replace(0, cast.find(','), l.at == 9 ? "SWING_DAMAGE_LANDED" : "SPELL_CAST_SUCCESS");
    auto c = splitFields(cast);
    ASSERT_TRUE(c);
    EXPECT_EQ(advancedBlock((*c)[0], *c), want);

    // Runs from the unit's GUID alone up to one field less than the whole block. A GUID at the
    // block's place with too little behind it is reported as width 0, not as a line that can hold
    // no block.
    for (size_t keep = l.at + 1; keep < l.at + size_t(l.width); keep++) {
      SCOPED_TRACE(fmt::format("cut to {} fields", keep));
      const std::string text = testlines::cutFields(l.fields, int(n - keep));
      auto cut = splitFields(text);
      ASSERT_TRUE(cut);
      ASSERT_EQ(cut->size(), keep);
      EXPECT_EQ(advancedBlock((*cut)[0], *cut), std::nullopt);
      EXPECT_EQ(unreadBlockWidth((*cut)[0], *cut), 0);
    }
  }
}

TEST(LineHelpers, GUIDsNamesFlags) {
  EXPECT_TRUE(isGUID("0000000000000000"));
  EXPECT_TRUE(isGUID("Player-4701-0A1B2C3D"));
  EXPECT_TRUE(isGUID("--"));
  EXPECT_FALSE(isGUID("Player-4701"));
  EXPECT_FALSE(isGUID("000000000000000"));
  EXPECT_FALSE(isGUID(""));
  // The name ends at the first dash, so the realm is dropped with everything after it, and a dash
  // in front leaves nothing.
  EXPECT_EQ(firstName("Bob-Realm-Two"), "Bob");
  EXPECT_EQ(firstName("Bob"), "Bob");
  EXPECT_EQ(firstName(""), "");
  EXPECT_EQ(firstName("-x"), "");

  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  // The text is hexadecimal with or without 0x, so 511 is 0x511, which is 1297. It has to fit a
  // signed 64-bit integer: 0x7fffffffffffffff is the largest, and 0x8000000000000000, one more, is
  // refused instead of turning negative. A minus sign follows the prefix, and a capital X is not
  // taken.
  for (const Case& c : {
           Case{"0x511", 0x511},
           Case{"511", 0x511},
           Case{"0xA48", 0xa48},
           Case{"0x80000000", 0x80000000},
           Case{"0x7fffffffffffffff", INT64_MAX},
           Case{"-1", -1},
           Case{"0x-1", -1},
           Case{"-8000000000000000", INT64_MIN},
           Case{"0x8000000000000000", std::nullopt},
           Case{"0xffffffffffffffff", std::nullopt},
           Case{"0x10000000000000000", std::nullopt},
           Case{"0X511", std::nullopt},
           Case{"0x0x1", std::nullopt},
           Case{"0x", std::nullopt},
           Case{"", std::nullopt},
           Case{"-", std::nullopt},
           Case{"nil", std::nullopt},
           Case{"0x51 ", std::nullopt},
       }) {
    EXPECT_EQ(readFlags(c.in), c.want) << c.in;
    // parseFlags turns a refusal into 0, so a caller that must tell unread flags from zero flags
    // needs readFlags.
    EXPECT_EQ(parseFlags(c.in), c.want.value_or(0)) << c.in;
  }
}

TEST(LineHelpers, Numbers) {
  EXPECT_EQ(readFloat("-8913.23"), -8913.23);
  EXPECT_EQ(readFloat("+1.5"), 1.5);
  EXPECT_EQ(readFloat(".5"), 0.5);
  EXPECT_EQ(readFloat("1e3"), 1000);
  // Infinities, NaN and values too large for a double are refused, so the numbers that are
  // accepted are finite.
  for (std::string_view bad :
       {"", "+", "+-1", "inf", "-Inf", "NaN", "1e400", "-1e400", "0x10", "1,5", " 1", "nil"}) {
    EXPECT_EQ(readFloat(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(readInt("500"), 500);
  EXPECT_EQ(readInt("-1"), -1);
  EXPECT_EQ(readInt("+7"), 7);
  EXPECT_EQ(readInt("-9223372036854775808"), INT64_MIN);
  for (std::string_view bad : {"", "+", "9223372036854775808", "1.0", "nil", "1e3", " 1"}) {
    EXPECT_EQ(readInt(bad), std::nullopt) << bad;
  }
}

TEST(LineHelpers, EventKinds) {
  for (std::string_view e :
       {"SPELL_DAMAGE", "SWING_DAMAGE", "RANGE_DAMAGE", "SPELL_PERIODIC_DAMAGE",
        "ENVIRONMENTAL_DAMAGE", "SPELL_BUILDING_DAMAGE", "DAMAGE_SHIELD", "DAMAGE_SPLIT"}) {
    EXPECT_TRUE(isDamage(e)) << e;
  }
  for (std::string_view e :
       {"SWING_DAMAGE_LANDED", "SPELL_MISSED", "DAMAGE_SHIELD_MISSED", "SPELL_HEAL", ""}) {
    EXPECT_FALSE(isDamage(e)) << e;
  }
  for (std::string_view e :
       {"SPELL_CAST_SUCCESS", "SPELL_CAST_START", "SPELL_DAMAGE", "SPELL_PERIODIC_HEAL",
        "SPELL_HEAL", "SPELL_AURA_APPLIED", "SPELL_AURA_APPLIED_DOSE", "SPELL_MISSED",
        "SPELL_ENERGIZE", "RANGE_DAMAGE", "RANGE_MISSED"}) {
    EXPECT_TRUE(castBy(e)) << e;
  }
  // The parser takes a player's class from the spell of an event that castBy accepts, so an event
  // let in wrongly could give the source a class from a spell it did not cast. The bare SPELL_
  // shows that the prefix alone does not decide.
  for (std::string_view e :
       {"SPELL_AURA_REMOVED", "SPELL_SUMMON", "SWING_DAMAGE", "SPELL_INTERRUPT", "SPELL_"}) {
    EXPECT_FALSE(castBy(e)) << e;
  }
}

// Nothing is compared here: what counts is that each call returns for a line cut off at any byte,
// be it in the stamp, a name, a number or a quote.
TEST(LineHelpers, EveryPrefixOfRealLinesIsSafe) {
  using namespace testlines;
  Who me{"Player-4701-0A1B2C3D", "Mira-Hollowmere", kMeFlags};
  Who foe{"Player-4701-0FFFFFFF", "Grub-Hollowmere", kEnemyFlags};
  Fields f;
  for (const std::string& l :
       {spellDamage(1000, me, foe, 500, 200), swingDamage(1000, foe, me, 90),
        heal(1000, me, me, 300, 10), environmental(1000, me, 40), died(1000, foe),
        partyKill(1000, me, foe), zoneChange(1000, "Elwynn Forest"),
        mapChange(1000, "1429", "1", "2", "3", "4"), version(1000)}) {
    for (size_t n = 0; n <= l.size(); n++) {
      std::string_view p(l.data(), n);
      LineTime(p);
      if (auto c = cutLine(p)) {
        parseTime(c->stamp);
        if (splitFields(c->rest, f) && !f.empty()) advancedAt(f[0], f);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::combatlog
