#include "internal/state/state.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/state/state_internal.h"
#include "internal/testsupport/crash.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/accounts/Main/state.json";
  }

  void write(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(fs::path(path_).parent_path().string()).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(path_, text).has_value());
  }
  std::string onDisk() { return base::ReadFile(path_, 64 << 20).value_or("<unreadable>"); }

  testsupport::TempDir tmp_;
  std::string dir_, path_;
};

base::WallTime at(int64_t secs, int64_t nanos = 0) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST_F(StateTest, DefaultStateText) {
  State s(path_);
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(onDisk(),
            "{\n"
            "  \"keyRegistered\": false,\n"
            "  \"lastUpload\": \"0001-01-01T00:00:00Z\",\n"
            "  \"sent\": {}\n"
            "}");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StateTest, FullStateTextAndRoundTrip) {
  State s(path_);
  s.InstallID = "i-1";
  s.KeyRegistered = true;
  s.TrustedCheckpoint = "origin\n12\nhash\n";
  s.LastUpload = at(1765760665, 500000000);
  s.MarkDone("b:2", "rejected: \"bad\" <x>");
  s.MarkDone("a:1", "sent");
  s.MarkDone("B:1", "sent live");
  s.AddonSeedAt = 1765760000;
  s.GuildRosters["Player-2"] = SentRoster{
      R"({"reporter":"Player-2","guild":"G","realm":5,"leader":"L","ranks":[{"index":0,"name":"GM","canInvite":true}],"members":[],"seenAt":7})",
      99};
  s.GuildRosters["Player-1"] = SentRoster{"", 3};
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(onDisk(), R"({
  "installId": "i-1",
  "keyRegistered": true,
  "trustedCheckpoint": "origin\n12\nhash\n",
  "lastUpload": "2025-12-15T01:04:25.5Z",
  "sent": {
    "B:1": "sent live",
    "a:1": "sent",
    "b:2": "rejected: \"bad\" \u003cx\u003e"
  },
  "addonSeedAt": 1765760000,
  "guildRosters": {
    "Player-1": {
      "report": null,
      "sentAt": 3
    },
    "Player-2": {
      "report": {
        "reporter": "Player-2",
        "guild": "G",
        "realm": 5,
        "leader": "L",
        "ranks": [
          {
            "index": 0,
            "name": "GM",
            "canInvite": true
          }
        ],
        "members": [],
        "seenAt": 7
      },
      "sentAt": 99
    }
  }
})");
  Loaded back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  ASSERT_TRUE(back.state);
  EXPECT_EQ(*back.state, s);
  EXPECT_EQ(back.state->Path(), path_);
}

