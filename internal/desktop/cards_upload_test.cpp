// Calling cards, posters and reports going up through the sync pass against the devserver:
// each sent once, marked as the answer says, refusals and passing failures told apart, and the
// received reports carried back into Catchup.lua.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/base64/base64.h"
#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_testing.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/luasv/luasv.h"
#include "internal/protocol/codec.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop {
namespace {

using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

using Note = std::tuple<std::string, std::string, std::string>;

// A sync environment whose App's notifications are kept.
struct CardsEnv : SyncEnv {
  explicit CardsEnv(devserver::Options opt = {}) : SyncEnv(std::move(opt)) {}
  std::unique_ptr<App> OpenApp() {
    Config c = Cfg();
    c.Notify = [this](std::string_view t, std::string_view b, std::string_view u) {
      std::lock_guard l(notesMu);
      notes.emplace_back(std::string(t), std::string(b), std::string(u));
    };
    return OpenWith(std::move(c));
  }
  std::mutex notesMu;  // two Apps may notify at once
  std::vector<Note> notes;
};

luasv::TablePtr withCards(std::vector<std::pair<std::string, int64_t>> who) {
  luasv::TablePtr db = DB({}), picks = luasv::NewTable();
  for (auto& [name, t] : who) picks->Set(name, testkit::CardPick(t));
  db->Set("cardPicks", picks);
  return db;
}

TEST(CardUpload, EachPickIsSavedOnceAndNotified) {
  CardsEnv env;
  env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}, {"Ann Aggra", 1700000005}})));
  auto app = env.OpenApp();
  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(env.server->Counts().cards, 2u);
  EXPECT_EQ(env.server->Requests("/v1/card"), 2);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("card:Bob Aggra:1700000000"), "saved");
  EXPECT_EQ(st.Sent.at("card:Ann Aggra:1700000005"), "saved");
  ASSERT_EQ(env.notes.size(), 2u);
  // Key order: "Ann Aggra" before "Bob Aggra".
  EXPECT_EQ(env.notes[1], Note("Your calling card is saved",
                               "Bob Aggra's calling card is on 127.0.0.1. Click to see it.",
                               env.server->URL() + "/player/Bob%20Aggra"));
  EXPECT_TRUE(env.sink->Has({"calling card saved", "character=\"Bob Aggra\""})) << env.sink->Text();
  auto sent = protocol::Unmarshal<protocol::CardRequest>(env.server->LastBody("/v1/card"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Character, "Bob Aggra");
  EXPECT_EQ(sent->Card.Stats[2], "duels");

  // The file read again (rewritten): nothing goes up twice, also after a restart.
  env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}, {"Ann Aggra", 1700000005}})));
  app->SyncOnce(env.ctx);
  app.reset();
  app = env.OpenApp();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/card"), 2);
  EXPECT_EQ(env.notes.size(), 2u);
}

TEST(CardUpload, FailuresThatPassLeaveThePickForTheNextRead) {
  struct Case {
    const char* name;
    devserver::Fault fault;
    const char* log;  // empty: no message
  };
  const Case cases[] = {
      {"server trouble",
       {.path = "/v1/card", .status = 503, .body = "{\"error\":\"down\"}"},
       "calling card upload"},
      {"slow down",
       {.path = "/v1/card", .status = 429, .headers = {{"Retry-After", "1"}}, .body = "{}"},
       ""},
      {"unsigned answer",
       {.path = "/v1/card", .signature = devserver::Fault::Signature::Missing},
       "calling card upload"},
  };
  for (const Case& c : cases) {
    CardsEnv env;
    env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}})));
    env.Fault(c.fault);
    auto app = env.OpenApp();
    app->SyncOnce(env.ctx);
    EXPECT_FALSE(env.State("ACC1").Done("card:Bob Aggra:1700000000")) << c.name;
    EXPECT_TRUE(env.notes.empty()) << c.name;
    if (*c.log)
      EXPECT_TRUE(env.sink->Has({"level=WARN", c.log})) << c.name << env.sink->Text();
    else
      EXPECT_FALSE(env.sink->Has({"calling card"})) << c.name << env.sink->Text();
    // Not offered again until the file is read again.
    app->SyncOnce(env.ctx);
    EXPECT_EQ(env.server->Requests("/v1/card"), 1) << c.name;
    env.clock.Advance(std::chrono::seconds(5));  // past a back-off
    env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}})));
    app->SyncOnce(env.ctx);
    EXPECT_EQ(env.server->Requests("/v1/card"), 2) << c.name;
    EXPECT_EQ(env.State("ACC1").Sent.at("card:Bob Aggra:1700000000"), "saved") << c.name;
  }
}

