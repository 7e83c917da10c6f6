// What gen-gamedir writes, read back by the program's own readers (the game-folder finder, the
// saved-file reader, the record reader) and by the real lua5.1.
#include "tools/gen-gamedir/gamedir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/combatlog/lines.h"
#include "internal/luasv/luasv.h"
#include "internal/platform/gamedirs.h"
#include "internal/record/record.h"
#include "internal/talents/talents.h"
#include "internal/testsupport/testsupport.h"
#include "internal/wowpath/wowpath.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::gengamedir {
namespace {

// The log's lines, each with the instant its stamp names (Unix milliseconds).
std::vector<std::pair<int64_t, std::string>> timedLines(std::string_view log) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string_view::npos) nl = log.size();
    std::string_view line = log.substr(at, nl - at);
    auto cut = combatlog::cutLine(line);
    auto t = cut ? combatlog::parseTime(cut->stamp) : std::nullopt;
    EXPECT_TRUE(t) << line;
    out.emplace_back(t ? base::UnixMillis(*t) : 0, std::string(line));
    at = nl + 1;
  }
  return out;
}

TEST(GenGameDir, AWineFolderTheProgramFinds) {
  testsupport::TempDir tmp;
  Options opt;
  opt.out = tmp.Join("prefix");
  opt.accounts = 2;
  opt.records = 50;
  opt.duels = 4;
  auto w = Write(opt);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->gameDir, opt.out + "/drive_c/Program Files (x86)/World of Warcraft/_razariz_");

  // Found through the Wine prefix's drive C, as the usual places are searched.
  EXPECT_EQ(wowpath::FindGameDir(wowpath::DefaultGameDirs(), {opt.out}),
            opt.out + "/dosdevices/c:/Program Files (x86)/World of Warcraft/_razariz_");
  EXPECT_EQ(wowpath::Resolve(w->gameDir), w->gameDir);

  auto accounts = wowpath::Accounts(w->gameDir, "OstrelHollowmere.lua");
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].Name, "ACCOUNT1");
  EXPECT_EQ((*accounts)[1].Name, "ACCOUNT2");

  std::set<std::string> ids;
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto chars = wowpath::Characters(w->gameDir, (*accounts)[i].Name);
    ASSERT_TRUE(chars);
    EXPECT_EQ(chars->size(), 8u);
    EXPECT_EQ(*chars, [&] {
      auto v = w->accounts[i].characters;
      std::sort(v.begin(), v.end());
      return v;
    }());

    std::string text = testsupport::ReadFile((*accounts)[i].SavedFile);
    auto g = luasv::Parse(text);
    ASSERT_TRUE(g) << g.error().Text();
    const luasv::Value& db = g->at("OstrelDB");
    auto recs = record::FromOstrelDB(db);
    ASSERT_TRUE(recs) << recs.error().Text();
    EXPECT_EQ(recs->size(), 50u);
    for (const auto& r : *recs) {
      EXPECT_FALSE(r->Tampered) << r->ID;
      EXPECT_FALSE(r->BrokenChain) << r->ID;
      ids.insert(r->ID);
    }
    // The duels, checked by the real Lua: four entries whose IDs name an own character.
    if (!testsupport::Lua51().empty()) {
      auto run = testsupport::RunLua51Chunk(
          "dofile(arg[1]); local n = 0\n"
          "for _, d in pairs(OstrelDB.duels) do\n"
          "  n = n + 1\n"
          "  assert(d.id == d.me.name .. ':duel:' .. d.startAt, d.id)\n"
          "  assert(d.endAt > d.startAt and d.length > 0 and d.length <= 3600)\n"
          "  assert(d.me.guid:sub(1, 7) == 'Player-' and #d.them.talents == 3)\n"
          "end\n"
          "print(n, OstrelDB.accountMark)",
          {(*accounts)[i].SavedFile});
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(run.output, "4\tGenMark000" + std::to_string(i + 1) + "\n");
    }
  }
  // The two accounts' records never share an ID.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(GenGameDir, DuelsLeaveTheRecordsAsTheyWere) {
  gensv::Options a;
  a.records = 30;
  gensv::Options b = a;
  b.duels = 5;
  std::string without = gensv::Generate(a);
  std::string with = gensv::Generate(b);
  auto ra = record::FromOstrelDB(luasv::Parse(without)->at("OstrelDB"));
  auto rb = record::FromOstrelDB(luasv::Parse(with)->at("OstrelDB"));
  ASSERT_TRUE(ra && rb);
  ASSERT_EQ(ra->size(), rb->size());
  for (size_t i = 0; i < ra->size(); i++) EXPECT_EQ((*ra)[i]->ID, (*rb)[i]->ID);
  // Both styles carry the duels.
  b.style = gensv::Style::Emit;
  auto emitted = luasv::Parse(gensv::Generate(b));
  ASSERT_TRUE(emitted);
  EXPECT_NE(gensv::Generate(b).find(":duel:"), std::string::npos);
}

