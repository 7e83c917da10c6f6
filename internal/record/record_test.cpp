/*
 * Pins how records are read from Lua tables, validated, hashed and turned into signing bytes. The
 * reading tests write Lua source, parse it with parseDB and hand the value to FromOstrelDB or
 * fromTable, while the hash and signing tests build a Record directly, often the one from
 * example(). Number formatting is compared with fixed texts, with a Lua interpreter where one is
 * installed, and with the C library's printf. Error texts are compared whole, so a change of
 * wording or of the order of the checks shows up here.
 */
#include "internal/record/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "internal/luasv/luasv.h"

namespace ostrel::record {
namespace {

using ::testing::ElementsAre;

// Parses Lua source and returns its OstrelDB global, or nil when the parse fails or the global is
// missing. A failed parse is reported with EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value; the calling test goes on with nil.
luasv::Value parseDB(const std::string& lua) {
  auto g = luasv::Parse(lua);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Text());
  if (!g) return {};
  auto it = g->find("OstrelDB");
  return it == g->end() ? luasv::Value() : it->second;
}

// A well-formed record table with the given ID parts and extra Lua entries.
std::string recordLua(const std::string& origin, int seq, const std::string& extra = "",
                      const std::string& data = "{}") {
  // Doubled braces are fmt's escape for literal ones. The ID is built from the same origin and seq
  // as the fields, so the two agree. The extra text follows the data value directly, so a
  // non-empty one must bring its own leading comma.
  return fmt::format(
      "{{['kind']='kill', ['id']='{0}:{1}', ['origin']='{0}', ['seq']={1}, ['prev']='p', "
      "['t']=1700000000, ['hash']='h', ['data']={2}{3}}}",
      origin, seq, data, extra);
}

// Keeps the order of the list, so that one ElementsAre checks both which records were kept and how
// they are sorted.
std::vector<std::string> ids(const std::vector<RecordPtr>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->ID);
  return out;
}