// A request to slow down keeps the picks not yet saved waiting: once the wait is over the next
// pass sends them, with no new saved file (the game rewrites it only at logout or /reload).
TEST(CardUpload, ASlowDownSendsThePickAfterTheWaitWithoutANewRead) {
  CardsEnv env;
  env.Saved("ACC1", SavedText(withCards({{"Ann Aggra", 1700000005}, {"Bob Aggra", 1700000000}})));
  env.Fault({.path = "/v1/card", .status = 429, .headers = {{"Retry-After", "2"}}, .body = "{}"});
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/card"), 1);
  EXPECT_FALSE(env.State("ACC1").Done("card:Ann Aggra:1700000005"));
  EXPECT_FALSE(env.State("ACC1").Done("card:Bob Aggra:1700000000"));
  // While the wait runs nothing goes out, and nothing is lost.
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/card"), 1);
  env.clock.Advance(std::chrono::seconds(3));
  for (int pass = 0; pass < 3 && env.server->Counts().cards < 2; ++pass) app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Counts().cards, 2u);
  EXPECT_EQ(env.server->Requests("/v1/card"), 3);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("card:Ann Aggra:1700000005"), "saved");
  EXPECT_EQ(st.Sent.at("card:Bob Aggra:1700000000"), "saved");
  EXPECT_EQ(env.notes.size(), 2u);
  EXPECT_EQ(env.server->Counts().records, 0u);
  // Sent once: later passes and a new read send nothing again.
  app->SyncOnce(env.ctx);
  env.Saved("ACC1", SavedText(withCards({{"Ann Aggra", 1700000005}, {"Bob Aggra", 1700000000}})));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/card"), 3);
}

TEST(CardUpload, ARefusalIsMarkedAndShown) {
  CardsEnv env;
  env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}})));
  env.Fault({.path = "/v1/card", .status = 400, .body = R"({"error":"that plate is locked"})"});
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.State("ACC1").Sent.at("card:Bob Aggra:1700000000"), "refused");
  ASSERT_EQ(env.notes.size(), 1u);
  EXPECT_EQ(env.notes[0],
            Note("Your calling card couldn't be saved", "Bob Aggra: that plate is locked",
                 env.server->URL() + "/me/characters#card"));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "calling card refused"})) << env.sink->Text();
  env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}})));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/card"), 1);
}

// Two processes on one data folder (two Apps here: their upload locks are separate descriptors)
// read the same saved file at once: each pick is saved once, and told once.
TEST(CardUpload, TwoProcessesTakeTurns) {
  CardsEnv env;
  env.Saved("ACC1", SavedText(withCards({{"Ann Aggra", 5}, {"Bob Aggra", 6}, {"Cid Aggra", 7}})));
  auto first = env.OpenApp(), second = env.OpenApp();
  first->SyncOnce(env.ctx);  // registers the key, so both start from one key file
  env.Saved("ACC1", SavedText(withCards({{"Ann Aggra", 5},
                                         {"Bob Aggra", 6},
                                         {"Cid Aggra", 7},
                                         {"Dot Aggra", 8},
                                         {"Eve Aggra", 9}})));
  std::thread t([&] { first->SyncOnce(env.ctx); });
  second->SyncOnce(env.ctx);
  t.join();
  EXPECT_EQ(env.server->Requests("/v1/card"), 5);
  EXPECT_EQ(env.notes.size(), 5u);
  state::State st = env.State("ACC1");
  for (const char* who :
       {"Ann Aggra:5", "Bob Aggra:6", "Cid Aggra:7", "Dot Aggra:8", "Eve Aggra:9"})
    EXPECT_EQ(st.Sent.at(std::string("card:") + who), "saved") << who;
}

// A server that wants a signed-in user answers "sign in first": that is no refusal of the card,
// which waits for a later read (after the sign-in, the file is read again).
TEST(CardUpload, SignInFirstIsNoRefusal) {
  devserver::Options opt;
  opt.require_login = true;
  CardsEnv env(opt);
  env.Saved("ACC1", SavedText(withCards({{"Bob Aggra", 1700000000}})));
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  EXPECT_FALSE(env.State("ACC1").Done("card:Bob Aggra:1700000000"));
  EXPECT_TRUE(env.notes.empty());
  EXPECT_EQ(env.server->Counts().cards, 0u);
}

