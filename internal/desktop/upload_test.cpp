// Two processes on one data folder: for every kind of item that is marked once sent (records,
// calling cards, posters, combat-log deaths, live records, reports, duels), an item that the other
// process sent and marked is not sent again, whether it did so before the pass began or while
// the pass waited for the account's upload lock. The other process here is the state file
// changed under the App and the lock held by the test, as another process would hold it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/combatlog/testlines.h"
#include "internal/desktop/cards_testing.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/livelog_testing.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/flock/flock.h"
#include "internal/luasv/luasv.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace ostrel::desktop {
namespace {

using namespace combatlog::testlines;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

const Who kBob{"Player-4701-0A1B2C3D", "Bob-Aggra", kMeFlags};
const std::vector<std::pair<std::string, std::string>> kBobChar{{"Aggra", "Bob-Aggra"}};

// The step itself: items walked once in batches of the unmarked ones (the other process's marks
// taken in when the turn starts), an answer marking only what its batch holds, and a stop.
TEST(UploadMarked, BatchesHoldOnlyUnmarkedItemsAndMarkOnlyTheirOwn) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("state.json");
  state::State mine(path);
  mine.MarkDone("b", "sent");  // marked in memory
  {
    state::State other(path);  // another process's mark, on disk only
    other.MarkDone("d", "sent");
    ASSERT_TRUE(other.Save());
  }
  const std::vector<std::string> items{"a", "b", "c", "d", "e", "f", "g"};
  auto key = [](const std::string& s) -> const std::string& { return s; };
  std::vector<std::vector<std::string>> batches;
  std::vector<std::pair<size_t, size_t>> places;
  base::Mutex engineMu;  // no App here: the test's own mutex stands for its engine lock
  detail::engineLock engine(engineMu);
  auto r = detail::uploadMarked(mine, items, 2, key, [&](detail::uploadBatch<std::string>& b) {
    batches.push_back(b.items);
    places.emplace_back(b.first, b.next);
    EXPECT_FALSE(b.Mark("d", "again"));  // not this batch's
    EXPECT_FALSE(b.Mark("z", "sent"));
    EXPECT_TRUE(b.Mark(b.items.front(), "sent"));  // the second item stays unmarked
    return batches.size() == 2 ? detail::batchEnd::stop : detail::batchEnd::next;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "c"}, {"e", "f"}}));
  EXPECT_EQ(places, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {4, 6}}));
  EXPECT_EQ(mine.Sent,
            (state::SentMap{{"a", "sent"}, {"b", "sent"}, {"d", "sent"}, {"e", "sent"}}));

  // Nothing unmarked: send is never called.
  state::State done(path);
  for (const std::string& s : items) done.MarkDone(s, "sent");
  int calls = 0;
  ASSERT_TRUE(detail::uploadMarked(done, items, 2, key, [&](auto&) {
    ++calls;
    return detail::batchEnd::next;
  }));
  EXPECT_EQ(calls, 0);
}

// Whether a process or thread waits for the flock of the file at path: a blocked entry of
// /proc/locks ("-> FLOCK") naming the file's device and inode.
bool lockAwaited(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string file =
      fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), uint64_t(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos)
      return true;
  return false;
}

luasv::TablePtr duelEntry(int64_t start) {
  luasv::TablePtr d = luasv::NewTable();
  d->Set("id", "Bob Aggra:duel:" + std::to_string(start));
  d->Set("startAt", start);
  return d;
}

luasv::TablePtr reportEntry(int64_t at) {
  luasv::TablePtr r = luasv::NewTable();
  r->Set("at", at);
  r->Set("kind", "idea");
  r->Set("character", "Bob Aggra");
  r->Set("text", "idea " + std::to_string(at));
  r->Set("addonVersion", "1.2.3");
  return r;
}

// A poster shot of Bob Aggra's at t, with its 1600 x 900 screenshot named as the game names it
// (UTC) and its file time t + 1.
luasv::TablePtr shotEntry(SyncEnv& env, int64_t t) {
  std::string dir = base::JoinPath(env.Game().Dir(), "Screenshots");
  EXPECT_TRUE(base::MakeDirs(dir));
  std::time_t s = t;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char name[64];
  std::strftime(name, sizeof name, "WoWScrnShot_%m%d%y_%H%M%S.png", &tm);
  std::string path = base::JoinPath(dir, name);
  testkit::writePNG(path, 1600, 900, [](int x, int y) {
    return testkit::RGBA{uint8_t(x % 256), uint8_t(y % 256), 90, 255};
  });
  testsupport::SetModTime(path, base::FromUnixSeconds(t + 1));
  luasv::TablePtr e = luasv::NewTable();
  e->Set("who", "Bob Aggra");
  e->Set("t", t);
  e->Set("l", 0.3);
  e->Set("top", 0.25);
  e->Set("r", 0.7);
  e->Set("b", 0.75);
  return e;
}

