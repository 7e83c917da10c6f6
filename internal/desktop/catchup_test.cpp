// The catch-up against the devserver: two WoW accounts bring each other's records into
// Catchup.lua (read back with lua5.1), its timing, paging, what is sent once and what again, and
// answers that must leave the previous Catchup.lua as it was.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/apiclient/http.h"
#include "internal/base/base64/base64.h"
#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/sign/sign.h"

namespace ostrel::desktop {
namespace {

using testkit::catchupOf;
using testkit::Chain;
using testkit::coreOf;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

constexpr const char* kMarkA = "MarkAlpha01";
constexpr const char* kMarkB = "MarkBravo02";

std::string SavedWith(const std::vector<record::Record>& records, const std::string& mark,
                      const std::string& faction,
                      const std::function<void(luasv::Table&)>& more = {}) {
  luasv::TablePtr db = DB(records, mark);
  if (!faction.empty()) db->Set("faction", faction);
  if (more) more(*db);
  return SavedText(db);
}

struct Fixture {
  SyncEnv env;
  std::unique_ptr<App> app;
  std::vector<AccountPtr> accs;

  Fixture() {
    env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 3), kMarkA, "Horde"));
    env.Saved("ACCB", SavedWith(Chain("Bob-Realm", 2), kMarkB, "Alliance"));
    app = env.Open();
  }
  void Pass() {
    auto r = app->SyncOnce(env.ctx);
    EXPECT_FALSE(r.Err()) << r.Err()->Text();
    auto l = app->Accounts();
    ASSERT_TRUE(l);
    accs = *l;
  }
  // Account i's working fields: read and written with the engine's lock held.
  Account::Impl& A(size_t i) { return accs.at(i)->impl(); }
  // Makes account i's catch-up due, under the engine's lock.
  void Due(size_t i) {
    detail::engineLock l(coreOf(*app).engineMu);
    A(i).catchupDue = true;
  }
  // One catch-up round as the pass runs it.
  void CatchUp() {
    detail::engineLock l(coreOf(*app).engineMu);
    catchupOf(*app).catchUp(env.ctx, accs);
  }
  int Asked() { return env.server->Requests("/v1/catchup"); }
  std::string CatchupFile() {
    return linkaddon::Folder(env.Game().Dir()) + "/" + std::string(linkaddon::kCatchupFile);
  }
  nlohmann::json LastRequest() {
    return nlohmann::json::parse(env.server->LastBody("/v1/catchup"));
  }
};

std::string Lua(const std::string& file, const std::string& body) {
  auto run = testsupport::RunLua51Chunk("dofile(arg[1])\n" + body, {file});
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TEST(CatchUp, TwoAccountsBringEachOthersRecords) {
  OSTREL_REQUIRE_LUA51();
  Fixture f;
  f.Pass();
  EXPECT_EQ(f.Asked(), 2);
  std::string out = Lua(f.CatchupFile(), R"(
    for _, m in ipairs({"MarkAlpha01", "MarkBravo02"}) do
      local e = OstrelAppCatchup[m]
      io.write(m, " ", #e.records)
      for _, r in ipairs(e.records) do io.write(" ", r.id, "/", r.kind, "/", r.data.n) end
      io.write("\n")
    end)");
  EXPECT_EQ(out,
            "MarkAlpha01 2 Bob-Realm:1/kill/1 Bob-Realm:2/kill/2\n"
            "MarkBravo02 3 Alice-Realm:1/kill/1 Alice-Realm:2/kill/2 Alice-Realm:3/kill/3\n");
  EXPECT_TRUE(f.env.sink->Has({"msg=catch-up", "account=ACCA", "records=2", "more=false"}));
}

TEST(CatchUp, TimingEvery600sAnd60sDuringARace) {
  Fixture f;
  f.Pass();
  ASSERT_EQ(f.Asked(), 2);
  f.env.clock.Advance(std::chrono::seconds(599));
  f.Pass();
  EXPECT_EQ(f.Asked(), 2);
  f.env.clock.Advance(std::chrono::seconds(1));
  f.Pass();
  EXPECT_EQ(f.Asked(), 4);

  // A race of tonight with a fresh presence of ACCA at one of its points: every 60 s for it.
  int64_t now = base::UnixSeconds(f.env.clock.Now());
  protocol::RaceInfo race;
  race.Start = now - 10;
  race.End = now + 3600;
  race.Points.push_back(protocol::RacePoint{"gate", "Gate", 0, 0, 0, 1, false, ""});
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).catchup->Feeds.Races = protocol::RaceState{"bg", "pvp", {race}, {}};
    f.A(0).readings.presence["k"] =
        protocol::PointPresence{"Player-1-A", "Al", "Horde", "gate", now / 300, 1, ""};
  }
  f.env.clock.Advance(std::chrono::seconds(59));
  f.Pass();
  EXPECT_EQ(f.Asked(), 4);
  f.env.clock.Advance(std::chrono::seconds(1));
  f.Pass();
  EXPECT_EQ(f.Asked(), 5);  // ACCA only
}