TEST(GenGameDir, RefusesBadOptions) {
  EXPECT_FALSE(Write(Options{}));
  Options o;
  o.out = "/nonexistent-root-folder/\0x";
  o.accounts = -1;
  EXPECT_FALSE(Write(o));
}

// --combatlog: a log whose logging character is the first account's first character, and a
// record of that character in its saved file that names the same GUID.
TEST(GenGameDir, ACombatLogOfAnOwnCharacter) {
  testsupport::TempDir tmp;
  Options opt;
  opt.out = tmp.Join("prefix");
  opt.records = 10;
  opt.combatlog = 200000;
  auto w = Write(opt);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_FALSE(w->combatLog.empty());
  auto log = base::ReadFile(w->combatLog, 1 << 20);
  ASSERT_TRUE(log);
  EXPECT_GE(log->size(), 200000u);
  const std::string& full = w->accounts[0].characters[0];  // "Name Realm"
  std::string logged = full;
  for (char& c : logged)
    if (c == ' ') c = '-';
  EXPECT_NE(log->find("Player-4701-0C0FFEE1,\"" + logged + "\",0x511"), std::string::npos);
  auto saved = base::ReadFile(w->accounts[0].savedFile, 64 << 20);
  ASSERT_TRUE(saved);
  auto g = luasv::Parse(*saved);
  ASSERT_TRUE(g) << g.error().Text();
  auto recs = record::FromOstrelDB(g->at("OstrelDB"));
  ASSERT_TRUE(recs);
  int found = 0;
  for (const auto& r : *recs)
    if (r->ID == full + ":1") {
      ++found;
      EXPECT_EQ(r->Hash, record::AddonHash(*r));
      EXPECT_EQ(std::get<std::string>(r->Data.at("killer")), "Player-4701-0C0FFEE1");
      EXPECT_EQ(std::get<std::string>(r->Data.at("killerName")), full);
    }
  EXPECT_EQ(found, 1);
}

// --duels-with-log: duels of the first account's first character in its saved file, each own
// GUID and opponent GUID in the duel log's lines, which run in time order and end after the
// last duel.
TEST(GenGameDir, DuelsWithTheirCombatLog) {
  testsupport::TempDir tmp;
  Options opt;
  opt.out = tmp.Join("prefix");
  opt.records = 5;
  opt.duels = 2;
  opt.duelsWithLog = 3;
  opt.now = testsupport::At(1797368400);
  auto w = Write(opt);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_EQ(w->duelIDs.size(), 3u);
  auto log = base::ReadFile(w->duelLog, 1 << 24);
  ASSERT_TRUE(log);
  auto saved = base::ReadFile(w->accounts[0].savedFile, 64 << 20);
  ASSERT_TRUE(saved);
  auto g = luasv::Parse(*saved);
  ASSERT_TRUE(g) << g.error().Text();
  const luasv::Table* duels = g->at("OstrelDB").TableOrNull()->Get("duels").TableOrNull();
  ASSERT_TRUE(duels);
  EXPECT_EQ(duels->Len(), 5u);  // the two of --duels first
  int64_t lastEnd = 0;
  for (size_t i = 0; i < 3; ++i) {
    const luasv::Table* d = duels->Get(int64_t(3 + i)).TableOrNull();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Get("id").AsString(), w->duelIDs[i]);
    EXPECT_TRUE(d->Get("id").AsString().starts_with(w->accounts[0].characters[0] + ":duel:"));
    int64_t start = int64_t(d->Get("startAt").AsNumber());
    int64_t end = int64_t(d->Get("endAt").AsNumber());
    EXPECT_GT(start, lastEnd);
    EXPECT_GE(end, start);
    EXPECT_LE(end, 1797368400);
    lastEnd = end;
    for (const char* side : {"me", "them"}) {
      const luasv::Table* s = d->Get(side).TableOrNull();
      std::string guid(s->Get("guid").AsString());
      EXPECT_NE(log->find("," + guid + ","), std::string::npos) << guid;
      // A build of the side's class: the loadout decodes to the specialization and points it names.
      auto l = talents::Decode(s->Get("loadout").AsString());
      ASSERT_TRUE(l) << side << ": " << l.error().Text();
      EXPECT_EQ((*l)->Class, s->Get("class").AsString());
      EXPECT_EQ((*l)->SpecID, int(s->Get("specId").AsNumber()));
      const luasv::Table* points = s->Get("talents").TableOrNull();
      ASSERT_TRUE(points);
      ASSERT_EQ(points->Len(), 3u);
      for (int tree = 0; tree < 3; ++tree)
        EXPECT_EQ((*l)->Points[tree], int(points->Get(int64_t(tree + 1)).AsNumber())) << tree;
      EXPECT_EQ((*l)->Points[0] + (*l)->Points[1] + (*l)->Points[2], 51);  // a level-60 build
      EXPECT_FALSE(talents::Key(**l, 8).empty());
    }
  }
  // Lines in time order, the last one after the last duel's end; every stamp at the default
  // zone offset, UTC-4, on 12/15/2026 (the duels end before 21:00 UTC, 17:00 there).
  std::vector<std::pair<int64_t, std::string>> lines = timedLines(*log);
  ASSERT_FALSE(lines.empty());
  int64_t prev = 0;
  for (const auto& [ms, line] : lines) {
    EXPECT_TRUE(line.starts_with("12/15/2026 ")) << line;
    EXPECT_TRUE(line.substr(0, line.find("  ")).ends_with("-4")) << line;
    EXPECT_GE(ms, prev) << line;
    prev = ms;
  }
  EXPECT_GT(prev, lastEnd * 1000);
}