// The ID of the kill record of a foe Bob kills at ms in the combat log.
std::string deathID(int64_t ms) { return fmt::format("Bob Aggra:{}", (kBaseUnixMs + ms) * 10); }

// One kind of item: the files before the first pass, then two new items of the kind, of which
// the other process sends and marks the first (theirs) and leaves the second (ours). Each kind's
// requests go to one path, and an item's key shows in the request that carries it.
struct kindCase {
  std::string name;
  std::string path;
  std::string theirs, ours;              // the items' mark keys
  std::string theirsText, oursText;      // what shows in a request that carries the item
                                         // (empty: the request does not show it)
  std::function<void(SyncEnv&)> before;  // the files of the first pass
  std::function<void(SyncEnv&)> add;     // the two new items
};

std::vector<kindCase> kinds() {
  auto plain = [](SyncEnv& env) { env.Saved("ACC1", SavedText(DB({})), kBobChar); };
  std::vector<kindCase> out;
  out.push_back({"records", "/v1/records", "Bob Aggra:2", "Bob Aggra:3", "\"Bob Aggra:2\"",
                 "\"Bob Aggra:3\"", plain, [](SyncEnv& env) {
                   env.Saved("ACC1", SavedText(DB(testkit::Chain("Bob Aggra", 2, 2))));
                 }});
  out.push_back({"calling cards", "/v1/card", "card:Ann Aggra:5", "card:Bob Aggra:6",
                 "\"Ann Aggra\"", "\"Bob Aggra\"", plain, [](SyncEnv& env) {
                   luasv::TablePtr db = DB({}), picks = luasv::NewTable();
                   picks->Set("Ann Aggra", testkit::CardPick(5));
                   picks->Set("Bob Aggra", testkit::CardPick(6));
                   db->Set("cardPicks", picks);
                   env.Saved("ACC1", SavedText(db));
                 }});
  // Both shots are Bob Aggra's: a portrait's request does not show which shot it was cut from.
  const int64_t now = base::UnixSeconds(base::SystemClock().Now());
  out.push_back({"posters", "/v1/portrait", "poster:Bob Aggra:" + std::to_string(now - 600),
                 "poster:Bob Aggra:" + std::to_string(now - 300), "", "", plain,
                 [now](SyncEnv& env) {
                   luasv::TablePtr db = DB({}), shots = luasv::NewTable();
                   shots->Set(1, shotEntry(env, now - 600));
                   shots->Set(2, shotEntry(env, now - 300));
                   db->Set("posterShots", shots);
                   env.Saved("ACC1", SavedText(db));
                 }});
  out.push_back(
      {"combat-log deaths", "/v1/records", deathID(5000), deathID(9000),
       "\"" + deathID(5000) + "\"", "\"" + deathID(9000) + "\"",
       [](SyncEnv& env) {
         env.Saved("ACC1", SavedText(DB({testkit::IdentityRecord("Bob Aggra", kBob.guid)})),
                   kBobChar);
       },
       [](SyncEnv& env) {
         std::string dir = env.Game().Dir() + "/Logs";
         ASSERT_TRUE(base::MakeDirs(dir));
         std::vector<std::string> log{version(0), zoneChange(0, "Elwynn Forest"),
                                      spellEvent(0, "SPELL_AURA_APPLIED", kBob, kBob, "Stealth")};
         for (int i = 0; i < 2; ++i) {
           int64_t ms = i == 0 ? 5000 : 9000;
           Who foe{fmt::format("Player-4701-0E00000{}", i), fmt::format("Foe{}-Stonemaul", i),
                   kEnemyFlags};
           log.push_back(spellDamage(ms - 500, kBob, foe, 900, -1, "Mortal Strike"));
           log.push_back(died(ms, foe));
         }
         std::ofstream f(dir + "/WoWCombatLog-051826_210000.txt", std::ios::binary);
         for (const std::string& l : log) f << l << "\n";
       }});
  out.push_back({"live records", "/v1/records", "Bob Aggra:1", "Bob Aggra:2", "\"Bob Aggra:1\"",
                 "\"Bob Aggra:2\"", plain, [](SyncEnv& env) {
                   testkit::GeneralLog(env.Game().Dir())
                       .Write(testkit::RLine("M1", testkit::LiveKill("Bob Aggra", 1)) + "\n" +
                              testkit::RLine("M1", testkit::LiveKill("Bob Aggra", 2)) + "\n");
                 }});
  out.push_back({"reports", "/v1/reports", "Bob Aggra:report:1700000001",
                 "Bob Aggra:report:1700000002", "\"Bob Aggra:report:1700000001\"",
                 "\"Bob Aggra:report:1700000002\"", plain, [](SyncEnv& env) {
                   luasv::TablePtr db = DB({}), reports = luasv::NewTable();
                   for (int64_t at : {1700000001, 1700000002})
                     reports->Set("Bob Aggra:report:" + std::to_string(at), reportEntry(at));
                   db->Set("reports", reports);
                   env.Saved("ACC1", SavedText(db));
                 }});
  out.push_back({"duels", "/v1/duels", "Bob Aggra:duel:1700000001", "Bob Aggra:duel:1700000002",
                 "\"Bob Aggra:duel:1700000001\"", "\"Bob Aggra:duel:1700000002\"", plain,
                 [](SyncEnv& env) {
                   luasv::TablePtr db = DB({}), duels = luasv::NewTable();
                   duels->Set(1, duelEntry(1700000001));
                   duels->Set(2, duelEntry(1700000002));
                   db->Set("duels", duels);
                   env.Saved("ACC1", SavedText(db));
                 }});
  return out;
}