TEST(CatchUp, RefusedSideWaitsSixHours) {
  Fixture f;
  f.Pass();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(1).mark.clear();  // only ACCA asks from here on
  }
  f.env.Fault({.path = "/v1/catchup", .status = 403, .body = R"({"error":"wrong side"})"});
  f.Due(0);
  f.CatchUp();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    EXPECT_EQ(f.A(0).sideRefused, "Horde");
  }
  EXPECT_TRUE(f.env.sink->Has({"catch-up refused: this key is on the other side", "side=Horde"}));
  int asked = f.Asked();
  f.env.clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  f.Due(0);
  f.CatchUp();
  EXPECT_EQ(f.Asked(), asked);  // still refused
  f.env.clock.Advance(std::chrono::seconds(1));
  f.Due(0);
  f.CatchUp();
  EXPECT_EQ(f.Asked(), asked + 1);
  detail::engineLock l(coreOf(*f.app).engineMu);
  EXPECT_EQ(f.A(0).sideRefused, "");
}

TEST(CatchUp, NoSideKnownLogsAndSendsNothing) {
  SyncEnv env;
  env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 1), kMarkA, ""));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/catchup"), 0);
  EXPECT_TRUE(env.sink->Has({"no catch-up yet: the account's side isn't known", "account=ACCA"}));
}