// --utc-offset: both combat logs name the same instants with the same lines at every zone
// offset; only the stamps differ, written as the game writes them at that offset.
TEST(GenGameDir, CombatLogsAtAnyZoneOffset) {
  struct Logs {
    std::vector<std::pair<int64_t, std::string>> big, duels;
  };
  // Each log's lines as (instant, what follows the stamp), checking the stamps' offset text.
  auto write = [](int offset, std::string_view text) {
    testsupport::TempDir tmp;
    Options opt;
    opt.out = tmp.Join("prefix");
    opt.records = 5;
    opt.combatlog = 60000;
    opt.duelsWithLog = 2;
    opt.now = testsupport::At(1797368400);
    opt.utcOffsetMinutes = offset;
    auto w = Write(opt);
    EXPECT_TRUE(w) << w.error().Text();
    Logs out;
    if (!w) return out;
    for (auto [path, into] : {std::pair{w->combatLog, &out.big}, {w->duelLog, &out.duels}}) {
      for (auto& [ms, line] : timedLines(testsupport::ReadFile(path))) {
        std::string_view stamp = std::string_view(line).substr(0, line.find("  "));
        // Three digits of milliseconds, then the offset.
        EXPECT_EQ(stamp.substr(stamp.find('.') + 4), text) << line;
        into->emplace_back(ms, line.substr(stamp.size()));
      }
    }
    return out;
  };
  const Logs want = write(-240, "-4");
  ASSERT_GT(want.big.size(), 100u);
  ASSERT_GT(want.duels.size(), 100u);
  for (auto [offset, text] : std::initializer_list<std::pair<int, std::string_view>>{
           {120, "2"}, {0, "0"}, {-600, "-10"}, {330, "5:30"}}) {
    SCOPED_TRACE(text);
    Logs got = write(offset, text);
    EXPECT_EQ(got.big, want.big);
    EXPECT_EQ(got.duels, want.duels);
  }
}

// --cards: picks, reports and a poster shot in the first account's saved file, the shot's
// screenshot named and dated as the game would.
TEST(GenGameDir, CardsReportsAndAPosterShot) {
  testsupport::TempDir tmp;
  Options opt;
  opt.out = tmp.Join("prefix");
  opt.records = 5;
  opt.cards = true;
  opt.now = base::FromUnixSeconds(1797328800);  // 2026-12-15 10:00:00 UTC
  auto w = Write(opt);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->screenshot, w->gameDir + "/Screenshots/WoWScrnShot_121526_095900.png");
  std::string png = testsupport::ReadFile(w->screenshot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  struct stat st{};
  ASSERT_EQ(::stat(w->screenshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1797328800 - 59);

  auto g = luasv::Parse(testsupport::ReadFile(w->accounts[0].savedFile));
  ASSERT_TRUE(g) << g.error().Text();
  const luasv::Table* db = g->at("OstrelDB").TableOrNull();
  ASSERT_TRUE(db);
  const size_t n = w->accounts[0].characters.size();
  ASSERT_GT(n, 0u);
  EXPECT_EQ(db->Get("cardPicks").TableOrNull()->Len(), n);
  EXPECT_EQ(db->Get("reports").TableOrNull()->Len(), 2 * n);
  const luasv::Table* shot = db->Get("posterShots").TableOrNull()->Get(1).TableOrNull();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->Get("who").AsString(), w->accounts[0].characters[0]);
  EXPECT_EQ(shot->Get("t").AsNumber(), 1797328800 - 60);
  // Every report is keyed by its character, ":report:" and its time.
  for (const auto& [k, v] : *db->Get("reports").TableOrNull()) {
    const luasv::Table* r = v.TableOrNull();
    ASSERT_TRUE(r);
    EXPECT_EQ(k.AsString(), std::string(r->Get("character").AsString()) +
                                ":report:" + std::to_string(int64_t(r->Get("at").AsNumber())));
  }
}

}  // namespace
}  // namespace ostrel::gengamedir