// When the other process marks its item: before the App's pass begins, or while the pass waits
// for the account's upload lock, which the other process holds meanwhile (mid-turn).
enum class when { beforeThePass, midTurn };

TEST(UploadTurns, AnItemTheOtherProcessSentIsNotSentAgain) {
  for (const kindCase& k : kinds()) {
    for (when w : {when::beforeThePass, when::midTurn}) {
      SCOPED_TRACE(k.name + (w == when::midTurn ? ", mid-turn" : ", before the pass"));
      SyncEnv env;
      k.before(env);
      auto app = env.Open();  // the first pass registers the key and learns the characters
      SyncResult first = app->SyncOnce(env.ctx);
      ASSERT_FALSE(first.Err()) << first.Err()->Text();
      const int before = env.server->Requests(k.path);
      k.add(env);

      // The other process marks its item as sent, in the state file it shares with the App (the
      // App holds the account's state in memory, as read before).
      const std::string statePath = env.StatePath("ACC1");
      auto theyMark = [&] {
        state::Loaded other = state::Load(statePath);
        ASSERT_FALSE(other.err);
        other.state->MarkDone(k.theirs, "sent");
        ASSERT_TRUE(other.state->Save());
      };
      SyncResult r;
      if (w == when::beforeThePass) {
        theyMark();
        r = app->SyncOnce(env.ctx);
      } else {
        auto turn = flock::Lock(statePath + ".upload");
        ASSERT_TRUE(turn) << turn.error().Text();
        std::atomic<bool> ended{false};
        std::thread pass([&] {
          r = app->SyncOnce(env.ctx);
          ended = true;
        });
        // The pass waits for the lock (a pass that does not wait ends instead, having sent).
        EXPECT_TRUE(
            testsupport::Eventually([&] { return ended || lockAwaited(statePath + ".upload"); }));
        theyMark();
        turn->Release();
        pass.join();
      }
      ASSERT_FALSE(r.Err()) << r.Err()->Text();

      // One request, with our item only; their mark stays, and ours is set.
      EXPECT_EQ(env.server->Requests(k.path), before + 1);
      std::string body = env.server->LastBody(k.path);
      if (!k.oursText.empty()) {
        EXPECT_NE(body.find(k.oursText), std::string::npos) << body;
        EXPECT_EQ(body.find(k.theirsText), std::string::npos) << body;
      }
      state::State st = env.State("ACC1");
      EXPECT_EQ(st.Sent[k.theirs], "sent");
      EXPECT_TRUE(st.Done(k.ours));
    }
  }
}

}  // namespace
}  // namespace ostrel::desktop