TEST(CatchUp, MorePagesUntilDone) {
  OSTREL_REQUIRE_LUA51();
  SyncEnv env;
  env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 1), kMarkA, "Horde"));
  env.Saved("ACCB", SavedWith(Chain("Bob-Realm", 2500), kMarkB, "Alliance"));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  // ACCA: pages of 1000, 1000 and 500; ACCB: one page.
  EXPECT_EQ(env.server->Requests("/v1/catchup"), 4);
  std::string file =
      linkaddon::Folder(env.Game().Dir()) + "/" + std::string(linkaddon::kCatchupFile);
  EXPECT_EQ(Lua(file, R"(local r = OstrelAppCatchup["MarkAlpha01"].records
    print(#r, r[1].id, r[1000].id, r[1001].id, r[2500].id))"),
            "2500\tBob-Realm:1\tBob-Realm:1000\tBob-Realm:1001\tBob-Realm:2500\n");
  EXPECT_TRUE(env.sink->Has({"msg=catch-up", "account=ACCA", "records=2500", "more=false"}));
}

TEST(CatchUp, PagingStopsAtTheBoundOfOnePass) {
  OSTREL_REQUIRE_LUA51();
  devserver::Options opt;
  opt.catchup_page = 1;  // one record a page: the bound comes before the records run out
  SyncEnv env(opt);
  env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 1), kMarkA, "Horde"));
  env.Saved("ACCB", SavedWith(Chain("Bob-Realm", detail::kCatchupPages + 5), kMarkB, "Alliance"));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  // ACCA: exactly the bound's pages; ACCB: one.
  EXPECT_EQ(env.server->Requests("/v1/catchup"), detail::kCatchupPages + 1);
  EXPECT_TRUE(env.sink->Has({"msg=catch-up", "account=ACCA", "records=200", "more=true"}))
      << env.sink->Text();
  std::string file =
      linkaddon::Folder(env.Game().Dir()) + "/" + std::string(linkaddon::kCatchupFile);
  EXPECT_EQ(Lua(file, R"(local r = OstrelAppCatchup["MarkAlpha01"].records
    print(#r, r[1].id, r[#r].id))"),
            "200\tBob-Realm:1\tBob-Realm:200\n");
  // "More" makes nothing due at once: the next catch-up comes at its usual time.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/catchup"), detail::kCatchupPages + 1);
}

// n records of one origin as the catch-up brings them, with `distinct` data values of their own
// each besides the five of a kill record (whose values repeat in part).
std::vector<record::RecordPtr> Brought(const std::string& origin, int64_t n, int distinct = 0) {
  std::vector<record::RecordPtr> out;
  out.reserve(static_cast<size_t>(n));
  std::string prev = "00000000";
  for (int64_t s = 1; s <= n; ++s) {
    auto r = std::make_shared<record::Record>();
    r->Kind = "kill";
    r->Origin = origin;
    r->Seq = s;
    r->ID = origin + ":" + std::to_string(s);
    r->Prev = prev;
    r->T = 1765765465 + s * 7;
    r->Hash = fmt::format("{:08x}", static_cast<uint32_t>(s * 2654435761u));
    r->Data = {{"victimName", "Victim" + std::to_string(s % 977)},
               {"victimGuid", "Player-1084-" + std::to_string(10000000 + s % 5003)},
               {"zone", std::string("Hillsbrad Foothills")},
               {"level", double(50 + s % 11)},
               {"x", double(s % 1000) / 1000.0}};
    for (int i = 0; i < distinct; ++i)
      r->Data.emplace("note" + std::to_string(i), r->ID + "/" + std::to_string(i));
    prev = r->Hash;
    out.push_back(std::move(r));
  }
  return out;
}

// The number of constants luac5.1 lists for the file's main function; -1 when luac5.1 is missing
// or fails.
int LuacConstants(const std::string& file) {
  std::string cmd = "luac5.1 -p -l -l '" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  char line[512];
  while (fgets(line, sizeof line, p))
    if (n < 0 && std::sscanf(line, "constants (%d)", &n) == 1) break;
  while (fgets(line, sizeof line, p)) {
  }
  return pclose(p) == 0 ? n : -1;
}

TEST(CatchUp, FairSharesOfTheBudget) {
  struct Case {
    std::vector<size_t> counts;
    size_t budget;
    std::vector<size_t> want;
  } cases[] = {
      {{}, 10, {}},
      {{5, 30}, 20, {5, 15}},
      {{30, 5}, 20, {15, 5}},
      {{10, 10}, 20, {10, 10}},
      {{3, 4}, 20, {3, 4}},
      {{100, 100, 100}, 10, {3, 3, 4}},  // what an even split leaves goes to the last
      {{7, 100, 2}, 12, {5, 5, 2}},
      {{0, 50}, 10, {0, 10}},
      {{50, 50}, 0, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::fairShares(c.counts, c.budget), c.want) << ::testing::PrintToString(c.counts);
}

// More records than one file carries (70,000 and 12,000 for the two accounts, as many as made
// the file fail to load before): the file loads and holds the fair shares, the first records of
// each list.
TEST(CatchUp, MoreRecordsThanTheFileCarriesLoadWithFairShares) {
  OSTREL_REQUIRE_LUA51();
  Fixture f;
  f.Pass();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).catchup->Records = Brought("Bob-Realm", 70'000);
    f.A(1).catchup->Records = Brought("Alice-Realm", 12'000);
    catchupOf(*f.app).writeCatchups(f.accs);
  }
  EXPECT_TRUE(f.env.sink->Has({"level=WARN", "catch-up records left out of Catchup.lua",
                               "records=82000", "written=40000", "accounts=2"}))
      << f.env.sink->Text();
  EXPECT_EQ(Lua(f.CatchupFile(), R"(
    for _, m in ipairs({"MarkAlpha01", "MarkBravo02"}) do
      local r = OstrelAppCatchup[m].records
      io.write(m, " ", #r, " ", r[1].id, " ", r[#r].id, " ", r[#r].data.victimName, "\n")
    end)"),
            "MarkAlpha01 28000 Bob-Realm:1 Bob-Realm:28000 Victim644\n"
            "MarkBravo02 12000 Alice-Realm:1 Alice-Realm:12000 Victim276\n");
  // What the catch-up brought stays in memory: the shares are cut for the file only.
  detail::engineLock l(coreOf(*f.app).engineMu);
  EXPECT_EQ(f.A(0).catchup->Records.size(), 70'000u);
}

// Records held back stay held back on every rewrite until the game takes the first ones in: the
// Warn comes once for each change of the counts, and again after a write that left nothing out.
TEST(CatchUp, LeftOutRecordsAreToldOncePerChangeOfTheCounts) {
  Fixture f;
  f.Pass();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    catchupOf(*f.app).mem.records = 100;
  }
  const std::string warn = "catch-up records left out of Catchup.lua";
  auto write = [&](int64_t a, int64_t b) {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).catchup->Records = Brought("Bob-Realm", a);
    f.A(1).catchup->Records = Brought("Alice-Realm", b);
    catchupOf(*f.app).writeCatchups(f.accs);
  };
  auto told = [&] {
    const std::string text = f.env.sink->Text();
    int n = 0;
    for (size_t at = text.find(warn); at != std::string::npos; at = text.find(warn, at + 1)) ++n;
    return n;
  };
  struct Step {
    int64_t a, b;
    int told;  // Warns so far
  } steps[] = {
      {150, 20, 1},                // 170 records, 100 written
      {150, 20, 1},                // the same again: no word
      {150, 20, 1}, {160, 20, 2},  // more brought: the counts changed
      {60, 20, 2},                 // everything fits
      {160, 20, 3},                // held back again, with the counts of before
  };
  for (const Step& st : steps) {
    write(st.a, st.b);
    EXPECT_EQ(told(), st.told) << st.a << " " << st.b << "\n" << f.env.sink->Text();
  }
  EXPECT_TRUE(f.env.sink->Has({"level=WARN", warn, "records=180", "written=100", "accounts=2"}));
}

// Records with many values of their own: the budget of records alone would give the file far
// more constants than Lua 5.1 compiles into one chunk, so the records are cut further, one of
// each account at a time; luac5.1 counts no more constants than the writer's bound.
TEST(CatchUp, RecordsWithManyDistinctValuesAreCutToWhatLoads) {
  OSTREL_REQUIRE_LUA51();
  Fixture f;
  f.Pass();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).catchup->Records = Brought("Bob-Realm", 30'000, 10);
    f.A(1).catchup->Records = Brought("Alice-Realm", 5'000, 10);
    catchupOf(*f.app).writeCatchups(f.accs);
  }
  std::string out = Lua(f.CatchupFile(), R"(
    local a, b = OstrelAppCatchup.MarkAlpha01.records, OstrelAppCatchup.MarkBravo02.records
    io.write(#a, " ", #b, " ", a[#a].data.note9))");
  int kept = 0, kb = 0;
  char last[64] = {};
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %63s", &kept, &kb, last), 3) << out;
  EXPECT_EQ(kb, 5'000);  // the smaller list whole
  EXPECT_GT(kept, 5'000);
  EXPECT_LT(kept, 30'000);
  EXPECT_EQ(std::string(last), "Bob-Realm:" + std::to_string(kept) + "/9");
  EXPECT_TRUE(f.env.sink->Has({"catch-up records left out of Catchup.lua", "records=35000",
                               "written=" + std::to_string(kept + kb)}));
  int luac = LuacConstants(f.CatchupFile());
  if (luac >= 0) {
    EXPECT_LE(static_cast<size_t>(luac), detail::kCatchupConstants);
    // Nearly full: one more record would have crossed the bound (each brings 14 or more).
    EXPECT_GT(static_cast<size_t>(luac), detail::kCatchupConstants - 20);
  }
}

// The exact count against luac5.1 on a small file: the count is an upper bound that is off by
// no more than nil, true and false.
TEST(CatchUp, ConstantCountMatchesLuac) {
  Fixture f;
  f.Pass();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).catchup->Records = Brought("Bob-Realm", 300, 2);
    f.A(0).catchup->Unnamed = {"Player-1-U", "Player-1-V"};
    f.A(1).catchup->Records = Brought("Alice-Realm", 120);
  }
  // The two accounts' entries by mark, made under the engine's lock.
  auto tables = [&] {
    detail::engineLock l(coreOf(*f.app).engineMu);
    std::map<std::string, luasv::TablePtr> out;
    for (int i = 0; i < 2; ++i) out.emplace(f.A(i).mark, linkaddon::entryTable(*f.A(i).catchup));
    return out;
  };
  std::map<std::string, luasv::TablePtr> entries = tables();
  detail::catchupFit fit = detail::fitConstants(entries, detail::kCatchupConstants);
  ASSERT_TRUE(fit.fits);
  EXPECT_EQ(fit.kept, (std::map<std::string, size_t>{{kMarkA, 300}, {kMarkB, 120}}));
  ASSERT_FALSE(linkaddon::WriteCatchupEntries(f.env.Game().Dir(), entries).Err());
  int luac = LuacConstants(f.CatchupFile());
  if (luac < 0) GTEST_SKIP() << "luac5.1 is not installed";
  EXPECT_GE(fit.constants, static_cast<size_t>(luac));
  EXPECT_LE(fit.constants, static_cast<size_t>(luac) + 3);

  // A bound below the count: the records are cut one of each account at a time, so the two
  // lists keep as many (the smaller whole once it runs out), and the count stays within it.
  struct Case {
    size_t limit;
  } cases[] = {{fit.constants - 1}, {fit.constants / 2}, {fit.constants / 4}};
  for (const Case& c : cases) {
    std::map<std::string, luasv::TablePtr> again = tables();
    detail::catchupFit cut = detail::fitConstants(again, c.limit);
    ASSERT_TRUE(cut.fits);
    EXPECT_LE(cut.constants, c.limit);
    size_t a = cut.kept[kMarkA], b = cut.kept[kMarkB];
    EXPECT_TRUE(b == 120 ? a > 120 : (a == b || a == b + 1)) << a << " " << b;
    EXPECT_EQ(again[kMarkA]->Get("records").TableOrNull()->Len(), a);
    EXPECT_EQ(again[kMarkB]->Get("records").TableOrNull()->Len(), b);
  }
}

// Other sections that hold more distinct values than the game loads, even without records:
// nothing is written and the previous file stays.
TEST(CatchUp, TooManyValuesWithoutRecordsKeepsThePreviousFile) {
  Fixture f;
  f.Pass();
  auto before = base::ReadFile(f.CatchupFile(), 1 << 20);
  ASSERT_TRUE(before);
  std::vector<std::string> many;
  for (size_t i = 0; i <= detail::kCatchupConstants; ++i)
    many.push_back("Player-1-" + std::to_string(i));
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).catchup->Unnamed = std::move(many);
    catchupOf(*f.app).writeCatchups(f.accs);
  }
  EXPECT_TRUE(f.env.sink->Has({"level=WARN", "Catchup.lua not written", "limit=250000"}))
      << f.env.sink->Text();
  auto after = base::ReadFile(f.CatchupFile(), 1 << 20);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

// The paging stops once the account has what its share of the file holds: ACCA's catch-up
// brings ACCB's 1,000 records in pages of 50, with a budget of 300 records for the file.
TEST(CatchUp, PagingStopsAtTheAccountsShare) {
  OSTREL_REQUIRE_LUA51();
  devserver::Options opt;
  opt.catchup_page = 50;
  SyncEnv env(opt);
  env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 100), kMarkA, "Horde"));
  env.Saved("ACCB", SavedWith(Chain("Bob-Realm", 1000), kMarkB, "Alliance"));
  auto app = env.Open();
  {
    detail::engineLock l(coreOf(*app).engineMu);
    catchupOf(*app).mem.records = 300;
  }
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  // ACCA first, with no other catch-up yet: the whole 300 (6 pages). ACCB: Alice's 100 (2 pages)
  // are within its share of 150.
  EXPECT_EQ(env.server->Requests("/v1/catchup"), 8);
  EXPECT_TRUE(env.sink->Has({"msg=catch-up", "account=ACCA", "records=300", "more=true"}))
      << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"msg=catch-up", "account=ACCB", "records=100", "more=false"}));
  EXPECT_TRUE(
      env.sink->Has({"catch-up records left out of Catchup.lua", "records=400", "written=300"}));
  std::string file =
      linkaddon::Folder(env.Game().Dir()) + "/" + std::string(linkaddon::kCatchupFile);
  const char* read = R"(
    for _, m in ipairs({"MarkAlpha01", "MarkBravo02"}) do
      local r = OstrelAppCatchup[m].records
      io.write(m, " ", #r, " ", r[1].id, " ", r[#r].id, "\n")
    end)";
  EXPECT_EQ(Lua(file, read),
            "MarkAlpha01 200 Bob-Realm:1 Bob-Realm:200\n"
            "MarkBravo02 100 Alice-Realm:1 Alice-Realm:100\n");

  // The next catch-up knows ACCB's 100: ACCA asks for its 200 only (4 pages), ACCB again 2.
  env.clock.Advance(std::chrono::seconds(600));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/catchup"), 14);
  EXPECT_TRUE(env.sink->Has({"msg=catch-up", "account=ACCA", "records=200", "more=true"}));
  EXPECT_EQ(Lua(file, read),
            "MarkAlpha01 200 Bob-Realm:1 Bob-Realm:200\n"
            "MarkBravo02 100 Alice-Realm:1 Alice-Realm:100\n");
}