// The record written field by field with the shared JSON writer, as the file's form is defined.
std::string referenceText(const State& s) {
  base::JsonWriter w(true);
  w.BeginObject();
  if (!s.InstallID.empty()) w.Key("installId").String(s.InstallID);
  w.Key("keyRegistered").Bool(s.KeyRegistered);
  if (!s.TrustedCheckpoint.empty()) w.Key("trustedCheckpoint").String(s.TrustedCheckpoint);
  w.Key("lastUpload").String(detail::formatTime(s.LastUpload));
  w.Key("sent").BeginObject();
  for (const auto& [k, v] : s.Sent) w.Key(k).String(v);
  w.EndObject();
  if (s.AddonSeedAt) w.Key("addonSeedAt").Int(s.AddonSeedAt);
  if (!s.GuildRosters.empty()) {
    w.Key("guildRosters").BeginObject();
    for (const auto& [k, r] : s.GuildRosters) {
      w.Key(k).BeginObject().Key("report");
      if (r.Report.empty())
        w.Null();
      else
        EXPECT_FALSE(detail::copyJson(r.Report, w));
      w.Key("sentAt").Int(r.SentAt).EndObject();
    }
    w.EndObject();
  }
  if (!s.CombatTally.empty()) {
    w.Key("combatTally").BeginObject();
    for (const auto& [k, m] : s.CombatTally)
      w.Key(k)
          .BeginObject()
          .Key("head")
          .String(m.Head)
          .Key("offset")
          .Int(m.Offset)
          .Key("flushed")
          .Bool(m.Flushed)
          .Key("at")
          .Int(m.At)
          .EndObject();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

TEST(Encode, MatchesTheJsonWriter) {
  std::vector<State> states(7);
  states[1].InstallID = "id\u2028\x01";
  states[1].Sent["\xff\xfe<&>"] = "\"\\\n";
  states[2].TrustedCheckpoint = "o\n1\n";
  states[2].AddonSeedAt = -1;
  states[2].KeyRegistered = true;
  states[3].GuildRosters["P"] = {R"({"a":[],"b":{},"c":[{"d":[1,2]}],"e":"\n"})", -4};
  states[4].LastUpload = at(-1, 1);
  for (int i = 0; i < 300; ++i)
    states[5].MarkDone(fmt::format("k{}\t", i), std::string(i % 7, 'm'));
  states[5].GuildRosters["Q"] = {};
  states[5].GuildRosters["R"] = {"{}", 1};
  states[5].CombatTally["WoWCombatLog-1.txt"] = {"0a1b2c3d", 1 << 20, true, 1765760000};
  states[5].CombatTally["\"x\n"] = {};
  // Every byte at every place of a key and of a mark, a text of several hundred kilobytes.
  for (int b = 0; b < 256; ++b) {
    for (int at = 0; at < 20; ++at) {
      std::string text(20, 'k');
      text[at] = static_cast<char>(b);
      states[6].MarkDone(fmt::format("{:04}", b * 20 + at) + text, text.substr(0, at + 1));
    }
  }
  for (const State& s : states) {
    auto text = detail::encode(s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, referenceText(s));
  }
}

// Where two texts of megabytes first differ, with some bytes of each from there on (empty when
// they are equal), for a failure message of a readable size.
std::string firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t i = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
             a.begin();
  return fmt::format("at {} of {} and {}: {:?} vs {:?}", i, a.size(), b.size(), a.substr(i, 40),
                     b.substr(i, 40));
}

// The marks are copied sixteen bytes at a step, shorter strings in one or two words, and an
// entry too large for a piece of the text goes through the writer whole: every length around
// those steps, each with a byte the writer escapes (or one it leaves, beside them) at each place,
// and entries far larger than a piece.
TEST_F(StateTest, EncodedMarksOfEveryLengthMatchTheJsonWriter) {
  const std::vector<std::string> odd = {"\"",       "\\",           "<",  ">",    "&",
                                        "\x1f",     "\x7f",         " ",  "\x80", "\xff",
                                        "\xc3\xa9", "\xe2\x80\xa8", "\n", "\0"};
  State s(path_);
  for (size_t len = 0; len <= 70; ++len) {
    std::string plain;
    for (size_t i = 0; i < len; ++i) plain += static_cast<char>('a' + i % 26);
    s.MarkDone(fmt::format("len{:02}:", len) + plain, plain);
    for (size_t at = 0; at < len; ++at) {
      for (size_t k = 0; k < odd.size(); ++k) {
        std::string t = plain;
        t.replace(at, 1, odd[k]);
        s.MarkDone(t, t.substr(0, len));
        s.MarkDone(fmt::format("m{:02}{:02}{:02}", len, at, k), t);
      }
    }
  }
  s.MarkDone("", "");
  s.MarkDone(std::string(300 << 10, 'k'), "sent");
  s.MarkDone("large mark", std::string(700 << 10, 'm') + "<");
  s.MarkDone("large plain mark", std::string(600 << 10, 'p'));
  s.InstallID = "\xf0\x9f\x98\x80 id";
  s.AddonSeedAt = INT64_MIN;
  s.GuildRosters["P"] = {R"({"n":-9223372036854775808,"u":18446744073709551615,"f":1e300})",
                         INT64_MAX};
  s.CombatTally["log"] = {"", INT64_MAX, false, INT64_MIN};
  auto text = detail::encode(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(firstDifference(*text, referenceText(s)), "");
  // The same through a save, and through saves after memory changed (the second finds the
  // file as it left it).
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(firstDifference(onDisk(), referenceText(s)), "");
  s.MarkDone("len05:x", "\x01");
  s.Sent.erase("len10:0123456789");
  s.MarkDone("len10:012345678", "sent");
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(firstDifference(onDisk(), referenceText(s)), "");
  s.Sent.erase(s.Sent.begin(), std::next(s.Sent.begin(), 100));
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(firstDifference(onDisk(), referenceText(s)), "");
}

// The tally marks: their text, read back, and a file of an older version (without them) or of a
// newer one (with fields this reader does not know) still loads.
// How far a log was read and the key of the last row sent at a mark's place: written only when
// set, read back by both readers, and merged field by field (the further place, the further
// reading).
TEST_F(StateTest, TallyMarksReadAndRowKeys) {
  State s(path_);
  const std::string key = TallyRowKey("Player-1", "Zone \"A\"", 29652300, "Player-2");
  s.MarkTally("L", {"h", 900, false, 5, 1200, key});
  s.MarkTally("M", {"h", 40, true, 6, 0, ""});
  ASSERT_TRUE(s.Save());
  const std::string text = onDisk();
  EXPECT_NE(text.find("\"row\": \"Player-1\\u001fZone \\\"A\\\"\\u001f00000000000029652300"
                      "\\u001fPlayer-2\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"read\": 1200"), std::string::npos);
  EXPECT_EQ(text.find("\"read\": 0"), std::string::npos);
  Loaded back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_EQ(back.state->CombatTally, s.CombatTally);
  // The general reader, keys in any order.
  write(R"({"combatTally": {"L": {"read": 7, "row": "k", "at": 1, "offset": 3, "head": "h"}}})");
  back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_EQ(back.state->CombatTally.at("L"), (TallyMark{"h", 3, false, 1, 7, "k"}));

  const TallyMark one{"h", 900, false, 5, 0, key}, all{"h", 900, false, 5, 0, ""};
  EXPECT_TRUE(TallyCursorCovers(TallyCursor(one, "P"), 900, false, key));
  EXPECT_FALSE(TallyCursorCovers(TallyCursor(one, "P"), 900, false, key + "x"));
  EXPECT_TRUE(TallyCursorCovers(TallyCursor(all, "P"), 900, false, key + "x"));
  EXPECT_FALSE(TallyCursorCovers(TallyCursor(all, "P"), 900, true, ""));

  struct Case {
    TallyMark mem, disk, want;
  };
  const Case cases[] = {
      {{"h", 900, false, 5, 100, "b"},
       {"h", 900, false, 4, 50, "c"},
       {"h", 900, false, 4, 100, "c"}},
      {{"h", 900, false, 5, 100, ""},
       {"h", 900, false, 4, 150, "c"},
       {"h", 900, false, 5, 150, ""}},
      {{"h", 900, false, 5, 100, "b"},
       {"h", 800, true, 9, 300, ""},
       {"h", 900, false, 5, 300, "b"}},
      {{"h", 900, false, 5, 100, ""}, {"x", 10, false, 9, 300, ""}, {"x", 10, false, 9, 300, ""}},
  };
  for (const Case& c : cases) {
    State mem("p"), disk("p");
    mem.CombatTally["L"] = c.mem;
    disk.CombatTally["L"] = c.disk;
    detail::merge(mem, disk);
    EXPECT_EQ(mem.CombatTally.at("L"), c.want) << c.mem.Row << " " << c.disk.Row;
  }
}

TEST_F(StateTest, TallyMarksTextAndOlderAndNewerFiles) {
  State s(path_);
  s.MarkTally("WoWCombatLog-121526_100000.txt", {"5c3e0f7a", 34603008, true, 1765760001});
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(onDisk(), R"({
  "keyRegistered": false,
  "lastUpload": "0001-01-01T00:00:00Z",
  "sent": {},
  "combatTally": {
    "WoWCombatLog-121526_100000.txt": {
      "head": "5c3e0f7a",
      "offset": 34603008,
      "flushed": true,
      "at": 1765760001
    }
  }
})");
  Loaded back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_EQ(*back.state, s);

  write(R"({"keyRegistered": true, "sent": {"a": "sent"}, "addonSeedAt": 4})");
  back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_TRUE(back.state->CombatTally.empty());
  EXPECT_TRUE(back.state->Done("a"));

  write(R"({"combatTally": {"L": {"head": "h", "offset": 9, "more": [1, {"x": 2}], "at": 3},
            "N": null}, "sent": {}})");
  back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  TallyMap want{{"L", {"h", 9, false, 3}}};
  EXPECT_EQ(back.state->CombatTally, want);
  EXPECT_EQ(back.state->DroppedTally.marks,
            (std::vector<DroppedMark>{{"N", "combatTally: cannot read null as an object"}}));

  // A mark that doesn't read is dropped alone, the others kept; a "combatTally" that is no
  // object at all names no mark to drop: the file is corrupt.
  const struct {
    const char* text;
    const char* why;
  } damaged[] = {
      {R"({"combatTally": {"L": 1, "M": {"head": "h"}}})",
       "combatTally: cannot read integer as an object"},
      {R"({"combatTally": {"L": {"offset": "9"}, "M": {"head": "h"}}})",
       "offset: cannot read string as an integer"},
      {R"({"combatTally": {"L": {"flushed": 1}, "M": {"head": "h"}}})",
       "flushed: cannot read integer as a boolean"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.text);
    write(c.text);
    back = Load(path_);
    ASSERT_FALSE(back.err) << back.err->Text();
    EXPECT_EQ(back.state->CombatTally, (TallyMap{{"M", {"h"}}}));
    EXPECT_EQ(back.state->DroppedTally.marks, (std::vector<DroppedMark>{{"L", c.why}}));
  }
  write(R"({"combatTally": []})");
  back = Load(path_);
  ASSERT_TRUE(back.err);
  EXPECT_TRUE(base::Is(*back.err, ErrStateCorrupt));
}

