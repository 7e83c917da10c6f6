/*
 * These tests pin the entry table the addon reads and the Catchup.lua file that carries it. The
 * fixtures build on each other: makeRecord and smallWars feed fullCatchup, which the golden,
 * presence and file tests then alter. Most checks turn a table into Lua text with emit, or into a
 * list of key names with keysOf, and compare that with a literal, so a changed key, spelling or
 * omission rule shows up as a text difference. The guild-war conversion is also driven directly
 * through setWars and setWarsFromJSON. The last two tests go through WriteCatchup into a temporary
 * folder, and one of them compares the file as lua5.1 loads it with the tables it was written
 * from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "internal/linkaddon/catchup.h"
#include "internal/linkaddon/catchup_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/luacheck_testing.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::linkaddon {
namespace {

using namespace detail;  // the builders under test

using namespace std::string_literals;
using luasv::TablePtr;
using luasv::Value;

// A value the emitter refuses fails the test with the emitter's message, yet the helper still
// returns an empty string, so the calling test runs on and reports its other checks too.
std::string emit(const Value& v) {
  auto text = luasv::EmitValue(v);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// The entry's top-level keys, comma-joined in key order.
std::string keysOf(const TablePtr& t) {
  std::string out;
  if (!t) return "<none>";
  for (const auto& [k, v] : *t) {
    if (!out.empty()) out += ',';
    // Keys are read as strings, so the helper is called on rows and maps with text keys; for a
    // list, the tests pick an element with Get(1) first.
    out += k.AsString();
  }
  return out;
}

// A record whose data holds one text, one number and one boolean, so a row built from it covers
// each kind of value that rowValues tells apart.
record::RecordPtr makeRecord() {
  auto r = std::make_shared<record::Record>();
  r->Kind = "kill";
  r->ID = "Bob-Realm:3";
  r->Origin = "Bob-Realm";
  r->Seq = 3;
  r->Prev = "0a1b2c3d";
  r->T = 1700000100;
  r->Hash = "c69a09f3";
  // The s suffix makes the text a std::string outright, which leaves no pointer-to-bool conversion
  // for the value's variant to consider.
  r->Data = {{"zone", "Ashvale"s}, {"n", 2.5}, {"pvp", true}};
  return r;
}

// A war state with just three parts filled: Characters, Declare and Live. They come out as the
// entry's "guild", "declare" and "warLive", and the other five war keys stay unset, which the
// "wars" case of PresenceConditions relies on.
protocol::WarsState smallWars() {
  protocol::WarsState w;
  protocol::CharacterGuild g;
  g.ID = 7;
  g.Name = "Ironclad";
  g.Faction = "Horde";
  g.Member = true;
  w.Characters["Player-1-0A"] = g;
  protocol::DeclareOpen d;
  // The race is a nested value here; setWars lifts its three parts into the declaration's row as
  // battlegroup, ruleset and raceStart.
  d.Race = {"Stormrage", "pvp", 1700003600};
  d.Zone = "Ashvale";
  d.ClosesAt = 1700003000;
  d.Share = 0.25;
  w.Declare.push_back(d);
  protocol::WarLive live;
  live.Phase = "fight";
  live.EndsAt = 1700007200;
  w.Live["12"] = live;
  return w;
}

// One element in every section.
Catchup fullCatchup() {
  // A section added to the entry needs an element here as well, together with the golden file and
  // the key lists in PresenceConditions; otherwise FullGolden doesn't cover it.
  Catchup c;
  c.T = 1700000000;
  c.Records = {makeRecord()};
  c.Feeds.Notices = {{"b1", "Player-1-0B", "Zed", 12.5, "Ann", 1700000001}};
  c.Unnamed = {"Player-1-0C"};
  c.Feeds.SyncChannel = protocol::SyncChannel{3, "ostrelsync", "pw"};
  c.Feeds.Requests = {{"r1", "Bob", "Player-1-0B", "Zed", "", 50, 1700000002, 1700086402}};
  protocol::Challenges ch;
  ch.T = 1700000003;
  ch.Day = "2023-11-14";
  ch.DayEnds = 1700006400;
  ch.WeekEnds = 1700500000;
  ch.Hot = {{"Ashvale", "high"}};
  ch.Daily = protocol::ChallengeInfo{"d1", "Daily", "Win a duel", 1, 10, true};
  ch.Weekly = {{"w1", "Weekly", "Win ten", 10, 50, false}};
  ch.AllThreeBonus = 25;
  ch.Season = protocol::ChallengeSeason{"S1", 1690000000, 1710000000};
  protocol::ChallengeMe me;
  me.Daily = {1, true};
  me.Weekly = {{3, false}};
  me.Streak = 2;
  me.Points = 40;
  me.Week = 46;
  me.Recent = {{"Daily", 10, 1699990000}};
  ch.Me["Bob"] = me;
  c.Feeds.Challenges = ch;
  c.Feeds.Links = {{"Bob", "Realm", 1700000004}};
  c.Feeds.Rulesets = {{"Realm", "pvp"}};
  protocol::GuildKosBook book;
  book.Guild = "Ironclad";
  book.Settings = protocol::GuildKosSettings{true, "auto", 3, false, 1700000005, "Ann"};
  protocol::GuildKosEntry ke;
  ke.Kind = "player";
  ke.Name = "Zed";
  ke.State = "active";
  ke.By = "Ann";
  ke.At = 1700000006;
  ke.EBy = "Ann";
  ke.T = 1700000007;
  ke.GUID = "Player-1-0B";
  book.Entries = {ke};
  c.Feeds.GuildKos = {book};
  c.Feeds.BlizzRanks = {{"Player-1-0A", {5, 12000, 1700000008, ""}}};
  c.Feeds.OstrelUsers = {{"Player-1-0D", "Cat", "Alliance", 1700000009}};
  // The definition is what lets both achievement keys through: the "empty lists and maps" case
  // below sets Achievements without definitions and expects neither key.
  c.Feeds.AchievementDefs = {{"a1", "First blood", "Win a duel"}};
  c.Feeds.Achievements = {{"Bob", {"a1"}}};
  c.Feeds.Medals = {{"Bob", {{"kills", "gold", 2}}}};
  c.Feeds.WeekBoards =
      protocol::WeekBoards{1699800000, 1700400000, {{"kills", {{"Bob", "Horde", 9}}}}};
  c.Feeds.Playstyle = {{"Bob", {"brawler"}}};
  protocol::Cosmetic cos;
  cos.Emblem = "wolf";
  cos.Card = protocol::CardPicks{"iron", "thorn", "", "dusk", {"kills", "", "duels"}};
  cos.Values = {"12"};
  c.Feeds.Cosmetics = {{"Bob", cos}};
  protocol::MyCard card;
  card.Card = protocol::CardPicks{"iron", "thorn", "wolf", "dusk", {"kills", "hk", "duels"}};
  card.Unlocked = {"iron"};
  card.Stats = {{"kills", "12"}};
  c.Feeds.MyCards = {{"Bob", card}};
  c.Feeds.AddonKeys = {{"Bob", "Player-1-0A", "pk", 1700000010}};
  // The map is filled through a local non-const pointer before the catch-up takes its share. Each
  // call of fullCatchup makes a new map, so a test that edits the reports doesn't affect another
  // test.
  auto reports = std::make_shared<DuelReportMap>();
  DuelReport nolog;
  nolog.Start = 1699999000;
  nolog.NoLog = true;
  nolog.Why = "the combat log shows no blow between the two of you";
  (*reports)["Bob Realm:duel:1699999000"] = nolog;
  c.DuelReports = reports;
  c.ReportsReceived = {"Bob Realm:report:1699990000"};
  protocol::CalendarEvent ev;
  ev.ID = 4;
  ev.Title = "Raid";
  ev.StartsAt = 1700100000;
  ev.EndsAt = 1700107200;
  ev.AllDay = true;
  ev.Location = "Ashvale";
  ev.Kind = "guild";
  c.Feeds.Events = std::vector<protocol::CalendarEvent>{ev};
  c.Feeds.Layers = {{"Ashvale", {"2", 14, 1699999999}}};
  protocol::RaceState races;
  races.Battlegroup = "Stormrage";
  races.Ruleset = "pvp";
  protocol::RaceInfo race;
  race.N = 1;
  race.Zone = "Ashvale";
  race.MapID = 1440;
  race.Start = 1700003600;
  race.End = 1700007200;
  race.State = "open";
  race.Points = {{"p1", "Mill", 0.5, 0.25, 0.05, 1.5, true, ""}};
  race.Guilds = {{"Ironclad", "Horde", 3, 4, 5}};
  race.At = 1700003700;
  races.Tonight = {race};
  races.Tomorrow = {{2, "Ashvale", 1700090000, 1700093600}};
  c.Feeds.Races = races;
  // Starts from smallWars and fills the five parts it leaves empty (Guilds, Wars, Marks, Owners
  // and Ladders), so the full entry holds all eight war keys.
  protocol::WarsState wars = smallWars();
  protocol::GuildInfo gi;
  gi.Name = "Ironclad";
  gi.Faction = "Horde";
  gi.TaxNext = 0;  // present: written even though 0
  gi.Officers.Ranks = std::vector<std::int64_t>{};
  wars.Guilds["7"] = gi;
  protocol::WarInfo war;
  war.ID = 9007199254740993;  // 2^53 + 1: the nearest double is 2^53
  war.Zone = "Ashvale";
  war.State = "declared";
  war.Race = protocol::RaceKey{"Stormrage", "pvp", 1700003600};
  war.Allies = {"Ember"};
  wars.Wars = {war};
  wars.Marks = protocol::MarksInfo{};
  // This is the first whole number written in exponent form: WarTree expects 1e+15 for it and
  // plain digits for 999999999999999.
  wars.Marks->Purse = 1000000000000000;  // 1e15
  protocol::ZoneOwner owner;
  owner.Guild = "Ironclad";
  owner.Tabard = protocol::GuildTabard{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 1, 2};
  wars.Owners["Ashvale"] = owner;
  wars.Ladders = protocol::Ladders{{{"Ironclad", "Horde", 1, 2, 0}}};
  c.Feeds.GuildWars = wars;
  c.Actions = {{"act1", {"declare", false, "no_treasury", "Not enough gold", 1700000011}}};
  return c;
}

// An entry holds t, records and notices whatever the catch-up contains; with nothing to report the
// two lists are still there as empty tables. The keys come out sorted, which makes the text stable
// enough to compare whole.
TEST(CatchupEntry, MinimalGolden) {
  Catchup c;
  c.T = 1700000000;
  EXPECT_EQ(emit(entryTable(c)),
            "{\n[\"notices\"] = {\n},\n[\"records\"] = {\n},\n[\"t\"] = 1700000000,\n}");
}

// The reviewed text of fullCatchup's entry (one element in every section).
TEST(CatchupEntry, FullGolden) {
  std::string want = testsupport::ReadFile("testdata/entry_full.golden");
  // Stops on an empty golden text, because emit returns an empty string when it fails and the two
  // would compare equal.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(emit(entryTable(fullCatchup())), want);
}

// Every section's condition, one case each: the keys the entry holds beyond t, records and
// notices.
TEST(CatchupEntry, PresenceConditions) {
  // JSON has no way to write NaN, so one such share makes the encoding of the whole war state
  // fail. That gives the tests the error path of setWars from otherwise valid data.
  auto nanWars = [] {
    protocol::WarsState w = smallWars();
    w.Declare[0].Share = std::numeric_limits<double>::quiet_NaN();
    return w;
  };
  // Each case starts from a fresh Catchup, changes one thing and lists the keys this adds. The
  // order of the list doesn't matter, since the loop sorts it, and one change may add several
  // keys: achievement definitions alone bring both "achievementDefs" and "achievements".
  struct Case {
    const char* name;
    std::function<void(Catchup&)> set;
    std::vector<std::string> keys;
  } cases[] = {
      {"nothing", [](Catchup&) {}, {}},
      {"empty lists and maps",
       [](Catchup& c) {
         c.Records.clear();
         // A map that exists but is empty counts the same as a null pointer: no duelReports key.
         c.DuelReports = std::make_shared<DuelReportMap>();
         c.Feeds.Achievements = {{"Bob", {"a1"}}};  // without definitions: neither key
       },
       {}},
      {"a null record is skipped", [](Catchup& c) { c.Records = {nullptr}; }, {}},
      {"channel", [](Catchup& c) { c.Feeds.SyncChannel = protocol::SyncChannel{}; }, {"channel"}},
      {"requests", [](Catchup& c) { c.Feeds.Requests.resize(1); }, {"requests"}},
      {"challenges",
       [](Catchup& c) { c.Feeds.Challenges = protocol::Challenges{}; },
       {"challenges"}},
      {"links", [](Catchup& c) { c.Feeds.Links.resize(1); }, {"links"}},
      {"guildKos", [](Catchup& c) { c.Feeds.GuildKos.resize(1); }, {"guildKos"}},
      {"rulesets, none taken", [](Catchup& c) { c.Feeds.Rulesets = {{"R", "PvP"}}; }, {"rulesets"}},
      {"blizzRanks", [](Catchup& c) { c.Feeds.BlizzRanks["k"] = {}; }, {"blizzRanks"}},
      {"ostrelUsers, all nameless",
       [](Catchup& c) { c.Feeds.OstrelUsers.resize(2); },
       {"ostrelUsers"}},
      {"achievement definitions",
       [](Catchup& c) { c.Feeds.AchievementDefs.resize(1); },
       {"achievementDefs", "achievements"}},
      {"medals", [](Catchup& c) { c.Feeds.Medals["k"] = {}; }, {"medals"}},
      {"cosmetics", [](Catchup& c) { c.Feeds.Cosmetics["k"] = {}; }, {"cosmetics"}},
      {"myCards", [](Catchup& c) { c.Feeds.MyCards["k"] = {}; }, {"myCards"}},
      {"playstyle", [](Catchup& c) { c.Feeds.Playstyle["k"] = {}; }, {"playstyle"}},
      {"weekBoards",
       [](Catchup& c) { c.Feeds.WeekBoards = protocol::WeekBoards{}; },
       {"weekBoards"}},
      {"addonKeys", [](Catchup& c) { c.Feeds.AddonKeys.resize(1); }, {"addonKeys"}},
      {"duelReports",
       [](Catchup& c) {
         // DuelReports is null in a fresh Catchup, so the map has to be created before a report
         // can be put in it. A default report is enough to bring the key.
         c.DuelReports = std::make_shared<DuelReportMap>();
         (*c.DuelReports)["x"] = DuelReport{};
       },
       {"duelReports"}},
      {"reportsReceived", [](Catchup& c) { c.ReportsReceived = {"r"}; }, {"reportsReceived"}},
      {"events, present and empty",
       [](Catchup& c) { c.Feeds.Events = std::vector<protocol::CalendarEvent>{}; },
       {"events"}},
      {"races", [](Catchup& c) { c.Feeds.Races = protocol::RaceState{}; }, {"races"}},
      {"wars, all parts empty", [](Catchup& c) { c.Feeds.GuildWars = protocol::WarsState{}; }, {}},
      {"wars",
       [](Catchup& c) { c.Feeds.GuildWars = smallWars(); },
       {"declare", "guild", "warLive"}},
      {"wars that can't be encoded", [&](Catchup& c) { c.Feeds.GuildWars = nanWars(); }, {}},
      {"actions", [](Catchup& c) { c.Actions["a"] = {}; }, {"actions"}},
      {"layers", [](Catchup& c) { c.Feeds.Layers["k"] = {}; }, {"layers"}},
      {"unnamed", [](Catchup& c) { c.Unnamed = {"g"}; }, {"unnamed"}},
  };
  for (const Case& tc : cases) {
    Catchup c;
    c.T = 5;
    tc.set(c);
    std::vector<std::string> want = tc.keys;
    // The three keys that every entry has are added here, so the cases above list just what their
    // change contributes.
    for (const char* k : {"t", "records", "notices"}) want.push_back(k);
    // Byte order is also the order in which keysOf walks a table, so the joined strings can be
    // compared directly. For "links" the expected text is "links,notices,records,t".
    std::sort(want.begin(), want.end());
    std::string joined;
    for (const std::string& k : want) joined += (joined.empty() ? "" : ",") + k;
    EXPECT_EQ(keysOf(entryTable(c)), joined) << tc.name;
  }

  // A war state that fails costs only the war keys: everything else of the full entry stays.
  Catchup full = fullCatchup();
  std::string all = keysOf(entryTable(full));
  full.Feeds.GuildWars = nanWars();
  std::string without = keysOf(entryTable(full));
  // The commas on both sides make the search match whole keys, so "guild" doesn't hit "guildKos".
  // A war key can't escape the search by standing first or last, because the list begins with
  // achievementDefs and ends with weekBoards.
  for (std::string_view k : kWarKeys)
    EXPECT_EQ(without.find("," + std::string(k) + ","), std::string::npos) << k;
  EXPECT_EQ(without,
            "achievementDefs,achievements,actions,addonKeys,blizzRanks,challenges,channel,"
            "cosmetics,duelReports,events,guildKos,layers,links,medals,myCards,notices,"
            "ostrelUsers,playstyle,races,records,reportsReceived,requests,rulesets,t,unnamed,"
            "weekBoards");
  // These are 34 keys: the 26 that survive the failed war state plus the eight in kWarKeys.
  EXPECT_EQ(all,
            "achievementDefs,achievements,actions,addonKeys,blizzRanks,challenges,channel,"
            "cosmetics,declare,duelReports,events,guild,guildKos,guilds,ladders,layers,links,"
            "marks,medals,myCards,notices,ostrelUsers,owners,playstyle,races,records,"
            "reportsReceived,requests,rulesets,t,unnamed,warLive,wars,weekBoards");
}

// Covers what happens inside a section: which rows are dropped, which fields are left out when
// empty and which are written regardless. The inputs are mostly default values, so a key that
// still appears is one written even when empty.
TEST(CatchupEntry, RowRules) {
  Catchup c;
  // The match is exact: "pvp" and "normal" are taken and "PvP" is dropped without an error. If no
  // ruleset is taken, the section itself remains, as the "rulesets, none taken" case shows.
  c.Feeds.Rulesets = {{"a", "pvp"}, {"b", "PvP"}, {"c", "normal"}};
  // The section is keyed by name, so the nameless g2 has no place in it and the two Anns share one
  // row. That row ends up as g3's, which is both the later in the list and the newer by its time.
  c.Feeds.OstrelUsers = {
      {"g1", "Ann", "Horde", 1}, {"g2", "", "Horde", 2}, {"g3", "Ann", "Alliance", 3}};
  // Three cosmetics tell a missing card from a blank one. Without a card the row is an empty
  // table, and even the value "v" is not written; with a blank card the row has all the card's
  // keys, three empty stat slots and an empty "v" list.
  protocol::Cosmetic noCard;
  noCard.Values = {"v"};
  protocol::Cosmetic emptyCard;
  emptyCard.Card = protocol::CardPicks{};
  c.Feeds.Cosmetics = {{"noCard", noCard}, {"emptyCard", emptyCard}, {"nothing", {}}};
  protocol::CalendarEvent plain;
  plain.ID = 1;
  c.Feeds.Events = std::vector<protocol::CalendarEvent>{plain};
  // The third part is empty, so the channel row below has just "e" and "n"; an empty text is left
  // out here rather than written as "".
  c.Feeds.SyncChannel = protocol::SyncChannel{1, "n", ""};
  c.Feeds.Requests = {protocol::BountyRequest{}};
  c.Feeds.GuildKos = {protocol::GuildKosBook{"G", std::nullopt, {protocol::GuildKosEntry{}}}};
  c.Actions = {{"a", {"time", true, "", "", 9}}};
  protocol::RaceState races;
  races.Tonight.resize(1);
  races.Tonight[0].Points.resize(1);
  c.Feeds.Races = races;
  TablePtr e = entryTable(c);

  EXPECT_EQ(emit(e->Get("rulesets")), "{\n[\"a\"] = \"pvp\",\n[\"c\"] = \"normal\",\n}");
  EXPECT_EQ(emit(e->Get("ostrelUsers")),
            "{\n[\"Ann\"] = {\n[\"f\"] = \"Alliance\",\n[\"g\"] = \"g3\",\n[\"t\"] = 3,\n},\n}");
  EXPECT_EQ(emit(e->Get("cosmetics")),
            "{\n"
            "[\"emptyCard\"] = {\n"
            "[\"c\"] = {\n[\"b\"] = \"\",\n[\"e\"] = \"\",\n[\"g\"] = \"\",\n[\"p\"] = \"\",\n"
            "[\"s\"] = {\n[1] = \"\",\n[2] = \"\",\n[3] = \"\",\n},\n},\n"
            "[\"v\"] = {\n},\n"
            "},\n"
            "[\"noCard\"] = {\n},\n"
            "[\"nothing\"] = {\n},\n"
            "}");
  // An event with nothing but an ID keeps four keys. The end, the all-day flag and the location,
  // which fullCatchup sets, are absent when they hold nothing.
  EXPECT_EQ(emit(e->Get("events")),
            "{\n[1] = {\n[\"id\"] = 1,\n[\"kind\"] = \"\",\n[\"startsAt\"] = 0,\n"
            "[\"title\"] = \"\",\n},\n}");
  EXPECT_EQ(emit(e->Get("channel")), "{\n[\"e\"] = 1,\n[\"n\"] = \"n\",\n}");
  // A request has eight fields, as the row in fullCatchup shows, but a blank one gives six keys:
  // two of its texts are written only when they aren't empty.
  EXPECT_EQ(keysOf(e->Get("requests").TableOrNull()->Get(1).AsTable()),
            "amount,character,expires,id,t,targetName");
  // A raw pointer into a table that e holds, so e has to outlive it.
  luasv::Table* book = e->Get("guildKos").TableOrNull()->Get(1).TableOrNull();
  // There is no key for the entry's GUID, the one field of the eight set in fullCatchup that is
  // left out when empty.
  EXPECT_EQ(keysOf(book->Get("entries").TableOrNull()->Get(1).AsTable()),
            "at,by,eby,kind,name,state,t");
  EXPECT_TRUE(book->Get("settings").IsNil());
  // An action that succeeded has neither code nor detail, and both keys are then missing instead
  // of empty.
  EXPECT_EQ(keysOf(e->Get("actions").TableOrNull()->Get("a").AsTable()), "action,at,ok");
  // keysOf shows just that "ok" is there, so its value is checked separately.
  EXPECT_TRUE(e->Get("actions").TableOrNull()->Get("a").TableOrNull()->Get("ok").AsBool());
  luasv::Table* race =
      e->Get("races").TableOrNull()->Get("tonight").TableOrNull()->Get(1).TableOrNull();
  EXPECT_EQ(keysOf(race->Get("points").TableOrNull()->Get(1).AsTable()),
            "bonus,id,name,r,weight,x,y");
  EXPECT_EQ(keysOf(e->Get("races").TableOrNull()->Get("tonight").TableOrNull()->Get(1).AsTable()),
            "alliance,end,final,guilds,horde,mapID,n,points,start,state,zone");
  // A race state with no race for tomorrow still has the list, as an empty table.
  EXPECT_EQ(emit(e->Get("races").TableOrNull()->Get("tomorrow")), "{\n}");
}

// What the rows written straight from the records and the count of the file's values take from
// a record (kRowKeys, rowValues) is what its row's table holds: the same keys in the same order,
// the same texts and numbers (booleans aside); and the entry without rows is entryTable's with
// an empty list.
TEST(CatchupEntry, RowKeysAndValuesAreTheRowsTable) {
  // Works on a copy, so the edge cases can be added without touching the shared fixture: an empty
  // key with an empty text, a false boolean, a negative zero and an empty Prev.
  record::Record r = *makeRecord();
  r.Data.emplace("", std::string());
  r.Data.emplace("no", false);
  // std::to_string keeps the sign and gives "-0.000000", so a row or a count that lost it would
  // show up in the comparison.
  r.Data.emplace("neg", -0.0);
  r.Prev = "";
  TablePtr row = recordRow(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *row) keys.emplace_back(k.AsString());
  // The order is compared too: kRowKeys must list the keys as the table iterates them, because the
  // rows written straight from records follow this list.
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kRowKeys), std::end(kRowKeys)));

  // Tags each value with its type, so a number and a text that look alike stay apart: the number 3
  // becomes "n3.000000", while the text "3.000000" becomes "s3.000000".
  auto name = [](const Value& v) {
    if (v.IsNumber()) return "n" + std::to_string(v.AsNumber());
    return "s" + std::string(v.AsString());
  };
  std::vector<std::string> want, got;
  // Collects the table's side of the comparison by recursion, which is why it is a std::function
  // and not a plain lambda. Booleans match neither branch and are passed over, just as rowValues
  // passes over them.
  std::function<void(const Value&)> walk = [&](const Value& v) {
    if (const luasv::Table* t = v.TableOrNull()) {
      for (const auto& [k, x] : *t) {
        // The keys of the nested data table are counted, the row's own eight are not, since
        // rowValues doesn't report those.
        if (t != row.get()) walk(k);  // the row's own keys are kRowKeys
        walk(x);
      }
    } else if (v.IsNumber() || v.IsString()) {
      want.push_back(name(v));
    }
  };
  walk(Value(row));
  rowValues(
      r, [&](std::string_view s) { got.push_back(name(Value(s))); },
      [&](double d) { got.push_back(name(Value(d))); });
  // Sorting without removing repeats compares how often each value occurs as well as which values
  // there are. Both sides have 17 here: six data keys, four data values, five texts and two
  // numbers. The empty text alone occurs three times, as a key, as a value and as Prev.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  Catchup c = fullCatchup();
  TablePtr full = entryTable(c);
  TablePtr bare = entryWithoutRecords(c);
  EXPECT_EQ(keysOf(bare), keysOf(full));
  EXPECT_EQ(emit(bare->Get("records")), "{\n}");
  // With the rows put back, the two entries must give the same text, so the empty list is the
  // single difference between them.
  bare->Set("records", full->Get("records"));
  EXPECT_EQ(emit(Value(bare)), emit(Value(full)));
}

// Rows whose values are all empty keep the keys the addon reads without a nil check, under the
// addon's own spellings.
TEST(CatchupEntry, EmptyRowsKeepTheirKeys) {
  Catchup c;
  c.Feeds.BlizzRanks["k"] = {};
  c.Feeds.Links = {protocol::LinkPeer{}};
  c.Feeds.WeekBoards = protocol::WeekBoards{};
  c.Feeds.MyCards["m"] = {};
  protocol::Challenges ch;
  ch.Daily = protocol::ChallengeInfo{};
  ch.Weekly = {protocol::ChallengeInfo{}};
  ch.Me["x"] = {};
  c.Feeds.Challenges = ch;
  TablePtr e = entryTable(c);

  EXPECT_EQ(emit(e->Get("blizzRanks")),
            "{\n[\"k\"] = {\n[\"f\"] = \"\",\n[\"r\"] = 0,\n[\"s\"] = 0,\n[\"t\"] = 0,\n},\n}");
  EXPECT_EQ(keysOf(e->Get("links").TableOrNull()->Get(1).AsTable()), "n,r,t");
  // The board section keeps its list and both times even when nothing was filled in.
  EXPECT_EQ(keysOf(e->Get("weekBoards").AsTable()), "boards,ends,start");
  luasv::Table* card = e->Get("myCards").TableOrNull()->Get("m").TableOrNull();
  // The account's own card uses full words as keys, unlike the one-letter keys that RowRules
  // expects for the same picks under "cosmetics".
  EXPECT_EQ(keysOf(card->Get("card").AsTable()), "background,border,emblem,plate,stats");
  luasv::Table* t = e->Get("challenges").TableOrNull();
  // "season" is missing because no season was set; it is an optional part, while the other nine
  // keys are written for a blank state too.
  EXPECT_EQ(keysOf(e->Get("challenges").AsTable()),
            "allThreeBonus,daily,day,dayEnds,hot,me,t,weekEnds,weekly");
  // The daily and the weekly challenges share one C++ type but not one row format: only the weekly
  // rows carry "hot".
  EXPECT_EQ(keysOf(t->Get("daily").AsTable()), "id,name,points,target,text");
  EXPECT_EQ(keysOf(t->Get("weekly").TableOrNull()->Get(1).AsTable()),
            "hot,id,name,points,target,text");
  EXPECT_EQ(keysOf(t->Get("me").TableOrNull()->Get("x").AsTable()),
            "daily,points,recent,streak,week,weekly");
}

// Checks the number forms, the empty lists and the lifted race that come out of setWars, starting
// from an empty table so that any key found was put there by the call.
TEST(CatchupEntry, WarTree) {
  protocol::WarsState w;
  protocol::WarInfo war;
  war.ID = 1000000000000000;      // 1e15: exponent form
  war.Stake = 999999999999999;    // just below: a plain integer
  war.DrawAt = 9007199254740993;  // above 2^53: the nearest double
  // INT64_MAX is 2^63 - 1, which no double can hold; the nearest is 2^63, hence the
  // 9.223372036854776e+18 expected below.
  war.TimeDeadline = INT64_MAX;
  war.Start = -5;
  protocol::DrawEntry draw;
  draw.Influence = 1e15;
  draw.Weight = 0.1;
  draw.Drawn = true;
  war.Declarations = {draw};
  w.Wars = {war};
  w.Live["12"].Points = std::vector<protocol::WarPoint>{};  // present and empty: []
  w.Live["12"].Mult = {{"kills", 1.5}};
  protocol::DeclareOpen d;
  d.Race = {"BG", "normal", 77};
  // The two trailing zeros produce no keys: the expected "mine" table holds drawn, stake and
  // state, with drawn written although it is false.
  d.Mine = protocol::MyDeclaration{5, "open", false, 0, 0};
  w.Declare = {d};
  TablePtr e = luasv::NewTable();
  ASSERT_TRUE(setWars(e, w));

  std::string wars = emit(e->Get("wars"));
  // The search text runs to the comma and line feed, so a number with further digits can't match
  // by its beginning.
  EXPECT_NE(wars.find("[\"id\"] = 1e+15,\n"), std::string::npos) << wars;
  EXPECT_NE(wars.find("[\"stake\"] = 999999999999999,\n"), std::string::npos);
  EXPECT_NE(wars.find("[\"drawAt\"] = 9.007199254740992e+15,\n"), std::string::npos);
  EXPECT_NE(wars.find("[\"timeDeadline\"] = 9.223372036854776e+18,\n"), std::string::npos);
  EXPECT_NE(wars.find("[\"start\"] = -5,\n"), std::string::npos);
  EXPECT_NE(wars.find("[\"influence\"] = 1e+15,\n"), std::string::npos);
  EXPECT_NE(wars.find("[\"weight\"] = 0.1,\n"), std::string::npos);
  EXPECT_NE(wars.find("[\"drawn\"] = true,\n"), std::string::npos);

  // The live war's key stays the string "12"; an empty list is an empty table.
  luasv::Table* live = e->Get("warLive").TableOrNull();
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->Get(12).IsNil());
  ASSERT_TRUE(live->Get("12").IsTable());
  EXPECT_EQ(emit(live->Get("12").TableOrNull()->Get("points")), "{\n}");
  EXPECT_EQ(live->Get("12").TableOrNull()->Get("mult").TableOrNull()->Get("kills").AsNumber(), 1.5);

  // The declaration's race moves into its row.
  EXPECT_EQ(emit(e->Get("declare")),
            "{\n[1] = {\n"
            "[\"battlegroup\"] = \"BG\",\n"
            "[\"checks\"] = {\n[\"community\"] = false,\n[\"members\"] = false,\n"
            "[\"officer\"] = false,\n[\"share\"] = false,\n[\"treasury\"] = false,\n"
            "[\"zoneOpen\"] = false,\n},\n"
            "[\"closesAt\"] = 0,\n[\"guild\"] = 0,\n[\"influence\"] = 0,\n[\"maxStake\"] = 0,\n"
            "[\"minStake\"] = 0,\n"
            "[\"mine\"] = {\n[\"drawn\"] = false,\n[\"stake\"] = 5,\n[\"state\"] = \"open\",\n},\n"
            "[\"raceStart\"] = 77,\n[\"ruleset\"] = \"normal\",\n"
            "[\"share\"] = 0,\n[\"sideInfluence\"] = 0,\n[\"zone\"] = \"\",\n"
            "},\n}");
  // Parts of the war state that hold nothing set no key at all, in contrast to an empty list
  // inside a war, which stays as an empty table.
  for (std::string_view k : {"guild", "guilds", "marks", "owners", "ladders"})
    EXPECT_TRUE(e->Get(k).IsNil()) << k;
}

TEST(CatchupEntry, WarConversion) {
  // Numbers as read: a 20-digit integer, one beyond 64 bits, a fraction and an exponent.
  TablePtr e = luasv::NewTable();
  ASSERT_TRUE(setWarsFromJSON(
      e, R"({"wars":[18446744073709551615,123456789012345678901234567890,-0.5,2E3,null,true,)"
         R"("x"],"other":1,"guild":null,"declare":[1,{"race":2},{"race":{"start":3}}]})"));
  // The null is the fifth element and leaves a gap: true still lands at index 6 and "x" at 7, so
  // list positions are kept instead of closed up.
  EXPECT_EQ(emit(e->Get("wars")),
            "{\n[1] = 1.8446744073709552e+19,\n[2] = 1.2345678901234568e+29,\n[3] = -0.5,\n"
            "[4] = 2000,\n[6] = true,\n[7] = \"x\",\n}");
  // Of the keys in the JSON text, just those in kWarKeys are looked at, and a null under one of
  // them counts as absent.
  EXPECT_TRUE(e->Get("other").IsNil());
  EXPECT_TRUE(e->Get("guild").IsNil());
  // Only an object race is lifted; a race without its keys leaves just raceStart.
  EXPECT_EQ(emit(e->Get("declare")),
            "{\n[1] = 1,\n[2] = {\n[\"race\"] = 2,\n},\n[3] = {\n[\"raceStart\"] = 3,\n},\n}");

  // A number beyond the doubles is refused by the reading already: nothing is set.
  TablePtr f = luasv::NewTable();
  // The "guild" value is valid and comes before "wars" in kWarKeys, so an error found during
  // conversion could have left it in the table. The table staying empty shows that the number is
  // refused before any key is set.
  auto err = setWarsFromJSON(f, R"({"guild":{"a":1},"wars":[1e999]})");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("1e999"), std::string::npos) << err.error().Text();
  EXPECT_EQ(f->Len(), 0u);

  EXPECT_FALSE(setWarsFromJSON(luasv::NewTable(), "{\"wars\":[1,"));  // not JSON
  TablePtr g = luasv::NewTable();
  EXPECT_TRUE(setWarsFromJSON(g, "[1]"));  // not an object: nothing to set
  EXPECT_EQ(g->Len(), 0u);
}

TEST(CatchupEntry, DuelReportsAreShared) {
  auto reports = std::make_shared<DuelReportMap>();
  Catchup c;
  c.DuelReports = reports;
  // The catch-up already points at the map, but an empty map gives no section.
  EXPECT_TRUE(entryTable(c)->Get("duelReports").IsNil());
  DuelReport r;
  r.Start = 10;
  r.NoLog = true;
  (*reports)["Bob R:duel:10"] = r;  // the account adds a report after the catch-up was made
  // The entry is built anew from the same catch-up, which nobody changed; the report is seen
  // because DuelReports points at the map itself.
  TablePtr e = entryTable(c);
  ASSERT_TRUE(e->Get("duelReports").IsTable());
  EXPECT_TRUE(e->Get("duelReports").TableOrNull()->Get("Bob R:duel:10").IsTable());
}

TEST(CatchupFile, WriteCatchupFiltersMarks) {
  testsupport::TempDir tmp;
  Catchup c;
  c.T = 7;
  // Two of the three marks are filtered out, the five-letter one and the one with a hyphen. This
  // is not an error: the write succeeds with the remaining account.
  WriteResult w = WriteCatchup(tmp.Path(), {{"Mark0001", c}, {"short", c}, {"Mark-0002", c}});
  ASSERT_FALSE(w.Err()) << w.Err()->Text();
  EXPECT_TRUE(w.Value().changed);
  std::string file = Folder(tmp.Path()) + "/Catchup.lua";
  EXPECT_EQ(testsupport::ReadFile(file),
            "OstrelAppCatchup = {\n[\"Mark0001\"] = {\n[\"notices\"] = {\n},\n"
            "[\"records\"] = {\n},\n[\"t\"] = 7,\n},\n}\n");
  // The same content a second time reports no change, and the dropped accounts above leave no
  // trace in that comparison.
  EXPECT_FALSE(WriteCatchup(tmp.Path(), {{"Mark0001", c}}).Value().changed);
  // Writing no accounts replaces the file with an empty table; it neither keeps the old entries
  // nor removes the file.
  EXPECT_TRUE(WriteCatchup(tmp.Path(), {}).Value().changed);
  EXPECT_EQ(testsupport::ReadFile(file), "OstrelAppCatchup = {\n}\n");
  // A number the writer refuses leaves the file as it was.
  c.Feeds.Notices = {protocol::Notice{}};
  // Unlike a NaN in the war state, which costs just the war keys, a bad number in a notice stays
  // in the entry and makes the whole write fail.
  c.Feeds.Notices[0].Amount = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(WriteCatchup(tmp.Path(), {{"Mark0001", c}}).Err());
  EXPECT_EQ(testsupport::ReadFile(file), "OstrelAppCatchup = {\n}\n");
}

// Server texts with quotes, backslashes, line feeds, "]]" and control bytes come back from
// lua5.1 byte for byte, in every part of the entry (the war tree included).
TEST(CatchupFile, LoadsInLua) {
  OSTREL_REQUIRE_LUA51();
  // The s suffix is needed for the NUL byte in the middle: it takes the length from the literal,
  // while a plain C string would end at \x00 and lose the text after it.
  const std::string odd =
      "q\"uo'te \\ back\\\\ \nline ]] ]=] [[ \r\t\x01\x1f\x7f\x00 end \xc3\xa9"s;
  Catchup c = fullCatchup();
  // The record is copied into a new object before it is changed, and the catch-up is then pointed
  // at the copy.
  auto rec = std::make_shared<record::Record>(*c.Records[0]);
  rec->Data["note"] = odd;
  rec->Kind = odd;
  c.Records = {rec};
  c.Feeds.Notices[0].TargetName = odd;
  // 0.1 has no exact binary form, so it also tests that the digits written lead back to the same
  // double.
  c.Feeds.Notices[0].Amount = 0.1;
  // The odd text is the key here and the value is one of the accepted rulesets, as the row would
  // otherwise be dropped and the key never written.
  c.Feeds.Rulesets[odd] = "pvp";
  c.Feeds.Layers[odd] = {odd, 1, 2};
  // War texts take a longer way than the others, through the JSON encoding and back before they
  // become Lua, so they have two kinds of escaping to survive.
  c.Feeds.GuildWars->Characters["Player-1-0A"].Name = odd;
  c.Feeds.GuildWars->Live[odd] = c.Feeds.GuildWars->Live["12"];
  c.Feeds.GuildWars->Wars[0].Allies.push_back(odd);
  c.Actions["act1"].Detail = odd;
  (*c.DuelReports)["Bob Realm:duel:1699999000"].Why = odd;

  testsupport::TempDir tmp;
  // The second account is a default Catchup, so the file also holds an entry with a zero time and
  // two empty lists beside the full one.
  WriteResult w = WriteCatchup(tmp.Path(), {{"Mark0001", c}, {"Mark0002", Catchup{}}});
  ASSERT_FALSE(w.Err()) << w.Err()->Text();
  TablePtr all = luasv::NewTable();
  all->Set("Mark0001", entryTable(c));
  all->Set("Mark0002", entryTable(Catchup{}));
  // The expected side is built from the tables in memory and doesn't pass through the file.
  std::string want = testkit::luaDump(all);
  // Guards the comparison below: two dumps that were both empty or cut short would otherwise count
  // as equal.
  ASSERT_GT(want.size(), 5000u);
  EXPECT_EQ(testkit::luaFileDump(Folder(tmp.Path()) + "/Catchup.lua", "OstrelAppCatchup"), want);
  // The odd text reached the war tree unchanged.
  EXPECT_EQ(entryTable(c)
                ->Get("guild")
                .TableOrNull()
                ->Get("Player-1-0A")
                .TableOrNull()
                ->Get("name")
                .AsString(),
            odd);
}

}  // namespace
}  // namespace ostrel::linkaddon