TEST(CatchUp, NoticesRequestsAndAddonKeysReachCatchupLua) {
  OSTREL_REQUIRE_LUA51();
  SyncEnv env;
  int64_t now = base::UnixSeconds(env.clock.Now());
  ASSERT_TRUE(env.server->SetFeeds(fmt::format(
      R"({{"notices":[{{"b":"B1","g":"Player-1-T","n":"Tom","a":12.5,"p":"Ann","t":5}}],
          "requests":[{{"id":"R1","character":"Al","targetName":"Tom","amount":3,"t":1,"expires":{0}}},
                      {{"id":"R2","character":"Al","target":"Player-1-K","targetName":"Kim",
                        "amount":4,"t":2,"expires":{0}}}]}})",
      now + 86400)));
  auto key = [](char c) {
    return base::Base64Encode(sign::KeyFromSeed(std::string(32, c))->Public(),
                              base::Base64::StdRaw);
  };
  auto withKey = [](const std::string& name, const std::string& pk, const std::string& guid,
                    bool answer) {
    return [=](luasv::Table& db) {
      luasv::TablePtr row = luasv::NewTable(), pub = luasv::NewTable(), signing = luasv::NewTable();
      row->Set("k", pk);
      row->Set("g", guid);
      pub->Set(name, row);
      signing->Set("pub", pub);
      db.Set("signing", signing);
      if (answer) {
        luasv::TablePtr ans = luasv::NewTable(), a = luasv::NewTable();
        a->Set("state", "posted");
        ans->Set("R1", a);
        db.Set("requestAnswers", ans);
      }
    };
  };
  env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 1), kMarkA, "Horde",
                              withKey("Al", key('a'), "Player-1-A", true)));
  env.Saved("ACCB", SavedWith(Chain("Bob-Realm", 1), kMarkB, "Alliance",
                              withKey("Bo", key('b'), "Player-1-B", false)));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());

  // ACCA's answer to R1 went with its catch-up, so neither account is offered R1 any more; the
  // keys both accounts bound in the pass come back to both.
  EXPECT_TRUE(
      env.sink->Has({"msg=catch-up", "account=ACCA", "notices=1", "requests=1", "answers=1"}));
  std::string file =
      linkaddon::Folder(env.Game().Dir()) + "/" + std::string(linkaddon::kCatchupFile);
  std::string out = Lua(file, R"(
    for _, m in ipairs({"MarkAlpha01", "MarkBravo02"}) do
      local e = OstrelAppCatchup[m]
      local n = e.notices[1]
      io.write(m, " notice ", #e.notices, " ", n.b, " ", n.g, " ", n.n, " ", n.a, " ", n.p, " ", n.t)
      for _, r in ipairs(e.requests) do
        io.write(" request ", r.id, " ", r.character, " ", r.target, " ", r.targetName, " ",
                 r.amount, " ", r.t, " ", tostring(r.expires > 0), " ", tostring(r.guild))
      end
      for _, k in ipairs(e.addonKeys) do io.write(" key ", k.n, " ", k.g, " ", #k.k, " ", tostring(k.t > 0)) end
      io.write("\n")
    end)");
  EXPECT_EQ(
      out,
      "MarkAlpha01 notice 1 B1 Player-1-T Tom 12.5 Ann 5 request R2 Al Player-1-K Kim 4 2 true "
      "nil key Al Player-1-A 43 true key Bo Player-1-B 43 true\n"
      "MarkBravo02 notice 1 B1 Player-1-T Tom 12.5 Ann 5 request R2 Al Player-1-K Kim 4 2 true "
      "nil key Al Player-1-A 43 true key Bo Player-1-B 43 true\n");

  // The answer goes once: the next catch-up of ACCA carries none.
  env.clock.Advance(std::chrono::seconds(600));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/catchup"), 4);
  auto accs = app->Accounts();
  ASSERT_TRUE(accs);
  {
    detail::engineLock l(coreOf(*app).engineMu);
    EXPECT_TRUE((*accs)[0]->impl().answersSent.contains("R1"));
  }
  EXPECT_TRUE(env.sink->Has({"msg=catch-up", "account=ACCA", "answers=0"}));
}

TEST(CatchUp, SentOnceAndAgainWhenChanged) {
  Fixture f;
  f.Pass();
  Account::Impl& a = f.A(0);
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    // A presence keyed otherwise than point:slot:GUID (a saved file's own key).
    a.readings.presence = {{"row7", {"Player-1-A", "Al", "Horde", "gate", 100, 2, ""}},
                           {"row8", {"Player-1-B", "Bo", "Alliance", "gate", 100, 2, ""}}};
    a.readings.ranks = {{"Player-1-A", {"Guild", "Officer", 1, true, 50}}};
    coreOf(*f.app).names["Player-9-X"] = "Xan Realm";
    a.catchupDue = true;
  }
  f.CatchUp();
  nlohmann::json j = f.LastRequest();
  ASSERT_EQ(j["presence"].size(), 1u);  // the other faction's is never sent
  EXPECT_EQ(j["presence"][0]["c"], 2);
  EXPECT_TRUE(j["ranks"].contains("Player-1-A"));
  EXPECT_EQ(j["names"]["Player-9-X"], "Xan Realm");

  f.Due(0);
  f.CatchUp();
  j = f.LastRequest();
  EXPECT_FALSE(j.contains("presence"));
  EXPECT_FALSE(j.contains("ranks"));
  EXPECT_FALSE(j.contains("names"));

  // The count rose in the same slot, the rank's time grew: both go again. The name went with
  // ACCA and is never sent for ACCB.
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    a.readings.presence["row7"].C = 3;
    a.readings.ranks["Player-1-A"].T = 51;
    a.catchupDue = true;
  }
  f.CatchUp();
  j = f.LastRequest();
  ASSERT_EQ(j["presence"].size(), 1u);
  EXPECT_EQ(j["presence"][0]["c"], 3);
  EXPECT_TRUE(j["ranks"].contains("Player-1-A"));
  f.Due(1);
  f.CatchUp();
  EXPECT_FALSE(f.LastRequest().contains("names"));
}