// The messages take the kind's name from TypeName, so these cases also pin those names: nil shows
// as <nil>, a number as float64.
TEST(FromOstrelDB, NotATable) {
  const std::pair<const char*, const char*> cases[] = {
      {"OstrelDB = nil", "OstrelDB is <nil>, not a table"},
      {"OstrelDB = true", "OstrelDB is bool, not a table"},
      {"OstrelDB = 3", "OstrelDB is float64, not a table"},
      {"OstrelDB = 'x'", "OstrelDB is string, not a table"},
  };
  for (const auto& [lua, want] : cases) {
    auto r = FromOstrelDB(parseDB(lua));
    ASSERT_FALSE(r.has_value()) << lua;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// A records entry that is missing and one that is a number both yield no table, and FromOstrelDB
// then returns its empty list as a success.
TEST(FromOstrelDB, NoRecordsIsNoError) {
  for (const char* lua : {"OstrelDB = {}", "OstrelDB = {['records'] = 5}"}) {
    auto r = FromOstrelDB(parseDB(lua));
    ASSERT_TRUE(r.has_value()) << lua;
    EXPECT_TRUE(r->empty());
  }
}

// A flag counts when its value is the boolean true. Here tampered is the number 1 and test the
// string 'true', and both read as false, which is why the expected record sets neither.
TEST(FromOstrelDB, ReadsFieldsAndFlags) {
  auto r = FromOstrelDB(parseDB(
      "OstrelDB = {['records'] = {['A:3'] = {['kind']='kill', ['id']='A:3', ['origin']='A', "
      "['seq']=3, ['prev']='0a1b2c3d', ['t']=1700000000, ['hash']='c69a09f3', "
      "['live']=true, ['tampered']=1, ['brokenChain']=true, ['test']='true', "
      "['data']={['zone']='X', ['n']=2, ['ok']=false}}}}"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const Record& got = *r->front();
  Record want{.Kind = "kill",
              .ID = "A:3",
              .Origin = "A",
              .Seq = 3,
              .Prev = "0a1b2c3d",
              .T = 1700000000,
              .Data = {{"n", 2.0}, {"ok", false}, {"zone", std::string("X")}},
              .Hash = "c69a09f3",
              .Live = true,
              .BrokenChain = true};
  EXPECT_EQ(got, want);
}

// One good record has to survive among neighbours that fail at different stages: the key, the ID
// comparison, the field reading and the final Validate. The result has to be a success all the
// same.
TEST(FromOstrelDB, DropsBadRecordsSilentlyAndSortsByBytes) {
  std::string lua = "OstrelDB = {['records'] = {\n";
  lua += "['A:10'] = " + recordLua("A", 10) + ",\n";
  lua += "['A:9'] = " + recordLua("A", 9) + ",\n";
  lua += "['B:1'] = " + recordLua("B", 2) + ",\n";  // key differs from the ID
  lua += "[1] = " + recordLua("C", 1) + ",\n";      // number key
  lua += "['C:1'] = 'not a table',\n";
  // The seq 2.5 is a finite number, but its truncation 2 differs from it, so it is not a whole
  // number.
  lua +=
      "['D:1'] = {['kind']='k', ['id']='D:1', ['origin']='D', ['seq']=2.5, ['prev']='', "
      "['t']=1, ['hash']='', ['data']={}},\n";
  // This one is well formed and its key equals its ID, so it gets as far as Validate, which
  // refuses a seq below 1.
  lua += "['E:0'] = " + recordLua("E", 0) + ",\n";
  // Without a seq the lookup gives nil, which is not a number; it is not taken as 0.
  lua +=
      "['F:1'] = {['kind']='k', ['id']='F:1', ['origin']='F', ['prev']='', ['t']=1, "
      "['hash']='', ['data']={}},\n";
  // Unlike the flags, data may not be left out: a record without the table fails even if it has
  // nothing to put there.
  lua +=
      "['G:1'] = {['kind']='k', ['id']='G:1', ['origin']='G', ['seq']=1, ['prev']='', "
      "['t']=1, ['hash']=''},\n";
  // A nested table as a data value is no boolean, number or string, and that drops the whole
  // record, not just the entry.
  lua += "['H:1'] = " + recordLua("H", 1, "", "{['x']={}}") + ",\n";
  lua += "['Z:1'] = " + recordLua("Z", 1) + ",\n";
  lua += "}}";
  auto r = FromOstrelDB(parseDB(lua));
  ASSERT_TRUE(r.has_value());
  // Byte order puts A:10 before A:9, since '1' is below '9': seq numbers are not compared as
  // numbers.
  EXPECT_THAT(ids(*r), ElementsAre("A:10", "A:9", "Z:1"));
}

// The record of the hash examples: kind, ID, prev, time and two data values.
Record example() {
  // Hash and the flags stay unset, so a test that reads a stored record sets them itself. The map
  // sorts its keys, so n comes before zone in the texts built from this record although zone is
  // listed first.
  return Record{.Kind = "kill",
                .ID = "A:3",
                .Origin = "A",
                .Seq = 3,
                .Prev = "0a1b2c3d",
                .T = 1700000000,
                .Data = {{"zone", std::string("X")}, {"n", 2.0}}};
}

// Keys the reading does not look at change nothing of what is read: keys sorting before, between
// and after the ones it does, keys of the same length and first letters as one of them, and
// number and boolean keys, which sort around the strings.
TEST(FromTable, OtherKeysBetweenTheFields) {
  const std::string fields =
      "['kind']='kill', ['id']='A:3', ['origin']='A', ['seq']=3, ['prev']='0a1b2c3d', "
      "['t']=1700000000, ['hash']='c69a09f3', ['live']=true, ['tampered']=true, "
      "['brokenChain']=true, ['test']=true, ['data']={['n']=2, ['zone']='X'}";
  // slotOf goes by length first: 'brokenChai' has 10 bytes, a length no field has, while 'datz'
  // has the length and first letter of data and is turned away only by the full comparison.
  const std::string others =
      "[1]=1, [-2]='x', [true]=1, [false]='kind', ['']=1, ['a']=1, ['brokenChai']=1, "
      "['brokenChainX']=1, ['c']=1, ['dat']={}, ['datas']=1, ['hash2']=1, ['i']=1, ['idx']=1, "
      "['kin']=1, ['kind2']=1, ['l']=1, ['lives']=1, ['o']=1, ['originX']=1, ['p']=1, "
      "['prevs']=1, ['s']=1, ['seq2']=1, ['t0']=1, ['tam']=1, ['tampered2']=1, ['tes']=1, "
      "['tests']=1, ['u']=1, ['\200']=1, ['Kind']=1, ['ID']=1, ['datz']=1, ['hasz']=1, "
      "['kinz']=1, ['lizz']=1, ['prez']=1, ['tesz']=1, ['origiz']=1, ['tamperez']=1, "
      "['brokenChaiz']=1, ['iz']=1, ['sez']=1";
  Record want = example();
  want.Hash = "c69a09f3";
  want.Live = want.Tampered = want.BrokenChain = want.Test = true;
  auto r = fromTable(parseDB("OstrelDB = {" + fields + ", " + others + "}"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, want);
  // The same keys with the unknown ones written first, this time through FromOstrelDB, which finds
  // the fields by the same walk.
  auto db = FromOstrelDB(
      parseDB("OstrelDB = {['records'] = {['A:3'] = {" + others + ", " + fields + "}}}"));
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->size(), 1u);
  EXPECT_EQ(*db->front(), want);
  // Only other keys: every field is missing, the first problem is kind's.
  auto none = fromTable(parseDB("OstrelDB = {" + others + ", ['data']={}}"));
  // The empty data table is needed here: a missing one ends the reading at once with "data is not
  // a table", ahead of the problem noted for kind.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "kind is not a string");
}

// A record that fails after much of it was read leaves nothing behind in the next one.
TEST(FromOstrelDB, AFailedRecordLeavesNothingToTheNext) {
  // A:1 lacks kind, but that is merely noted, so its flags and data are still filled in before it
  // fails. A:2 lacks prev, t and hash. Both use the storage that A:3 is then read into, which has
  // to be reset each time.
  auto r = FromOstrelDB(parseDB(
      "OstrelDB = {['records'] = {"
      "['A:1'] = {['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='p', ['t']=5, "
      "['hash']='h', ['live']=true, ['tampered']=true, ['brokenChain']=true, ['test']=true, "
      "['data']={['n']=1, ['s']='long enough to live on the heap, not inline'}},"
      "['A:2'] = {['kind']='k', ['id']='A:2', ['origin']='A', ['seq']=2, ['data']={}},"
      "['A:3'] = {['kind']='k', ['id']='A:3', ['origin']='A', ['seq']=3, ['prev']='', "
      "['t']=0, ['hash']='', ['data']={}}}}"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  // The comparison covers every field, so a flag, a time or a data entry left over from A:1 would
  // make it fail.
  EXPECT_EQ(*r->front(), (Record{.Kind = "k", .ID = "A:3", .Origin = "A", .Seq = 3}));
}

// The order of the checks decides which message comes out. Problems with the string and number
// fields are noted, the first one kept, and reported after the data is read; a problem with data
// returns at once. So a record with no kind and a table under data.x reports data.x, and one with
// a numeric kind and no id reports kind.
TEST(FromTable, Problems) {
  // The seq 9007199254740994 is 2^53 + 2, which a double holds exactly, so it is the range limit
  // that refuses it and not the test for a fraction. The key 1000000 appears as 1e+06 because
  // keyText writes numbers with FormatFloatG.
  const std::pair<std::string, std::string> cases[] = {
      {"{['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, ['hash']='', "
       "['data']={['x']={}}}",
       "data.x is *luasv.Table, not a plain value"},
      {"{['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, ['hash']='', "
       "['data']={}}",
       "kind is not a string"},
      {"{['kind']=1, ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, ['hash']='', "
       "['data']={}}",
       "kind is not a string"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, "
       "['hash']=''}",
       "data is not a table"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, "
       "['hash']='', ['data']='x'}",
       "data is not a table"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, "
       "['hash']='', ['data']={[1]=true}}",
       "data key 1 is not a string"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, "
       "['hash']='', ['data']={[1000000]=true}}",
       "data key 1e+06 is not a string"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, "
       "['hash']='', ['data']={[true]=true}}",
       "data key true is not a string"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1.5, ['prev']='', ['t']=1.5, "
       "['hash']='', ['data']={}}",
       "seq is not a whole number"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=1, ['prev']='', ['t']='1', "
       "['hash']='', ['data']={}}",
       "t is not a whole number"},
      {"{['kind']='k', ['id']='A:1', ['origin']='A', ['seq']=9007199254740994, ['prev']='', "
       "['t']=1, ['hash']='', ['data']={}}",
       "seq is not a whole number"},
      {"{['kind']='k', ['id']='A:01', ['origin']='A', ['seq']=1, ['prev']='', ['t']=1, "
       "['hash']='', ['data']={}}",
       "id \"A:01\" is not origin:seq"},
  };
  for (const auto& [table, want] : cases) {
    auto r = fromTable(parseDB("OstrelDB = " + table));
    ASSERT_FALSE(r.has_value()) << table;
    EXPECT_EQ(r.error().Text(), want) << table;
  }
}

// The limit of 2^53 is inclusive. The ID has to match all 16 digits, so a seq that lost precision
// on the way would fail Validate. A negative t is accepted, as it has no lower limit but the
// whole-number range.
TEST(FromTable, LargestWholeSeq) {
  auto r = fromTable(
      parseDB("OstrelDB = {['kind']='k', ['id']='A:9007199254740992', ['origin']='A', "
              "['seq']=9007199254740992, ['prev']='', ['t']=-5, ['hash']='', ['data']={}}"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Seq, int64_t{9007199254740992});
  EXPECT_EQ(r->T, -5);
}

// ToTable writes what fromTable reads back, through the Lua writer and reader as a saved file
// holds it; the flags stand in the table only when set.
TEST(ToTable, ReadsBackThroughASavedFile) {
  Record plain{.Kind = "kill",
               .ID = "Bob Aggra:7",
               .Origin = "Bob Aggra",
               .Seq = 7,
               .Prev = "0a1b2c3d",
               .T = 1700000007,
               .Data = {{"victimName", std::string("Someone Else")}, {"n", 7.5}, {"pvp", true}}};
  // The hashed text does not contain the Hash field, so the hash can be computed from the very
  // record it is then stored in.
  plain.Hash = AddonHash(plain);
  Record flagged = plain;
  flagged.Live = flagged.Tampered = flagged.BrokenChain = flagged.Test = true;
  // The flags are either all clear or all set in these two records, so Live stands for the four of
  // them in the check below. A flag stored as false would fail it, since the key has to be absent.
  for (const Record& r : {plain, flagged}) {
    luasv::TablePtr t = ToTable(r);
    for (const char* flag : {"live", "tampered", "brokenChain", "test"})
      EXPECT_EQ(t->Get(flag).IsNil(), !r.Live) << flag;
    auto text = luasv::Emit({{"OstrelDB", luasv::Value(t)}});
    ASSERT_TRUE(text) << text.error().Text();
    auto back = fromTable(parseDB(*text));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, r) << *text;
  }
}

// Validate checks kind, origin, seq and ID in that order, and each case passes the checks before
// the one it names. The ID ":1" would even match an empty origin with seq 1, but the origin is
// refused first. "A:x1" with origin "A:" has the right length, start and end, and fails on the
// colon: the byte after the origin is 'x'.
TEST(Validate, Rules) {
  const std::pair<Record, std::string> cases[] = {
      {Record{.ID = "A:1", .Origin = "A", .Seq = 1}, "no kind"},
      {Record{.Kind = "k", .ID = ":1", .Seq = 1}, "no origin"},
      {Record{.Kind = "k", .ID = "A:0", .Origin = "A", .Seq = 0}, "seq 0 is below 1"},
      {Record{.Kind = "k", .ID = "A:-1", .Origin = "A", .Seq = -1}, "seq -1 is below 1"},
      {Record{.Kind = "k", .ID = "A:01", .Origin = "A", .Seq = 1}, "id \"A:01\" is not origin:seq"},
      {Record{.Kind = "k", .ID = "A:+1", .Origin = "A", .Seq = 1}, "id \"A:+1\" is not origin:seq"},
      {Record{.Kind = "k", .ID = "a:1", .Origin = "A", .Seq = 1}, "id \"a:1\" is not origin:seq"},
      {Record{.Kind = "k", .ID = "A:1\n", .Origin = "A", .Seq = 1},
       "id \"A:1\\n\" is not origin:seq"},
      {Record{.Kind = "k", .ID = "A:x1", .Origin = "A:", .Seq = 1},
       "id \"A:x1\" is not origin:seq"},
      {Record{.Kind = "k", .ID = "A:12", .Origin = "A", .Seq = 2}, "id \"A:12\" is not origin:seq"},
      {Record{.Kind = "k", .ID = "B:1", .Origin = "A", .Seq = 1}, "id \"B:1\" is not origin:seq"},
  };
  for (const auto& [r, want] : cases) {
    auto v = r.Validate();
    ASSERT_FALSE(v.has_value()) << want;
    EXPECT_EQ(v.error().Text(), want);
  }
  // An origin may itself contain a colon, because the separator is looked for at the origin's
  // length and not searched for: in "A::1" it is at index 2. The largest int64_t passes too, as
  // the limit of 2^53 belongs to the reading of tables and not to Validate.
  EXPECT_TRUE((Record{.Kind = "k", .ID = "A:12", .Origin = "A", .Seq = 12}.Validate()));
  EXPECT_TRUE((Record{.Kind = "k", .ID = "A::1", .Origin = "A:", .Seq = 1}.Validate()));
  EXPECT_TRUE((Record{.Kind = "k", .ID = "A:9223372036854775807", .Origin = "A", .Seq = INT64_MAX}
                   .Validate()));
}

// The prefix counts with its colon and in upper case, so "TEST" and "test:1" are no tests. IsTest
// does not validate, so these records can do without kind and origin.
TEST(IsTest, ByFlagOrPrefix) {
  EXPECT_TRUE((Record{.ID = "TEST:1"}.IsTest()));
  EXPECT_TRUE((Record{.ID = "A:1", .Test = true}.IsTest()));
  EXPECT_FALSE((Record{.ID = "TEST"}.IsTest()));
  EXPECT_FALSE((Record{.ID = "test:1"}.IsTest()));
  EXPECT_FALSE((Record{.ID = "A:1"}.IsTest()));
}

// The sum for "abc" can be followed by hand. The low half starts at 1 and adds each byte: 98, 196,
// 295, which is 0x0127. The high half adds up those results: 98, 294, 589, which is 0x024d.
// Without input the halves stay at 1 and 0.
TEST(AddonHash, Examples) {
  EXPECT_EQ(AddonCanonical(example()), "kill\nA:3\n0a1b2c3d\n1700000000\nn=2\nzone=X");
  EXPECT_EQ(AddonHash(example()), "c69a09f3");
  EXPECT_EQ(Adler32Hex("abc"), "024d0127");
  EXPECT_EQ(Adler32Hex(""), "00000001");
}

// One buffer for many records: each hash is that of its own record alone, whatever the buffer
// held before (a longer text, another record's).
TEST(AddonHash, ReusedBuffer) {
  Record longer = example();
  longer.Data["note"] = std::string(300, 'x');
  Record bare{.Kind = "k", .ID = "B:1", .Origin = "B", .Seq = 1};
  std::string scratch = "left over";
  // The order makes the text shrink, shrink again and grow, so bytes left from a longer text would
  // change a later hash.
  for (const Record& r : {longer, example(), bare, example()})
    EXPECT_EQ(AddonHash(r, scratch), AddonHash(r)) << r.ID;
  EXPECT_EQ(AddonHash(example(), scratch), "c69a09f3");
  // Appending differs from the hash with a scratch buffer: it keeps what the string already holds,
  // here the "x".
  std::string text = "x";
  AppendAddonCanonical(text, example());
  EXPECT_EQ(text, "x" + AddonCanonical(example()));
}

TEST(AddonCanonical, ShapeAndValues) {
  Record r{.Kind = "k", .ID = "A:1", .Origin = "A", .Seq = 1, .T = -7};
  EXPECT_EQ(AddonCanonical(r), "k\nA:1\n\n-7");  // four lines, empty Prev kept
  r.Data = {{"s", std::string("a\nb=c")}, {"b", true}, {"f", false}, {"x", 1.0 / 3}};
  // Since nothing is escaped, the line feed and '=' inside the value of s go in as they are, and
  // that value takes up two lines. The entries come in key order, b, f, s, x, not in the order
  // given above.
  EXPECT_EQ(AddonCanonical(r), "k\nA:1\n\n-7\nb=true\nf=false\ns=a\nb=c\nx=0.33333333333333");
}

// The exponent form starts when the decimal exponent reaches 14 or falls below -4: 12345678901234
// stays plain and 1e14 does not, 0.0001 stays plain and 1e-5 does not. 123456789012345 has one
// digit too many and lies exactly on a half, so it rounds to the even 4. Negative zero keeps its
// sign.
TEST(LuaNumber, FourteenDigits) {
  const std::pair<double, const char*> cases[] = {
      {2, "2"},
      {0.1, "0.1"},
      {1e14, "1e+14"},
      {12345678901234, "12345678901234"},
      {1.0 / 3, "0.33333333333333"},
      {-0.0, "-0"},
      {0, "0"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {123456789012345, "1.2345678901234e+14"},
      {10000000000000.5, "10000000000000"},  // an exact half rounds to the even digit
      {10000000000001.5, "10000000000002"},
      {-2.5e-300, "-2.5e-300"},
      {1e100, "1e+100"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(LuaNumber(v), want) << v;
}

// The game's Lua is the oracle: lua5.1 prints numbers with the same %.14g.
TEST(LuaNumber, AgreesWithLua) {
  std::vector<double> values = {0.5,
                                1.5,
                                2.5,
                                1e15,
                                999999999999999,
                                123456.5,
                                1234567.5,
                                0.1 + 0.2,
                                3.14159265358979323,
                                1e-300,
                                5e-324,
                                1.7976931348623157e308,
                                9007199254740993.0,
                                12345678901234.5,
                                98765432109876.5,
                                4.35,
                                0.000123456789012345,
                                -1e-10,
                                7e22,
                                100,
                                1e13,
                                99999999999999.5};
  // Thirds of powers of two have no short decimal form, so they need rounding at the fourteenth
  // digit. Odd powers are positive and even ones negative.
  for (int i = 1; i < 200; ++i) values.push_back(std::ldexp(1.0, i) / 3 * (i % 2 ? 1 : -1));
  std::string script;
  // 17 significant digits are enough to bring back any double exactly, so Lua prints the same
  // value that LuaNumber is given and not a near one.
  for (double v : values) script += fmt::format("print({:.17g})\n", v);
  std::string path = testing::TempDir() + "luanumber.lua";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  // Closing writes out what is still buffered; the interpreter started next reads the script by
  // its path.
  std::fclose(f);
  FILE* p = popen(("lua5.1 " + path + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The status is nonzero when the shell finds no lua5.1, and also when the script fails; either
  // way the test is skipped instead of failed.
  if (pclose(p) != 0) GTEST_SKIP() << "lua5.1 not available";
  std::string want;
  for (double v : values) want += LuaNumber(v) + "\n";
  EXPECT_EQ(out, want);
}

// The C library's printf is the oracle of "%.14g": whole numbers on both sides of the 14-digit
// edge, halves, and doubles of random bits and of random size.
TEST(LuaNumber, AgreesWithPrintf) {
  std::vector<double> values;
  // Doubles of this size are 1/64 apart, so steps of 0.5 are exact and each second value is a true
  // half. The range crosses 10^14, where the text changes from plain digits to the exponent form:
  // 99999999999999.5 already rounds up to 1e+14.
  for (double v = 99999999999990; v < 100000000000010; v += 0.5) {
    values.push_back(v);
    values.push_back(-v);
  }
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    // Copying the bytes is the defined way to read an integer's bits as a double. It reaches
    // exponents of every size, subnormal numbers, infinities and NaN.
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // The shift leaves 53 bits, which a double holds exactly, and the scaling by 2^-80 to 2^39
    // spreads them over small and large sizes.
    values.push_back(std::ldexp(double(rng() >> 11), int(rng() % 120) - 80));
    // Whole numbers from -10^14 up to just below 10^14, around the length at which the plain form
    // ends.
    values.push_back(double(int64_t(rng() % 200000000000000ULL) - 100000000000000LL));
    values.push_back(double(rng() % 100000) / 100);
  }
  for (double v : values) {
    // Random bits can give NaN and infinities, which are not compared with printf; the two
    // infinities have fixed texts after the loop.
    if (!std::isfinite(v)) continue;
    char want[64];
    std::snprintf(want, sizeof want, "%.14g", v);
    ASSERT_EQ(LuaNumber(v), want) << fmt::format("{:.17g}", v);
  }
  EXPECT_EQ(LuaNumber(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(LuaNumber(-std::numeric_limits<double>::infinity()), "-inf");
}

// A record with numbers of every kind: its text and hash as the addon computes them.
TEST(AddonHash, NumbersOfEveryKind) {
  // The data key live is an ordinary entry and has nothing to do with the record's Live flag,
  // which the canonical text leaves out.
  Record r{.Kind = "death",
           .ID = "Mira Hollowmere:42",
           .Origin = "Mira Hollowmere",
           .Seq = 42,
           .Prev = "ffffffff",
           .T = -1765765465,
           .Data = {{"level", 60.0},
                    {"x", 0.4213},
                    {"neg", -17.0},
                    {"big", 123456789012345.0},
                    {"edge", 99999999999999.0},
                    {"tiny", 5e-324},
                    {"negzero", -0.0},
                    {"inf", std::numeric_limits<double>::infinity()},
                    {"live", false},
                    {"who", std::string("Grub Stonemaul")}}};
  // big has 15 digits and needs the exponent form, while edge, with 14 nines, just stays plain.
  // tiny, the smallest positive double, shows 14 digits where a shortest form would be 5e-324. neg
  // sorts before negzero because a prefix comes first.
  EXPECT_EQ(AddonCanonical(r),
            "death\nMira Hollowmere:42\nffffffff\n-1765765465\nbig=1.2345678901234e+14\n"
            "edge=99999999999999\ninf=inf\nlevel=60\nlive=false\nneg=-17\nnegzero=-0\n"
            "tiny=4.9406564584125e-324\nwho=Grub Stonemaul\nx=0.4213");
  EXPECT_EQ(AddonHash(r), "932e36cd");
}

// Keys are in byte order at both levels, so data comes first and t last. Unlike the text the addon
// hashes, this one includes origin and seq.
TEST(SigningBytes, Example) {
  EXPECT_EQ(SigningBytes(example()),
            "ostrel-record-v1\n{\"data\":{\"n\":2,\"zone\":\"X\"},\"id\":\"A:3\",\"kind\":\"kill\","
            "\"origin\":\"A\",\"prev\":\"0a1b2c3d\",\"seq\":3,\"t\":1700000000}");
}

// Hash and Live are set here and have to be missing from the bytes, so neither is covered by a
// signature. An empty data map and an empty prev are still written out.
TEST(SigningBytes, EmptyData) {
  Record r{.Kind = "k", .ID = "A:1", .Origin = "A", .Seq = 1, .T = -1, .Hash = "zz", .Live = true};
  EXPECT_EQ(SigningBytes(r),
            "ostrel-record-v1\n{\"data\":{},\"id\":\"A:1\",\"kind\":\"k\",\"origin\":\"A\","
            "\"prev\":\"\",\"seq\":1,\"t\":-1}");
}

// These texts differ from LuaNumber's. Digits are as many as the value needs to be read back, 16
// for a third, and negative zero loses its sign. The whole number 999999999999999 stays plain and
// 1e15 does not, while with a fraction 123456.5 stays plain and 1234567.5 already takes the
// exponent form.
TEST(SigningBytes, Numbers) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {1e15, "1e+15"},
      {999999999999999, "999999999999999"},
      {-999999999999999, "-999999999999999"},
      {-0.0, "0"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {1500000.5, "1.5000005e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) {
    Record r{.Kind = "k", .ID = "A:1", .Origin = "A", .Seq = 1, .Data = {{"v", v}}};
    EXPECT_EQ(SigningBytes(r),
              fmt::format("ostrel-record-v1\n{{\"data\":{{\"v\":{}}},\"id\":\"A:1\",\"kind\":\"k\","
                          "\"origin\":\"A\",\"prev\":\"\",\"seq\":1,\"t\":0}}",
                          want))
        << v;
  }
}

TEST(SigningBytes, StringsByteForByte) {
  Record r{.Kind = "k\x7f", .ID = "A:1", .Origin = "A", .Seq = 1, .Prev = "\r\n\\"};
  r.Data = {{"s", std::string("\t\"\xc8")},
            {"ctl", std::string("\x01\x1f\b\f</>&\u2028")},
            {"bad", std::string("\xff\xfe\xc3")}};
  EXPECT_EQ(SigningBytes(r),
            "ostrel-record-v1\n{\"data\":{\"bad\":\"\xff\xfe\xc3\",\"ctl\":\"\\u0001\\u001f\\u0008"
            "\\u000c</>&\u2028\",\"s\":\"\\u0009\\\"\xc8\"},\"id\":\"A:1\",\"kind\":\"k\\u007f\","
            "\"origin\":\"A\",\"prev\":\"\\u000d\\n\\\\\",\"seq\":1,\"t\":0}");
}

// Keys go in unsigned byte order: controls first, upper case before lower case, and bytes of
// 128 and above (whatever character they start) after every ASCII key.
TEST(SigningBytes, KeysInByteOrder) {
  using namespace std::string_literals;
  Record r{.Kind = "k", .ID = "A:1", .Origin = "A", .Seq = 1};
  for (const std::string& k : {"\xf0\x9f\x98\x80"s, "\xef\xbd\xb1"s, "\xc3\xa9"s, "\xff"s, "~"s,
                               "a"s, "Z"s, "\x01"s, "ab"s})
    r.Data[k] = true;
  // The s suffix keeps the zero byte inside the key, where a plain C string would end at it. The
  // key sorts between "a", its prefix, and "ab", as zero is below 'b'.
  r.Data["a\0b"s] = false;
  std::string keys;
  for (const auto& [k, v] : r.Data) keys += "[" + k + "]";
  // The map's own order is checked first, then that the signing bytes follow it.
  EXPECT_EQ(keys, "[\x01][Z][a][a\0b][ab][~][\xc3\xa9][\xef\xbd\xb1][\xf0\x9f\x98\x80][\xff]"s);
  EXPECT_EQ(SigningBytes(r),
            "ostrel-record-v1\n{\"data\":{\"\\u0001\":true,\"Z\":true,\"a\":true,"
            "\"a\\u0000b\":false,\"ab\":true,\"~\":true,\"\xc3\xa9\":true,"
            "\"\xef\xbd\xb1\":true,\"\xf0\x9f\x98\x80\":true,\"\xff\":true},"
            "\"id\":\"A:1\",\"kind\":\"k\",\"origin\":\"A\",\"prev\":\"\","
            "\"seq\":1,\"t\":0}");
}

TEST(CheckUTF8, NamesTheFirstBadField) {
  Record good = example();
  good.Data["name"] = std::string("Zoë 😀");
  EXPECT_TRUE(CheckUTF8(good));
  // Lambdas without captures convert to plain function pointers, so a table can hold them. The bad
  // bytes differ in kind: 0xff never occurs in UTF-8, 0xc3 lacks its second byte, 0x80 continues
  // nothing, and 0xe9 is followed by a letter instead of a continuation byte. A bad data key is
  // quoted with escapes in its message, since it can't be shown as text.
  const std::pair<void (*)(Record&), const char*> cases[] = {
      {[](Record& r) { r.Kind = "\xff"; }, "kind is not valid UTF-8"},
      {[](Record& r) { r.ID = "A:\xc3"; }, "id is not valid UTF-8"},
      {[](Record& r) { r.Origin = "\xed\xa0\x80"; }, "origin is not valid UTF-8"},  // a surrogate
      {[](Record& r) { r.Prev = "\xc0\xaf"; }, "prev is not valid UTF-8"},          // overlong
      {[](Record& r) { r.Hash = "\x80"; }, "hash is not valid UTF-8"},
      {[](Record& r) { r.Data["z\xfe"] = true; }, "data key \"z\\xfe\" is not valid UTF-8"},
      {[](Record& r) { r.Data["zone"] = std::string("Orgr\xe9mmar"); },
       "data.zone is not valid UTF-8"},
  };
  for (const auto& [spoil, want] : cases) {
    // Spoiling a fresh copy keeps the bad bytes of one case out of the next.
    Record r = good;
    spoil(r);
    auto c = CheckUTF8(r);
    ASSERT_FALSE(c.has_value()) << want;
    EXPECT_EQ(c.error().Text(), want);
  }
}

}  // namespace
}  // namespace ostrel::record