// The devserver refuses what the service would: a part of another form (as a client that doesn't
// check would send it).
TEST(CardUpload, TheDevserverChecksCards) {
  CardsEnv env;
  env.Saved("ACC1", SavedText(DB({})));
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  AccountPtr acc = app->Accounts().value().at(0);
  protocol::CardPicks bad{"Gold", "thin", "", "night", {"hk", "kills", "duels"}};
  auto r = acc->impl().client->SaveCard(env.ctx, "Bob Aggra", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<apiclient::HTTPError>(r.error())->Status, 400);
  bad.Plate = "gold";
  EXPECT_TRUE(acc->impl().client->SaveCard(env.ctx, "Bob Aggra", bad));  // no emblem is fine
  EXPECT_FALSE(acc->impl().client->SaveCard(env.ctx, "Bob", bad));
  EXPECT_FALSE(acc->impl().client->UploadPortrait(env.ctx, "Bob Aggra", "not a jpeg"));
}

// Posters.
struct PosterEnv : CardsEnv {
  std::string shots() { return base::JoinPath(Game().Dir(), "Screenshots"); }
  // A 1600 x 900 screenshot taken at t, named as the game names it (UTC), its file time t + 1.
  std::string Screenshot(int64_t t, int w = 1600, int h = 900) { return ShotIn(shots(), t, w, h); }
  // The same in any folder.
  static std::string ShotName(int64_t t) {
    std::time_t s = t;
    std::tm tm{};
    gmtime_r(&s, &tm);
    char name[64];
    std::strftime(name, sizeof name, "WoWScrnShot_%m%d%y_%H%M%S.png", &tm);
    return name;
  }
  static std::string ShotIn(const std::string& dir, int64_t t, int w = 1600, int h = 900) {
    EXPECT_TRUE(base::MakeDirs(dir));
    std::string path = base::JoinPath(dir, ShotName(t));
    testkit::writePNG(path, w, h, [](int x, int y) {
      return testkit::RGBA{uint8_t(x % 256), uint8_t(y % 256), 90, 255};
    });
    testsupport::SetModTime(path, base::FromUnixSeconds(t + 1));
    return path;
  }
  luasv::TablePtr WithShots(std::vector<int64_t> times) {
    luasv::TablePtr db = DB({}), list = luasv::NewTable();
    for (size_t i = 0; i < times.size(); ++i) {
      luasv::TablePtr s = luasv::NewTable();
      s->Set("who", "Bob Aggra");
      s->Set("t", times[i]);
      s->Set("l", 0.3);
      s->Set("top", 0.25);
      s->Set("r", 0.7);
      s->Set("b", 0.75);
      list->Set(int64_t(i + 1), s);
    }
    db->Set("posterShots", list);
    return db;
  }
  int64_t Now() { return base::UnixSeconds(clock.Now()); }
};

// The box (0.4 x 0.5 of a 16:9 screen) is 640 x 450 pixels: sent at that size.
TEST(PosterUpload, AShotGoesUpAsAJPEGOnce) {
  PosterEnv env;
  int64_t t = env.Now() - 3600;
  env.Screenshot(t);
  env.Saved("ACC1", SavedText(env.WithShots({t})));
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  const std::string mark = "poster:Bob Aggra:" + std::to_string(t);
  EXPECT_EQ(env.State("ACC1").Sent.at(mark), "uploaded");
  EXPECT_EQ(env.server->Counts().portraits, 1u);
  ASSERT_EQ(env.notes.size(), 1u);
  EXPECT_EQ(env.notes[0], Note("Your ostrel poster is up",
                               "Bob Aggra's picture is on 127.0.0.1. Click to see it.",
                               env.server->URL() + "/player/Bob%20Aggra"));
  EXPECT_TRUE(env.sink->Has({"poster uploaded", "character=\"Bob Aggra\""})) << env.sink->Text();
  auto sent = protocol::Unmarshal<protocol::PortraitRequest>(env.server->LastBody("/v1/portrait"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Character, "Bob Aggra");
  ASSERT_GT(sent->Image.size(), 100u);
  EXPECT_EQ(uint8_t(sent->Image[0]), 0xFF);
  EXPECT_EQ(uint8_t(sent->Image[1]), 0xD8);
  // Read again: not sent again.
  env.Saved("ACC1", SavedText(env.WithShots({t})));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 1);
}