// The spots of the characters a mark holds apart: written after the mark's last field, read back
// by the quick reading (the load's) and the general reader alike, and judged like the mark's
// place. A mark without them keeps its text (TallyMarksTextAndOlderAndNewerFiles).
TEST_F(StateTest, TallySpotsApartTextAndBothReaders) {
  State s(path_);
  const std::string key = TallyRowKey("Player-2", "Zone \"A\"", 29652300, "Player-3");
  // Names with escapes: the log's and the characters' keys go through the readers' key buffer.
  s.MarkTally("Log \"1\"", {"h",
                            900,
                            false,
                            5,
                            1200,
                            "r",
                            {{"Player-1", {500, true}}, {"Player-\"2\"", {900, false, key}}}});
  s.MarkTally("M", {"h", 40, true, 6, 0, "", {{"Player-1", {40, false}}}});
  s.CombatTally.at("M").Flushes = {40, 3000000000};
  s.MarkTally("N", {"h", 7, false, 4});
  ASSERT_TRUE(s.Save().has_value());
  const std::string text = onDisk();
  EXPECT_EQ(text.substr(text.find("  \"combatTally\"")), R"(  "combatTally": {
    "Log \"1\"": {
      "head": "h",
      "offset": 900,
      "flushed": false,
      "row": "r",
      "at": 5,
      "read": 1200,
      "apart": {
        "Player-\"2\"": {
          "offset": 900,
          "flushed": false,
          "row": "Player-2\u001fZone \"A\"\u001f00000000000029652300\u001fPlayer-3"
        },
        "Player-1": {
          "offset": 500,
          "flushed": true
        }
      }
    },
    "M": {
      "head": "h",
      "offset": 40,
      "flushed": true,
      "at": 6,
      "flushes": [
        40,
        3000000000
      ],
      "apart": {
        "Player-1": {
          "offset": 40,
          "flushed": false
        }
      }
    },
    "N": {
      "head": "h",
      "offset": 7,
      "flushed": false,
      "at": 4
    }
  }
})");
  State quick(path_), general(path_);
  EXPECT_TRUE(detail::decodeStateFast(text, quick));
  ASSERT_TRUE(detail::decodeStateGeneral(text, general).has_value());
  EXPECT_EQ(quick, s);
  EXPECT_EQ(general, s);
  Loaded back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_EQ(*back.state, s);

  // Any key order, unknown keys skipped, null for a row, a read or a time; flush points in any
  // order, once.
  write(R"({"combatTally": {"L": {"apart": {"P": {"row": "k", "more": [1, {"x": 2}],
            "flushed": true, "offset": 4}, "Q": {"offset": 7, "flushed": false, "row": null}},
            "head": "h", "flushes": [9, 4, 9], "read": null, "at": null, "row": null}}})");
  back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  TallyMark want{"h", 0, false, 0, 0, "", {{"P", {4, true, "k"}}, {"Q", {7, false}}}};
  want.Flushes = {4, 9};
  EXPECT_EQ(back.state->CombatTally.at("L"), want);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"combatTally": {"L": {"apart": []}}})", "apart: cannot read array as an object"},
      {R"({"combatTally": {"L": {"apart": {"P": 1}}}})", "apart: cannot read integer as an object"},
      {R"({"combatTally": {"L": {"apart": {"P": {"offset": "9"}}}}})",
       "offset: cannot read string as an integer"},
      {R"({"combatTally": {"L": {"apart": {"P": {"flushed": 1}}}}})",
       "flushed: cannot read integer as a boolean"},
      {R"({"combatTally": {"L": {"apart": {"P": {"row": true}}}}})",
       "row: cannot read boolean as a string"},
      {R"({"combatTally": {"L": {"flushes": {}}}})", "flushes: cannot read object as an array"},
      {R"({"combatTally": {"L": {"flushes": [1, "2"]}}})",
       "flushes: cannot read string as an integer"},
      {R"({"combatTally": {"L": {"flushes": [-1]}}})", "flushes: -1 is negative"},
      // A null where a cursor or the log's identity belongs would read as the log's start.
      {R"({"combatTally": {"L": null}})", "combatTally: cannot read null as an object"},
      {R"({"combatTally": {"L": {"head": null}}})", "head: cannot read null"},
      {R"({"combatTally": {"L": {"offset": null}}})", "offset: cannot read null"},
      {R"({"combatTally": {"L": {"flushed": null}}})", "flushed: cannot read null"},
      {R"({"combatTally": {"L": {"flushes": null}}})", "flushes: cannot read null"},
      {R"({"combatTally": {"L": {"apart": null}}})", "apart: cannot read null"},
      {R"({"combatTally": {"L": {"apart": {"Q": null}}}})", "apart: cannot read null as an object"},
      {R"({"combatTally": {"L": {"apart": {"R": {"flushed": null}}}}})",
       "flushed: cannot read null"},
  };
  // A spot that doesn't read drops its whole mark.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    write(c.text);
    back = Load(path_);
    ASSERT_FALSE(back.err) << back.err->Text();
    EXPECT_TRUE(back.state->CombatTally.empty());
    EXPECT_EQ(back.state->DroppedTally.marks, (std::vector<DroppedMark>{{"L", c.error}}));
  }
}

// A state file whose middle tally mark is damaged in one of the ways a file edited or cut by hand
// may hold it: that mark alone is dropped and named with its first fault, by the quick reading
// (where the layout is still the writer's) and the general reader alike; every other field, the
// other marks and the record marks are kept. A Save of another copy over the file merges it
// without failing, and a copy holding its own mark of the log keeps that one.
TEST_F(StateTest, ADamagedTallyMarkIsDroppedAloneByBothReaders) {
  State s(path_);
  s.InstallID = "i-1";
  s.KeyRegistered = true;
  s.MarkDone("A-R:1", "sent");
  s.MarkDone("A-R:2", "rejected: bad");
  s.GuildRosters["P-1"] = {R"({"r":"P"})", 3};
  s.MarkTally("A", {"ha", 100, true, 5, 100});
  s.MarkTally("B", {"hb", 200, true, 7, 300, "", {{"P", {50, false}}}});
  s.MarkTally("C", {"hc", 300, false, 9, 0, "r"});
  ASSERT_TRUE(s.Save());
  const std::string good = onDisk();
  // B's mark, from its opening brace through its closing one.
  const size_t from = good.find("\"B\": ") + 5;
  const std::string bMark = good.substr(from, good.find("\n    }", from) + 6 - from);
  ASSERT_EQ(bMark.front(), '{');
  State want = s;
  want.CombatTally.erase("B");

  struct Case {
    std::string name;
    std::string in, out;  // in B's mark, `in` replaced by `out`; an empty `in`: the whole mark
    std::string why;
    bool quick;  // read by the quick reading too
  };
  const Case cases[] = {
      {"offset a string", R"("offset": 200)", R"("offset": "abc")",
       "offset: cannot read string as an integer", false},
      {"the mark an array", "", R"([1, {"offset": 2}])",
       "combatTally: cannot read array as an object", false},
      {"the mark a string", "", R"("abc")", "combatTally: cannot read string as an object", false},
      {"offset 2^64", R"("offset": 200)", R"("offset": 18446744073709551616)",
       "offset: cannot read number as an integer", false},
      {"offset 2^63", R"("offset": 200)", R"("offset": 9223372036854775808)",
       "offset: 9223372036854775808 is out of range", false},
      {"offset negative", R"("offset": 200)", R"("offset": -5)", "offset: -5 is negative", true},
      {"read negative", R"("read": 300)", R"("read": -1)", "read: -1 is negative", true},
      {"a spot's offset negative", R"("offset": 50)", R"("offset": -5)", "offset: -5 is negative",
       true},
      {"a spot's offset a string", R"("offset": 50)", R"("offset": "x")",
       "offset: cannot read string as an integer", false},
      {"a spot an array", R"("P": {)", "\"Q\": [1, 2],\n        \"P\": {",
       "apart: cannot read array as an object", false},
      {"apart an array", R"("read": 300)", R"("read": 300, "apart": [{"P": 1}])",
       "apart: cannot read array as an object", false},
      {"a time not whole", R"("at": 7)", R"("at": 1.5)", "at: cannot read number as an integer",
       false},
      {"head an object", R"("head": "hb")", R"("head": {"x": [1, {"y": 2}]})",
       "head: cannot read object as a string", false},
      {"two faults", R"("flushed": true)", R"("flushed": 1, "row": 2)",
       "flushed: cannot read integer as a boolean", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = c.out;
    if (!c.in.empty()) {
      bad = bMark;
      const size_t at = bad.find(c.in);
      ASSERT_NE(at, std::string::npos);
      bad.replace(at, c.in.size(), c.out);
    }
    const std::string text = std::string(good).replace(from, bMark.size(), bad);
    const std::vector<DroppedMark> dropped{{"B", c.why}};

    State quick(path_), general(path_);
    EXPECT_EQ(detail::decodeStateFast(text, quick), c.quick);
    ASSERT_TRUE(detail::decodeStateGeneral(text, general).has_value());
    std::vector<const State*> read{&general};
    if (c.quick) read.push_back(&quick);
    for (const State* got : read) {
      EXPECT_EQ(*got, want);
      EXPECT_EQ(got->DroppedTally.marks, dropped);
    }
    write(text);
    Loaded back = Load(path_);
    ASSERT_FALSE(back.err) << back.err->Text();
    EXPECT_EQ(*back.state, want);
    EXPECT_EQ(back.state->DroppedTally.marks, dropped);

    State mine(path_);
    mine.MarkTally("B", {"hb", 250, true, 12});
    ASSERT_TRUE(mine.Refresh());
    EXPECT_TRUE(mine.DroppedTally.empty());
    EXPECT_EQ(mine.CombatTally.size(), 3u);
    EXPECT_EQ(mine.CombatTally.at("B"), (TallyMark{"hb", 250, true, 12}));

    State other(path_);
    other.MarkDone("A-R:3", "sent");
    other.MarkTally("D", {"hd", 10, true, 11});
    ASSERT_TRUE(other.Save());
    EXPECT_EQ(other.DroppedTally.marks, dropped);
    State merged = want;
    merged.MarkDone("A-R:3", "sent");
    merged.MarkTally("D", {"hd", 10, true, 11});
    Loaded after = Load(path_);
    ASSERT_FALSE(after.err) << after.err->Text();
    EXPECT_EQ(*after.state, merged);
    EXPECT_TRUE(after.state->DroppedTally.empty());
  }
}

// A cursor covers the rows at or before it, its character's own or the mark's.
TEST(TallySpots, Covers) {
  const struct {
    TallySpot spot;
    int64_t offset;
    bool flushed;
    std::string key;
    bool want;
  } cases[] = {
      {{900, false, "k"}, 800, true, "z", true},     // an earlier offset, even flushed
      {{900, false, "k"}, 900, false, "k", true},    // the spot's own row
      {{900, false, "k"}, 900, false, "ka", false},  // a later row at the place
      {{900, false, "k"}, 900, true, "", false},     // the flush after the place
      {{900, false, "k"}, 901, false, "", false},    // a later offset
      {{900, false, ""}, 900, false, "zz", true},    // every row at the place
      {{900, false, "k"}, 900, false, "", false},    // all the rows at the place: only some went
      {{900, true, "k"}, 900, false, "z", true},     // before the flush
      {{900, true, "k"}, 900, true, "l", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} at {} {} {}", c.spot.Offset, c.spot.Flushed, c.spot.Row,
                             c.offset, c.flushed, c.key));
    EXPECT_EQ(TallyCursorCovers(c.spot, c.offset, c.flushed, c.key), c.want);
    // The mark's own cursor serves a character Apart doesn't name; Apart's, one it names.
    const TallyMark m{"h", c.spot.Offset, c.spot.Flushed, 1, 0, c.spot.Row};
    EXPECT_EQ(TallyCursorCovers(TallyCursor(m, "P"), c.offset, c.flushed, c.key), c.want);
    TallyMark named{"h", 0, false, 1, 0, ""};
    named.Apart["P"] = c.spot;
    EXPECT_EQ(TallyCursorCovers(TallyCursor(named, "P"), c.offset, c.flushed, c.key), c.want);
  }
}