TEST(CatchUp, UnnamedPrunedAtSeventyTwoHours) {
  Fixture f;
  f.Pass();
  auto now = f.env.clock.Now();
  detail::engineLock l(coreOf(*f.app).engineMu);
  auto& unnamed = coreOf(*f.app).unnamed;
  unnamed = {{"Player-1-OLD", now - std::chrono::hours(72)},
             {"Player-1-NEW", now - std::chrono::hours(1)},
             {"Player-1-MID", now - std::chrono::hours(72) + std::chrono::seconds(1)},
             {"Player-1-NAMED", now}};
  coreOf(*f.app).names["Player-1-NAMED"] = "Named Realm";
  EXPECT_EQ(catchupOf(*f.app).unnamedGUIDs(),
            (std::vector<std::string>{"Player-1-NEW", "Player-1-MID"}));
  EXPECT_EQ(unnamed.size(), 2u);
}

TEST(CatchUp, BadAnswersKeepThePreviousFile) {
  Fixture f;
  // The answer of 64 MiB takes a loaded machine longer than the usual 30 s to make and send.
  auto patient = std::make_shared<apiclient::HTTPClient>();
  patient->Timeout = std::chrono::minutes(5);
  coreOf(*f.app).http = patient;
  f.Pass();
  auto before = base::ReadFile(f.CatchupFile(), 1 << 20);
  ASSERT_TRUE(before);

  struct Case {
    const char* name;
    devserver::Fault fault;
    const char* logged;
  } cases[] = {
      {"unsigned",
       {.path = "/v1/catchup", .signature = devserver::Fault::Signature::Missing},
       "wasn't signed"},
      {"too large",
       {.path = "/v1/catchup", .status = 200, .body = "{}", .size = (64u << 20) + 1},
       "too large"},
      {"not json", {.path = "/v1/catchup", .status = 200, .body = "{\"records\":"}, "err="},
      // Answers that are not an object: none of them is an empty catch-up.
      {"null", {.path = "/v1/catchup", .status = 200, .body = "null"}, "want object, got null"},
      {"a list", {.path = "/v1/catchup", .status = 200, .body = "[]"}, "want object, got list"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = f.env.sink->Lines().size();
    f.env.Fault(c.fault);
    f.Due(0);
    f.CatchUp();
    bool logged = false;
    auto lines = f.env.sink->Lines();
    for (size_t i = from; i < lines.size(); ++i)
      logged =
          logged || (lines[i].find("level=WARN msg=catch-up account=ACCA") != std::string::npos &&
                     lines[i].find(c.logged) != std::string::npos);
    EXPECT_TRUE(logged) << f.env.sink->Text();
    {
      detail::engineLock l(coreOf(*f.app).engineMu);
      EXPECT_EQ(f.A(0).catchupErr.empty(), false);
    }
    auto after = base::ReadFile(f.CatchupFile(), 1 << 20);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
  }
}

TEST(CatchUp, MalformedRecordsAreLeftOutAndSteppedOver) {
  Fixture f;
  f.Pass();
  // Held up to 3 in the saved file: the server sends 4 malformed, and the file holds 5 and 6.
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).chains["Carl-Realm"] = 3;
    f.A(0).held.insert("Carl-Realm:5");
    f.A(0).held.insert("Carl-Realm:6");
  }
  f.env.Fault({.path = "/v1/catchup", .status = 200, .body = R"({"records":[
      {"kind":"kill","id":"Carl-Realm:4","origin":"Carl-Realm","seq":4,"prev":"0","t":1,
       "hash":"x","data":{"a":{"b":1}}},
      {"kind":"kill","id":"Carl-Realm:7","origin":"Carl-Realm","seq":7,"prev":"0","t":1,
       "hash":"x","data":{"a":1}}],"more":false,"notices":[]})"});
  f.Due(0);
  f.CatchUp();
  EXPECT_TRUE(f.env.sink->Has(
      {"catch-up record left out: malformed", "origin=Carl-Realm", "seq=4", "id=Carl-Realm:4"}));
  detail::engineLock l(coreOf(*f.app).engineMu);
  ASSERT_TRUE(f.A(0).catchup);
  ASSERT_EQ(f.A(0).catchup->Records.size(), 1u);
  EXPECT_EQ(f.A(0).catchup->Records[0]->ID, "Carl-Realm:7");
  EXPECT_EQ(catchupOf(*f.app).catchupHave(*f.accs[0]).at("Carl-Realm"), 6);
}

TEST(CatchUp, SlowDownMakesItDueAgain) {
  Fixture f;
  f.Pass();
  f.env.Fault({.path = "/v1/catchup", .status = 429, .headers = {{"Retry-After", "1"}}});
  f.Due(0);
  f.CatchUp();
  detail::engineLock l(coreOf(*f.app).engineMu);
  EXPECT_TRUE(f.A(0).catchupDue);
  EXPECT_EQ(f.A(0).catchupErr, "");
}

TEST(CatchUp, NoMarkNoEntryAndWaitingForSignInKeepsDue) {
  Fixture f;
  f.Pass();
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    f.A(0).needsLogin = true;
    f.A(0).catchupDue = true;
  }
  int asked = f.Asked();
  f.CatchUp();
  EXPECT_EQ(f.Asked(), asked);
  detail::engineLock l(coreOf(*f.app).engineMu);
  EXPECT_TRUE(f.A(0).catchupDue);
}

}  // namespace
}  // namespace ostrel::desktop