TEST(PosterUpload, OldShotsAreLeftAndMissingOnesWait) {
  PosterEnv env;
  int64_t eight = env.Now() - 8 * 86400, six = env.Now() - 6 * 86400;
  env.Screenshot(eight);  // there, but too old to be looked at
  env.Saved("ACC1", SavedText(env.WithShots({eight, six})));
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  state::State st = env.State("ACC1");
  EXPECT_FALSE(st.Done("poster:Bob Aggra:" + std::to_string(eight)));
  EXPECT_FALSE(st.Done("poster:Bob Aggra:" + std::to_string(six)));
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 0);
  EXPECT_TRUE(
      env.sink->Has({"level=INFO", "poster shot not found yet", "no screenshot from that moment"}))
      << env.sink->Text();
  // The screenshot turns up: the next read sends it.
  env.Screenshot(six);
  env.Saved("ACC1", SavedText(env.WithShots({eight, six})));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.State("ACC1").Sent.at("poster:Bob Aggra:" + std::to_string(six)), "uploaded");
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 1);
}

// A screenshot whose box can't make a poster is marked for good; one that can't be read yet (cut
// short while the game writes it) is tried again.
TEST(PosterUpload, UnusableIsMarkedUnreadableButAHalfWrittenFileIsRetried) {
  PosterEnv env;
  int64_t square = env.Now() - 600, cut = env.Now() - 300;
  env.Screenshot(square, 1000, 1000);  // a box of 400 x 500: not the studio's
  std::string half = env.Screenshot(cut);
  std::string whole = testsupport::ReadFile(half);
  testsupport::WriteFile(half, whole.substr(0, whole.size() / 3));
  testsupport::SetModTime(half, base::FromUnixSeconds(cut + 1));
  env.Saved("ACC1", SavedText(env.WithShots({square, cut})));
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("poster:Bob Aggra:" + std::to_string(square)), "unreadable");
  EXPECT_FALSE(st.Done("poster:Bob Aggra:" + std::to_string(cut)));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "msg=\"poster shot unreadable\"",
                             "the picture's box isn't the addon's studio"}))
      << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"poster shot unreadable; will retry", "png: "})) << env.sink->Text();
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 0);

  testsupport::WriteFile(half, whole);
  testsupport::SetModTime(half, base::FromUnixSeconds(cut + 1));
  env.Saved("ACC1", SavedText(env.WithShots({square, cut})));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.State("ACC1").Sent.at("poster:Bob Aggra:" + std::to_string(cut)), "uploaded");
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 1);
}

// The game folder shared with another local user (a group's Wine prefix): a screenshot's name in
// Screenshots, or Screenshots itself, made a link to a private picture of the player's (0600 in a
// 0700 folder), with the saved file asking for a poster of that moment. The picture is never
// decoded nor sent: a link is followed only where no other user could have put it. In a folder
// of the player's own, the player's own links are followed as before.
TEST(PosterUpload, APrivatePictureBehindALinkAnotherUserCouldHavePutThereIsNeverSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* what;
    bool folder;  // Screenshots itself is the link (else a screenshot's name in it)
    bool theirs;  // the link is the other user's (else the player's, moved there)
    bool shared;  // the folder holding the link may be written by others
    bool sent;
  };
  const Case cases[] = {
      {"the player's link moved into a shared Screenshots", false, false, true, false},
      {"the other user's link in a shared Screenshots", false, true, true, false},
      {"the other user's link in the player's Screenshots", false, true, false, false},
      {"Screenshots swapped for the player's link in a shared game folder", true, false, true,
       false},
      {"Screenshots swapped for the other user's link", true, true, true, false},
      {"the player's own link in the player's own Screenshots", false, false, false, true},
      {"the player's own Screenshots link in the player's own game folder", true, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PosterEnv env;
    const int64_t t = env.Now() - 3600;
    const std::string pictures = base::JoinPath(env.Dir(), "Pictures");
    const std::string secret = PosterEnv::ShotIn(pictures, t);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(pictures.c_str(), 0700), 0);
    const std::string link =
        c.folder ? env.shots() : base::JoinPath(env.shots(), PosterEnv::ShotName(t));
    if (!c.folder) {
      ASSERT_TRUE(base::MakeDirs(env.shots()));
    }
    ASSERT_EQ(::symlink(c.folder ? pictures.c_str() : secret.c_str(), link.c_str()), 0);
    if (c.theirs) {
      ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    }
    if (c.shared) {
      ASSERT_EQ(::chmod(c.folder ? env.Game().Dir().c_str() : env.shots().c_str(), 0775), 0);
    }
    env.Saved("ACC1", SavedText(env.WithShots({t})));
    auto app = env.OpenApp();
    app->SyncOnce(env.ctx);
    const std::string mark = "poster:Bob Aggra:" + std::to_string(t);
    EXPECT_EQ(env.server->Requests("/v1/portrait"), c.sent ? 1 : 0);
    EXPECT_EQ(env.State("ACC1").Done(mark), c.sent);
    EXPECT_EQ(env.notes.size(), c.sent ? 1u : 0u);
  }
}