// Two copies' marks of one log: the cursors are merged character by character, the further of
// each, a character one copy doesn't name being at that copy's own cursor there; a mark of other
// first bytes still wins whole.
TEST(TallySpots, Merge) {
  using Apart = std::map<std::string, TallySpot, std::less<>>;
  const struct {
    const char* name;
    TallyMark mem, disk, want;
  } cases[] = {
      {"the union, the further cursor of each; memory's mark further",
       {"h", 900, false, 5, 0, "", Apart{{"A", {10, false, "b"}}, {"B", {20, true}}, {"D", {3}}}},
       {"h", 800, true, 9, 0, "", Apart{{"A", {10, false, "c"}}, {"B", {20, false}}, {"C", {5}}}},
       {"h", 900, false, 5, 0, "",
        Apart{{"A", {10, false, "c"}}, {"B", {20, true}}, {"C", {900}}, {"D", {800, true}}}}},
      {"kept when the other copy's mark is further",
       {"h", 100, false, 5, 70, "", Apart{{"A", {50, false}}, {"B", {9, false, "x"}}}},
       {"h", 200, false, 4, 60, "", Apart{{"A", {40, true}}, {"B", {9, false}}}},
       {"h", 200, false, 4, 70, "", Apart{{"A", {50, false}}, {"B", {9, false}}}}},
      {"every row at a place over some of them; a later offset over a flush",
       {"h", 1, false, 5, 0, "", Apart{{"A", {10, true}}, {"B", {10, true, "x"}}}},
       {"h", 1, false, 5, 0, "", Apart{{"A", {10, true, "z"}}, {"B", {11, false, "a"}}}},
       {"h", 1, false, 5, 0, "", Apart{{"A", {10, true}}, {"B", {11, false, "a"}}}}},
      {"other first bytes: the newer mark whole",
       {"h", 900, false, 5, 0, "", Apart{{"A", {10}}}},
       {"x", 10, false, 9, 0, "", Apart{{"B", {1}}}},
       {"x", 10, false, 9, 0, "", Apart{{"B", {1}}}}},
      {"other first bytes: memory's newer mark whole",
       {"h", 900, false, 9, 0, "", Apart{{"A", {10}}}},
       {"x", 10, false, 5, 0, "", Apart{{"B", {1}}}},
       {"h", 900, false, 9, 0, "", Apart{{"A", {10}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State mem("p"), disk("p");
    mem.CombatTally["L"] = c.mem;
    disk.CombatTally["L"] = c.disk;
    detail::merge(mem, disk);
    EXPECT_EQ(mem.CombatTally.at("L"), c.want);
  }
  // Every flush point either copy knows.
  State mem("p"), disk("p");
  mem.CombatTally["L"] = {"h", 900, false, 5};
  mem.CombatTally["L"].Flushes = {10, 700};
  disk.CombatTally["L"] = {"h", 800, false, 9};
  disk.CombatTally["L"].Flushes = {5, 10};
  detail::merge(mem, disk);
  EXPECT_EQ(mem.CombatTally.at("L").Flushes, (std::vector<int64_t>{5, 10, 700}));
}

// Marks are never let go for their number (the tail lets them go behind the watermark), and the
// watermark goes through both readers and the merge, where the later one holds.
TEST_F(StateTest, EveryMarkAndTheWatermarkAreKept) {
  State s(path_);
  for (int i = 0; i < 200; ++i)
    s.MarkTally(fmt::format("log{:03}", i), {"h", i, false, 1000 + (i * 7) % 20});
  s.TallyWatermark = 1'790'000'000'123'456'789;
  ASSERT_TRUE(s.Save().has_value());
  Loaded back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_EQ(back.state->CombatTally.size(), 200u);
  EXPECT_EQ(back.state->TallyWatermark, s.TallyWatermark);
  auto text = base::ReadFile(path_, 1 << 20);
  ASSERT_TRUE(text.has_value());
  State quick(path_);
  EXPECT_TRUE(detail::decodeStateFast(*text, quick));
  EXPECT_EQ(quick.TallyWatermark, s.TallyWatermark);

  for (auto [mem, disk, want] :
       {std::tuple<std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>>{
            std::nullopt, 5, 5},
        {7, std::nullopt, 7},
        {7, 5, 7},
        {5, 7, 7}}) {
    State m("p"), d("p");
    m.TallyWatermark = mem;
    d.TallyWatermark = disk;
    detail::merge(m, d);
    EXPECT_EQ(m.TallyWatermark, want);
  }

  // One that doesn't read counts every log written before it was read as finished; null is none.
  const int64_t before = base::UnixNanos(base::SystemClock().Now());
  for (const char* text : {R"({"tallyWatermark": -1})", R"({"tallyWatermark": "5"})",
                           R"({"tallyWatermark": 1.5})", R"({"tallyWatermark": [1]})"}) {
    SCOPED_TRACE(text);
    write(text);
    back = Load(path_);
    ASSERT_FALSE(back.err) << back.err->Text();
    ASSERT_TRUE(back.state->TallyWatermark);
    EXPECT_GE(*back.state->TallyWatermark, before);
  }
  write(R"({"tallyWatermark": null})");
  back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_FALSE(back.state->TallyWatermark);
}

// A mark whose log was last written before the watermark is let go by every copy: the one that
// moved the watermark, and another that still holds the mark from before.
TEST_F(StateTest, MarksBehindTheWatermarkAreLetGo) {
  State a(path_), b(path_);
  a.MarkTally("old", {.Head = "h1", .Offset = 9, .At = 1, .Written = 100});
  a.MarkTally("new", {.Head = "h2", .Offset = 9, .At = 1, .Written = 300});
  a.MarkTally("earlier", {.Head = "h3", .Offset = 9, .At = 1});  // of no known time: kept
  a.TallyWatermark = 50;
  ASSERT_TRUE(a.Save().has_value());
  ASSERT_TRUE(b.Refresh().has_value());
  EXPECT_EQ(b.CombatTally.size(), 3u);
  a.TallyWatermark = 200;
  ASSERT_TRUE(a.Save().has_value());
  EXPECT_FALSE(a.CombatTally.contains("old"));
  b.MarkDone("k", "sent");
  ASSERT_TRUE(b.Save().has_value());  // b's copy of "old" goes with the merge
  EXPECT_FALSE(b.CombatTally.contains("old"));
  Loaded back = Load(path_);
  ASSERT_FALSE(back.err) << back.err->Text();
  EXPECT_EQ(back.state->TallyWatermark, 200);
  EXPECT_EQ(back.state->CombatTally.size(), 2u);
  EXPECT_EQ(back.state->CombatTally.at("new").Written, 300);
  EXPECT_TRUE(back.state->Done("k"));
}

TEST_F(StateTest, LoadOfMissingFileIsFreshAndLeavesLockFile) {
  Loaded l = Load(path_);
  ASSERT_FALSE(l.err);
  ASSERT_TRUE(l.state);
  EXPECT_EQ(*l.state, State(path_));
  EXPECT_TRUE(l.state->Sent.empty());
  EXPECT_TRUE(fs::exists(path_ + ".lock"));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StateTest, CorruptFilesGiveFreshStateAndCorruptError) {
  const std::string valid = "{\n  \"keyRegistered\": true,\n  \"sent\": {\"a\": \"sent\"}\n}";
  const std::vector<std::string> cases = {
      "",
      "   ",
      valid.substr(0, valid.size() - 1),  // truncated
      valid.substr(0, 20),
      "[]",
      "\"text\"",
      "{\"keyRegistered\": 1}",
      "{\"keyRegistered\": \"true\"}",
      "{\"installId\": 5}",
      "{\"addonSeedAt\": 1.5}",
      "{\"addonSeedAt\": \"5\"}",
      "{\"addonSeedAt\": 9223372036854775808}",
      "{\"lastUpload\": \"yesterday\"}",
      "{\"lastUpload\": 0}",
      "{\"sent\": []}",
      "{\"sent\": {\"a\": 1}}",
      "{\"sent\": {\"a\": {}}}",
      "{\"guildRosters\": {\"P\": 1}}",
      "{\"guildRosters\": {\"P\": {\"report\": \"x\"}}}",
      "{\"guildRosters\": {\"P\": {\"sentAt\": true}}}",
      "{} {}",
      "{\"sent\": {\"a\": \"\xff\"}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write(text);
    Loaded l = Load(path_);
    ASSERT_TRUE(l.err);
    EXPECT_TRUE(base::Is(*l.err, ErrStateCorrupt));
    EXPECT_THAT(l.err->Text(), StartsWith("state file is corrupt: " + path_ + ": "));
    ASSERT_TRUE(l.state);
    EXPECT_EQ(*l.state, State(path_));
  }
}

// A roster report of `levels` levels: the report object holding arrays nested inside one another.
std::string nestedReport(int levels) {
  return "{\"members\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// A report nested deeper than kMaxReportDepth makes the file corrupt when it is read, and is
// refused when it is written: indented, such a report costs each of its lines a line's worth of
// blanks, so 10,000 levels (a 20 KB file) would be written back as 200 MB and 200,000 levels
// would need 30 GB.
TEST_F(StateTest, DeeplyNestedRosterReportIsRefused) {
  const std::string deepest = nestedReport(detail::kMaxReportDepth);
  const std::string marks = "\"sent\": {\"a\": \"sent\"}, ";
  auto file = [&](const std::string& report) {
    return "{" + marks + "\"guildRosters\": {\"P\": {\"report\": " + report + ", \"sentAt\": 3}}}";
  };

  // The deepest report accepted reads, writes and reads back unchanged.
  write(file(deepest));
  Loaded l = Load(path_);
  ASSERT_FALSE(l.err) << l.err->Text();
  EXPECT_EQ(l.state->GuildRosters.at("P").Report, deepest);
  ASSERT_TRUE(l.state->Save().has_value());
  EXPECT_EQ(Load(path_).state->GuildRosters.at("P").Report, deepest);

  for (int levels : {detail::kMaxReportDepth + 1, 10'000, 200'000}) {
    SCOPED_TRACE(levels);
    const std::string deep = nestedReport(levels);
    // Read from a file: corrupt, named.
    write(file(deep));
    Loaded bad = Load(path_);
    ASSERT_TRUE(bad.err);
    EXPECT_TRUE(base::Is(*bad.err, ErrStateCorrupt));
    EXPECT_EQ(bad.err->Text(), "state file is corrupt: " + path_ +
                                   ": guildRosters: report of \"P\" is nested deeper than " +
                                   std::to_string(detail::kMaxReportDepth) + " levels");
    // A save over it replaces it, as over any corrupt file, with a file of ordinary size.
    State mine(path_);
    mine.MarkDone("b", "sent");
    ASSERT_TRUE(mine.Save().has_value());
    EXPECT_LT(onDisk().size(), 200u);
    EXPECT_EQ(Load(path_).state->Sent, (SentMap{{"b", "sent"}}));

    // Held in memory: the save fails and writes nothing.
    mine.GuildRosters["P"] = {deep, 4};
    auto saved = mine.Save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Text(), "guild roster of P: report is nested deeper than " +
                                        std::to_string(detail::kMaxReportDepth) + " levels");
    EXPECT_EQ(Load(path_).state->Sent, (SentMap{{"b", "sent"}}));
  }
}

TEST_F(StateTest, TolerantReading) {
  struct Case {
    std::string text;
    std::function<void(State&)> want;
  };
  const std::vector<Case> cases = {
      {"{\"sent\": null}", [](State&) {}},
      {"{}", [](State&) {}},
      {"null", [](State&) {}},
      {"{\"installId\": null, \"keyRegistered\": null, \"lastUpload\": null, \"addonSeedAt\": null,"
       " \"guildRosters\": null, \"trustedCheckpoint\": null}",
       [](State&) {}},
      {"{\"future\": {\"a\": [1, {\"b\": null}], \"sent\": {\"x\": 1}}, \"keyRegistered\": true,"
       " \"more\": [[], {}], \"n\": 1.5}",
       [](State& s) { s.KeyRegistered = true; }},
      {"{\"sent\": {\"a\": null, \"b\": \"x\", \"b\": \"y\"}}",
       [](State& s) {
         s.Sent["a"] = "";
         s.Sent["b"] = "y";
       }},
      {"{\"sent\": {\"z\": \"1\", \"a\": \"2\"}}",
       [](State& s) {
         s.Sent["a"] = "2";
         s.Sent["z"] = "1";
       }},
      {"{\"lastUpload\": \"0001-01-01T00:00:00Z\"}", [](State&) {}},
      {"{\"lastUpload\": \"1500-06-01T00:00:00Z\"}", [](State&) {}},
      {"{\"lastUpload\": \"2025-12-15T02:04:25.123456789+01:00\"}",
       [](State& s) { s.LastUpload = at(1765760665, 123456789); }},
      {"{\"addonSeedAt\": -5}", [](State& s) { s.AddonSeedAt = -5; }},
      {"{\"guildRosters\": {\"P\": {\"report\": {\"reporter\": \"P\", \"members\": [{\"guid\":"
       " \"Player-1\", \"rank\": 2}], \"x\": 1e3}, \"sentAt\": 4, \"other\": [1]}, \"Q\": null}}",
       [](State& s) {
         s.GuildRosters["P"] = {
             R"({"reporter":"P","members":[{"guid":"Player-1","rank":2}],"x":1000})", 4};
         s.GuildRosters["Q"] = {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    Loaded l = Load(path_);
    ASSERT_FALSE(l.err) << l.err->Text();
    State want(path_);
    c.want(want);
    EXPECT_EQ(*l.state, want);
  }
}

TEST_F(StateTest, NullSentIsWrittenAsEmptyObject) {
  write("{\"keyRegistered\": true, \"sent\": null}");
  Loaded l = Load(path_);
  ASSERT_FALSE(l.err);
  ASSERT_TRUE(l.state->Save().has_value());
  EXPECT_EQ(onDisk(),
            "{\n  \"keyRegistered\": true,\n  \"lastUpload\": \"0001-01-01T00:00:00Z\",\n"
            "  \"sent\": {}\n}");
}

TEST(Time, TextOfTimes) {
  EXPECT_EQ(detail::formatTime(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(detail::formatTime(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(detail::formatTime(at(1765760665, 120)), "2025-12-15T01:04:25.00000012Z");
  EXPECT_FALSE(detail::parseTime("0001-01-01"));
  EXPECT_FALSE(detail::parseTime("abcd-01-01T00:00:00Z"));
  EXPECT_FALSE(detail::parseTime("9999-13-01T00:00:00Z"));
  auto far = detail::parseTime("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  EXPECT_FALSE(*far);
  auto zero = detail::parseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);
  auto one = detail::parseTime("1970-01-01T00:00:01Z");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, at(1));
}

TEST(CheckpointSize, Cases) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"origin\n12\n", 12},
      {"origin\n12\nhash\n\n— sig\n", 12},
      {"origin\n12", -1},
      {"origin\nx12\n", -1},
      {"origin\n12 \n", -1},
      {"origin\n\n", -1},
      {"origin\n-3\n", -3},
      {"origin\n+7\n", 7},
      {"origin\n9223372036854775808\n", -1},
      {"", -1},
      {"\n\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::checkpointSize(c.text), c.want) << c.text;
}

TEST(Merge, Rules) {
  using Edit = std::function<void(State&)>;
  struct Case {
    const char* name;
    Edit mem, disk, want;  // want applies to a copy of mem
  };
  auto none = [](State&) {};
  const std::vector<Case> cases = {
      {"sent: disk keys added, memory's value kept",
       [](State& s) { s.Sent = {{"a", "mem"}, {"c", "mem"}}; },
       [](State& s) { s.Sent = {{"a", "disk"}, {"b", "disk"}, {"d", "disk"}}; },
       [](State& s) { s.Sent = {{"a", "mem"}, {"b", "disk"}, {"c", "mem"}, {"d", "disk"}}; }},
      {"sent: empty memory takes all", none, [](State& s) { s.Sent = {{"x", "1"}, {"y", "2"}}; },
       [](State& s) { s.Sent = {{"x", "1"}, {"y", "2"}}; }},
      {"keyRegistered: disk true wins", none, [](State& s) { s.KeyRegistered = true; },
       [](State& s) { s.KeyRegistered = true; }},
      {"keyRegistered: memory true stays", [](State& s) { s.KeyRegistered = true; }, none, none},
      {"installId: disk's non-empty replaces", [](State& s) { s.InstallID = "mem"; },
       [](State& s) { s.InstallID = "disk"; }, [](State& s) { s.InstallID = "disk"; }},
      {"installId: empty disk keeps memory's", [](State& s) { s.InstallID = "mem"; }, none, none},
      {"checkpoint: larger disk size wins", [](State& s) { s.TrustedCheckpoint = "o\n10\n"; },
       [](State& s) { s.TrustedCheckpoint = "o\n12\n"; },
       [](State& s) { s.TrustedCheckpoint = "o\n12\n"; }},
      {"checkpoint: tie keeps memory's", [](State& s) { s.TrustedCheckpoint = "m\n12\n"; },
       [](State& s) { s.TrustedCheckpoint = "d\n12\n"; }, none},
      {"checkpoint: smaller disk size loses", [](State& s) { s.TrustedCheckpoint = "m\n12\n"; },
       [](State& s) { s.TrustedCheckpoint = "d\n3\n"; }, none},
      {"checkpoint: any parsable disk beats empty memory", none,
       [](State& s) { s.TrustedCheckpoint = "d\n0\n"; },
       [](State& s) { s.TrustedCheckpoint = "d\n0\n"; }},
      {"checkpoint: unparsable disk never beats", none,
       [](State& s) { s.TrustedCheckpoint = "garbage"; }, none},
      {"lastUpload: later disk wins", [](State& s) { s.LastUpload = at(100); },
       [](State& s) { s.LastUpload = at(100, 1); }, [](State& s) { s.LastUpload = at(100, 1); }},
      {"lastUpload: equal keeps memory", [](State& s) { s.LastUpload = at(100); },
       [](State& s) { s.LastUpload = at(100); }, none},
      {"lastUpload: earlier disk loses", [](State& s) { s.LastUpload = at(100); },
       [](State& s) { s.LastUpload = at(99); }, none},
      {"lastUpload: any disk time beats the zero time", none,
       [](State& s) { s.LastUpload = at(-100); }, [](State& s) { s.LastUpload = at(-100); }},
      {"lastUpload: zero disk time loses", [](State& s) { s.LastUpload = at(5); }, none, none},
      {"addonSeedAt: the larger", [](State& s) { s.AddonSeedAt = 5; },
       [](State& s) { s.AddonSeedAt = 7; }, [](State& s) { s.AddonSeedAt = 7; }},
      {"addonSeedAt: memory larger stays", [](State& s) { s.AddonSeedAt = 9; },
       [](State& s) { s.AddonSeedAt = 7; }, none},
      {"rosters: newer disk entry replaces, older does not, others kept",
       [](State& s) {
         s.GuildRosters = {{"A", {"{\"m\":1}", 10}}, {"B", {"{\"m\":1}", 10}}, {"M", {"{}", 1}}};
       },
       [](State& s) {
         s.GuildRosters = {{"A", {"{\"d\":1}", 11}}, {"B", {"{\"d\":1}", 9}}, {"D", {"{}", 0}}};
       },
       [](State& s) {
         s.GuildRosters = {{"A", {"{\"d\":1}", 11}},
                           {"B", {"{\"m\":1}", 10}},
                           {"D", {"{}", 0}},
                           {"M", {"{}", 1}}};
       }},
      {"rosters: equal sentAt keeps memory's", [](State& s) { s.GuildRosters = {{"A", {"m", 4}}}; },
       [](State& s) { s.GuildRosters = {{"A", {"d", 4}}}; }, none},
      {"tally: the further mark of the same log wins, others kept",
       [](State& s) {
         s.CombatTally = {{"A", {"h", 10, false, 5}},
                          {"B", {"h", 10, false, 5}},
                          {"C", {"h", 10, true, 5}},
                          {"M", {"h", 1, false, 1}}};
       },
       [](State& s) {
         s.CombatTally = {{"A", {"h", 12, false, 4}},
                          {"B", {"h", 10, true, 4}},
                          {"C", {"h", 9, false, 9}},
                          {"D", {"h", 3, false, 2}}};
       },
       [](State& s) {
         s.CombatTally = {{"A", {"h", 12, false, 4}},
                          {"B", {"h", 10, true, 4}},
                          {"C", {"h", 10, true, 5}},
                          {"D", {"h", 3, false, 2}},
                          {"M", {"h", 1, false, 1}}};
       }},
      {"tally: a mark of other first bytes wins by its time",
       [](State& s) { s.CombatTally = {{"A", {"m", 50, true, 5}}, {"B", {"m", 1, false, 9}}}; },
       [](State& s) { s.CombatTally = {{"A", {"d", 2, false, 6}}, {"B", {"d", 80, true, 8}}}; },
       [](State& s) { s.CombatTally = {{"A", {"d", 2, false, 6}}, {"B", {"m", 1, false, 9}}}; }},
      {"tally: a mark set back later wins whole, whichever copy holds it",
       [](State& s) {
         s.CombatTally = {{"A", {"h", 90, true, 5, 90}}, {"B", {"h", 10, true, 7, 10, "", {}, 3}}};
       },
       [](State& s) {
         s.CombatTally = {{"A", {"h", 40, true, 6, 40, "", {}, 6}},
                          {"B", {"h", 95, true, 4, 95, "", {}, 2}}};
       },
       [](State& s) {
         s.CombatTally = {{"A", {"h", 40, true, 6, 40, "", {}, 6}},
                          {"B", {"h", 10, true, 7, 10, "", {}, 3}}};
       }},
      {"tally: every mark of both",
       [](State& s) {
         for (int i = 0; i < 10; ++i)
           s.CombatTally[fmt::format("m{}", i)] = {"h", 1, false, 100 + i};
       },
       [](State& s) {
         for (int i = 0; i < 10; ++i)
           s.CombatTally[fmt::format("d{}", i)] = {"h", 1, false, 200 + i};
       },
       [](State& s) {
         for (int i = 0; i < 10; ++i)
           s.CombatTally[fmt::format("d{}", i)] = {"h", 1, false, 200 + i};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State mem("p"), disk("p");
    c.mem(mem);
    c.disk(disk);
    State want = mem;
    c.want(want);
    detail::merge(mem, disk);
    EXPECT_EQ(mem, want);
  }
}

TEST_F(StateTest, TwoCopiesSavingInTurnKeepEachOthersMarks) {
  State a = *Load(path_).state;
  State b = *Load(path_).state;
  a.MarkDone("a-only", "sent");
  a.MarkDone("both", "from a");
  b.MarkDone("b-only", "rejected: x");
  b.MarkDone("both", "from b");
  ASSERT_TRUE(a.Save().has_value());
  ASSERT_TRUE(b.Save().has_value());
  State got = *Load(path_).state;
  EXPECT_EQ(got.Sent, (SentMap{{"a-only", "sent"}, {"b-only", "rejected: x"}, {"both", "from b"}}));
  // a saves again: it learns b's mark, and its own value for "both" is now the last one saved.
  ASSERT_TRUE(a.Save().has_value());
  got = *Load(path_).state;
  EXPECT_EQ(got.Sent, (SentMap{{"a-only", "sent"}, {"b-only", "rejected: x"}, {"both", "from a"}}));
  EXPECT_EQ(a.Sent, got.Sent);
}

// Refresh brings in what another copy saved since, whether this copy had saved before or not,
// and writes nothing; the next Save still keeps both copies' marks.
TEST_F(StateTest, RefreshTakesInAnotherCopysMarksWithoutWriting) {
  for (bool savedFirst : {false, true}) {
    SCOPED_TRACE(savedFirst ? "after a save of its own" : "never saved");
    fs::remove(path_);
    State a = *Load(path_).state;
    State b = *Load(path_).state;
    a.MarkDone("a-only", "sent");
    if (savedFirst) {
      ASSERT_TRUE(a.Save().has_value());
    }
    b.MarkDone("b-only", "sent");
    b.MarkTally("WoWCombatLog-1.txt", {"head", 900, false, 5});
    ASSERT_TRUE(b.Save().has_value());
    const std::string file = onDisk();
    struct stat before{};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);

    ASSERT_TRUE(a.Refresh().has_value());
    EXPECT_TRUE(a.Done("b-only"));
    EXPECT_TRUE(a.Done("a-only"));
    EXPECT_EQ(a.CombatTally, b.CombatTally);
    struct stat after{};  // nothing written: the same file, with the same bytes
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(onDisk(), file);

    ASSERT_TRUE(a.Save().has_value());
    EXPECT_EQ(Load(path_).state->Sent, (SentMap{{"a-only", "sent"}, {"b-only", "sent"}}));
    // As the file is again what a's Save left, a second Refresh has nothing to bring in.
    ASSERT_TRUE(a.Refresh().has_value());
    EXPECT_EQ(a.Sent.size(), 2u);
  }
  State nopath;
  EXPECT_FALSE(nopath.Refresh().has_value());
}

// A second Save of the same copy merges the file exactly as the first did, whether the file is
// still the one that copy wrote (it is then not read again) or not.
TEST_F(StateTest, SavingAgainMergesAsIfTheFileWereReadAgain) {
  struct Case {
    std::string name;
    std::function<void(State& mine)> between;  // after the first Save
    std::function<void(const State& mine)> check;
  };
  const Case cases[] = {
      {"nothing changed", [](State&) {},
       [](const State& s) { EXPECT_EQ(s.Sent, (SentMap{{"a", "sent"}, {"b", "sent"}})); }},
      {"a mark added", [](State& s) { s.MarkDone("c", "sent"); },
       [](const State& s) { EXPECT_EQ(s.Sent.size(), 3u); }},
      {"a mark changed", [](State& s) { s.MarkDone("a", "rejected: x"); },
       [](const State& s) { EXPECT_EQ(s.Sent.at("a"), "rejected: x"); }},
      // The file's marks and its install ID come back, as a merge with the file gives them.
      {"a mark removed from memory", [](State& s) { s.Sent.erase("b"); },
       [](const State& s) { EXPECT_EQ(s.Sent, (SentMap{{"a", "sent"}, {"b", "sent"}})); }},
      {"the install ID changed in memory", [](State& s) { s.InstallID = "other"; },
       [](const State& s) { EXPECT_EQ(s.InstallID, "first"); }},
      {"the key mark cleared in memory", [](State& s) { s.KeyRegistered = false; },
       [](const State& s) { EXPECT_TRUE(s.KeyRegistered); }},
      {"the last upload moved back in memory", [](State& s) { s.LastUpload = at(5); },
       [](const State& s) { EXPECT_EQ(s.LastUpload, at(100)); }},
      {"another copy saved a mark",
       [this](State&) {
         State other = *Load(path_).state;
         other.MarkDone("z", "sent");
         ASSERT_TRUE(other.Save().has_value());
       },
       [](const State& s) { EXPECT_EQ(s.Sent.count("z"), 1u); }},
      {"the file rewritten by hand, same size",
       [this](State&) {
         std::string text = onDisk();
         text.replace(text.find("\"b\""), 3, "\"y\"");
         write(text);
       },
       [](const State& s) {
         EXPECT_EQ(s.Sent, (SentMap{{"a", "sent"}, {"b", "sent"}, {"y", "sent"}}));
       }},
      // As many marks as before, so only the keys themselves tell.
      {"a mark removed from memory and another added",
       [](State& s) {
         s.Sent.erase("b");
         s.MarkDone("c", "sent");
       },
       [](const State& s) {
         EXPECT_EQ(s.Sent, (SentMap{{"a", "sent"}, {"b", "sent"}, {"c", "sent"}}));
       }},
      // Each write is a new file; the second may be given the number the first one freed.
      {"another copy saved twice, the file the same size",
       [this](State&) {
         for (auto [from, to] : {std::pair{"\"b\"", "\"x\""}, std::pair{"\"x\"", "\"y\""}}) {
           std::string text = onDisk();
           text.replace(text.find(from), 3, to);
           write(text);
         }
       },
       [](const State& s) {
         EXPECT_EQ(s.Sent, (SentMap{{"a", "sent"}, {"b", "sent"}, {"y", "sent"}}));
       }},
      {"the file removed", [this](State&) { ASSERT_TRUE(fs::remove(path_)); },
       [](const State& s) { EXPECT_EQ(s.Sent.size(), 2u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    State mine(path_);
    mine.InstallID = "first";
    mine.KeyRegistered = true;
    mine.LastUpload = at(100);
    mine.MarkDone("a", "sent");
    mine.MarkDone("b", "sent");
    ASSERT_TRUE(mine.Save().has_value());
    c.between(mine);
    ASSERT_TRUE(mine.Save().has_value());
    c.check(mine);
    // The file holds what memory holds.
    State got = *Load(path_).state;
    EXPECT_EQ(got, mine);
  }
}

TEST_F(StateTest, SaveMergesAFileInAnyKeyOrder) {
  // Written by hand: keys out of order, one twice (the later value is the file's).
  write(
      "{\"sent\": {\"d\": \"disk\", \"b\": \"disk\", \"a\": \"first\", \"e\": null,"
      " \"a\": \"second\"}}");
  State s(path_);
  s.MarkDone("b", "mem");
  s.MarkDone("c", "mem");
  ASSERT_TRUE(s.Save().has_value());
  SentMap want{{"a", "second"}, {"b", "mem"}, {"c", "mem"}, {"d", "disk"}, {"e", ""}};
  EXPECT_EQ(s.Sent, want);
  EXPECT_EQ(Load(path_).state->Sent, want);
}

TEST_F(StateTest, SaveMergesCheckpointAndInstallIdFromDisk) {
  State disk(path_);
  disk.TrustedCheckpoint = "o\n12\n";
  disk.InstallID = "disk-id";
  ASSERT_TRUE(disk.Save().has_value());
  State mem(path_);
  mem.TrustedCheckpoint = "o\n10\n";
  mem.InstallID = "mem-id";
  ASSERT_TRUE(mem.Save().has_value());
  EXPECT_EQ(mem.TrustedCheckpoint, "o\n12\n");
  EXPECT_EQ(mem.InstallID, "disk-id");
  EXPECT_EQ(Load(path_).state->TrustedCheckpoint, "o\n12\n");
}

TEST_F(StateTest, CorruptFileIsOverwrittenWithoutMerge) {
  write("{\"sent\": {\"old\": \"sent\"");
  State s(path_);
  s.MarkDone("new", "sent");
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(s.Sent, (SentMap{{"new", "sent"}}));
  Loaded l = Load(path_);
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.state->Sent, (SentMap{{"new", "sent"}}));
}

// An account's own marks never lock it out: a file past 64 MiB (the cap this package once had)
// loads and saves. Long keys keep the count of marks, and so the test's time, small.
TEST_F(StateTest, LargeFileStillLoadsAndSaves) {
  const std::string pad(200, 'p');
  std::string text = "{\n  \"keyRegistered\": true,\n  \"sent\": {";
  size_t n = 0;
  for (; text.size() <= (uint64_t{64} << 20) + (1 << 20); ++n)
    text += fmt::format("{}\n    \"{:07d}-{}\": \"sent\"", n ? "," : "", n, pad);
  text += "\n  }\n}";
  ASSERT_TRUE(base::MakeDirs(fs::path(path_).parent_path().string()).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(path_, text, {.sync = false}).has_value());
  ASSERT_LT(text.size(), detail::kMaxFileBytes);
  text = {};

  Loaded l = Load(path_);
  ASSERT_FALSE(l.err) << l.err->Text();
  ASSERT_TRUE(l.state);
  EXPECT_EQ(l.state->Sent.size(), n);
  EXPECT_TRUE(l.state->KeyRegistered);
  State s(path_);
  s.MarkDone("new", "sent");
  ASSERT_TRUE(s.Save().has_value());  // re-reads the file under its lock and merges it
  EXPECT_EQ(s.Sent.size(), n + 1);
  EXPECT_TRUE(s.KeyRegistered);
}

TEST_F(StateTest, UnreadableFileIsNeitherLoadedNorOverwritten) {
  // A link to itself can't be opened (ELOOP), which is neither a missing nor a corrupt file.
  ASSERT_TRUE(base::MakeDirs(fs::path(path_).parent_path().string()).has_value());
  fs::create_symlink("state.json", path_);
  Loaded l = Load(path_);
  EXPECT_FALSE(l.state);
  ASSERT_TRUE(l.err);
  EXPECT_FALSE(base::Is(*l.err, ErrStateCorrupt));

  State s(path_);
  s.MarkDone("k", "sent");
  auto saved = s.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Text(), HasSubstr(path_));
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(StateTest, SaveErrors) {
  State nopath;
  EXPECT_FALSE(nopath.Save().has_value());

  State s(path_);
  s.GuildRosters["P"] = {"{not json", 1};
  auto saved = s.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Text(), StartsWith("guild roster of P: report is not JSON: "));
  EXPECT_FALSE(fs::exists(path_));
  // No temporary is left behind by a failed save.
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp")));
}

TEST_F(StateTest, DoneAndMarkDone) {
  State s(path_);
  EXPECT_FALSE(s.Done("a"));
  s.MarkDone("a", "sent");
  EXPECT_TRUE(s.Done("a"));
  s.MarkDone("a", "rejected: no");
  EXPECT_EQ(s.Sent.at("a"), "rejected: no");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StateTest, ThreadsWithOwnCopiesLoseNoMarks) {
  constexpr int kThreads = 3, kMarks = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      State s = *Load(path_).state;
      for (int i = 0; i < kMarks; ++i) {
        s.MarkDone(fmt::format("t{}-{}", t, i), "sent");
        ASSERT_TRUE(s.Save().has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Load(path_).state->Sent.size(), static_cast<size_t>(kThreads * kMarks));
}

TEST_F(StateTest, TwoProcessesSavingDistinctMarksEndWithTheUnion) {
  constexpr int kMarks = 120;
  std::vector<pid_t> pids;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Loaded l = Load(path_);
      if (!l.state) ::_exit(2);
      State s = std::move(*l.state);
      for (int i = 0; i < kMarks; ++i) {
        s.MarkDone(fmt::format("p{}-{:03}", c, i), c == 0 ? "sent" : "sent live");
        if (c == 0) s.KeyRegistered = i == kMarks - 1;
        if (c == 1) s.AddonSeedAt = i;
        if (!s.Save()) ::_exit(3);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Loaded l = Load(path_);
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.state->Sent.size(), 2u * kMarks);
  for (int i = 0; i < kMarks; ++i) {
    EXPECT_EQ(l.state->Sent[fmt::format("p0-{:03}", i)], "sent");
    EXPECT_EQ(l.state->Sent[fmt::format("p1-{:03}", i)], "sent live");
  }
  EXPECT_TRUE(l.state->KeyRegistered);
  EXPECT_EQ(l.state->AddonSeedAt, kMarks - 1);
}

TEST_F(StateTest, KilledWriterNeverLeavesATornFile) {
  // A large file makes each write long enough to be interrupted in the middle.
  State seed(path_);
  for (int i = 0; i < 5000; ++i) seed.MarkDone(fmt::format("seed-record-{:06}", i), "sent");
  ASSERT_TRUE(seed.Save().has_value());
  std::mt19937 rng(12345);
  size_t lastCount = seed.Sent.size();
  for (int round = 0; round < 10; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      State s = *Load(path_).state;
      for (int i = 0;; ++i) {
        s.MarkDone(fmt::format("round-{:02}-{:06}", round, i), "sent");
        if (!s.Save()) ::_exit(3);
        if (i == 0) {
          char c = 'x';
          if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        }
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto got = detail::read(path_);
    ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error().Text();
    // Every completed save held all earlier marks, so the count never goes down.
    EXPECT_GT(got->Sent.size(), lastCount);
    lastCount = got->Sent.size();
  }
}

TEST_F(StateTest, CrashAtEachStepOfAWriteLeavesTheOldFile) {
#if defined(__x86_64__)
  State old(path_);
  for (int i = 0; i < 500; ++i) old.MarkDone(fmt::format("old-{:04}", i), "sent");
  ASSERT_TRUE(old.Save().has_value());
  const std::string before = onDisk();
  struct Step {
    const char* name;
    std::vector<int> nrs;
  };
  const std::vector<Step> steps = {
      {"after creating the temporary", {SYS_fchmod}},
      {"before writing", {SYS_write, SYS_pwrite64, SYS_writev}},
      {"before flushing", {SYS_fsync, SYS_fdatasync}},
      {"before renaming", {SYS_rename, SYS_renameat, SYS_renameat2}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      State s = *Load(path_).state;
      s.MarkDone("new", "sent");
      testsupport::DieAtSyscalls(step.nrs);
      (void)s.Save();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    EXPECT_EQ(onDisk(), before);
    // The crash came in the middle of the write: its temporary is still there.
    int temporaries = 0;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      if (e.path().filename().string().find(".tmp") == std::string::npos) continue;
      ++temporaries;
      fs::remove(e.path());
    }
    EXPECT_EQ(temporaries, 1);
    // The next save of another process goes on from the old file.
    Loaded l = Load(path_);
    ASSERT_FALSE(l.err);
    EXPECT_EQ(l.state->Sent.size(), 500u);
  }
  // Without a crash the same save lands whole.
  State s = *Load(path_).state;
  s.MarkDone("new", "sent");
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(Load(path_).state->Sent.size(), 501u);
#else
  GTEST_SKIP() << "system call numbers are listed for x86-64 only";
#endif
}

}  // namespace
}  // namespace ostrel::state