// The private picture given a second name in a shared Screenshots, named as the poster's shot,
// by another user who may write the folder (where fs.protected_hardlinks is 0 they may, without
// being able to read it): never decoded nor sent, and the shot stays unmarked as one not read.
TEST(PosterUpload, APrivatePictureOfMoreNamesIsNeverSent) {
  PosterEnv env;
  const int64_t t = env.Now() - 3600;
  const std::string pictures = base::JoinPath(env.Dir(), "Pictures");
  const std::string secret = PosterEnv::ShotIn(pictures, t);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(pictures.c_str(), 0700), 0);
  ASSERT_TRUE(base::MakeDirs(env.shots()));
  const std::string shot = base::JoinPath(env.shots(), PosterEnv::ShotName(t));
  ASSERT_EQ(::link(secret.c_str(), shot.c_str()), 0);
  ASSERT_EQ(::chmod(env.shots().c_str(), 0775), 0);
  env.Saved("ACC1", SavedText(env.WithShots({t})));
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 0);
  EXPECT_FALSE(env.State("ACC1").Done("poster:Bob Aggra:" + std::to_string(t)));
  EXPECT_TRUE(env.notes.empty());
  EXPECT_TRUE(env.sink->Has({"level=WARN", "poster shot unreadable; will retry",
                             "has more than one name (2); not reading it"}))
      << env.sink->Text();
}

// A poster answered 429 waits with the calling cards of the same read (refused by the client
// while the wait runs), and both go up at the next pass after it, the saved file unchanged; the
// records of that read keep their place too.
TEST(PosterUpload, ASlowDownSendsShotAndCardAfterTheWaitWithoutANewRead) {
  PosterEnv env;
  int64_t t = env.Now() - 600;
  env.Screenshot(t);
  luasv::TablePtr db = env.WithShots({t});
  luasv::TablePtr picks = luasv::NewTable();
  picks->Set("Bob Aggra", testkit::CardPick(1700000000));
  db->Set("cardPicks", picks);
  luasv::TablePtr rs = luasv::NewTable();
  for (const record::Record& r : testkit::Chain("Bob Aggra", 3)) rs->Set(r.ID, record::ToTable(r));
  db->Set("records", rs);
  env.Saved("ACC1", SavedText(db));
  env.Fault(
      {.path = "/v1/portrait", .status = 429, .headers = {{"Retry-After", "2"}}, .body = "{}"});
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 1);
  EXPECT_EQ(env.server->Requests("/v1/card"), 0);
  EXPECT_EQ(env.server->Counts().records, 0u);
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 1);
  env.clock.Advance(std::chrono::seconds(3));
  for (int pass = 0; pass < 3 && env.server->Counts().cards < 1; ++pass) app->SyncOnce(env.ctx);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("poster:Bob Aggra:" + std::to_string(t)), "uploaded");
  EXPECT_EQ(st.Sent.at("card:Bob Aggra:1700000000"), "saved");
  EXPECT_EQ(env.server->Counts().portraits, 1u);
  EXPECT_EQ(env.server->Counts().cards, 1u);
  EXPECT_EQ(env.server->Counts().records, 3u);
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 2);
  EXPECT_EQ(env.notes.size(), 2u);
}

TEST(PosterUpload, RefusedAndFailedUploads) {
  PosterEnv env;
  int64_t a = env.Now() - 900, b = env.Now() - 600;
  env.Screenshot(a);
  env.Screenshot(b);
  env.Saved("ACC1", SavedText(env.WithShots({a, b})));
  env.Fault({.path = "/v1/portrait", .status = 413, .body = R"({"error":"too big"})"});
  env.Fault({.path = "/v1/portrait", .status = 502, .body = "{}"});
  auto app = env.OpenApp();
  app->SyncOnce(env.ctx);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("poster:Bob Aggra:" + std::to_string(a)), "refused");
  EXPECT_FALSE(st.Done("poster:Bob Aggra:" + std::to_string(b)));
  ASSERT_EQ(env.notes.size(), 1u);
  EXPECT_EQ(env.notes[0], Note("Your ostrel poster couldn't go up", "Bob Aggra: too big",
                               env.server->URL() + "/account"));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "poster refused"}));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "msg=\"poster upload\""}));
  env.Saved("ACC1", SavedText(env.WithShots({a, b})));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.State("ACC1").Sent.at("poster:Bob Aggra:" + std::to_string(b)), "uploaded");
  EXPECT_EQ(env.server->Requests("/v1/portrait"), 3);
}

}  // namespace
}  // namespace ostrel::desktop
