#include <gtest/gtest.h>

#include <string>

#include "internal/desktop/desktop_testing.h"

namespace ostrel::desktop {
namespace {

using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

// An answer that breaks off after its first result: that duel is marked, the others are not
// (they go up with the next read of the file), and the failure is logged.
TEST(Duels, ACutShortAnswerMarksTheResultsItHolds) {
  SyncEnv env;
  auto db = DB({});
  luasv::TablePtr duels = luasv::NewTable();
  for (int i = 0; i < 3; ++i) {
    luasv::TablePtr d = luasv::NewTable();
    d->Set("id", "Bob Aggra:duel:" + std::to_string(1700000000 + i));
    d->Set("startAt", 1700000000 + i);
    duels->Set(i + 1, d);
  }
  db->Set("duels", duels);
  env.Saved("ACC1", SavedText(db), {{"Aggra", "Bob-Aggra"}});
  env.Fault({.path = "/v1/duels",
             .status = 200,
             .body = R"({"results":[{"id":"Bob Aggra:duel:1700000000","result":"saved"},)"
                     R"({"id":"Bob Aggra:duel:1700000001","result":"sa)"});
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err());  // a duel upload's failure is logged, not an error of the pass
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("Bob Aggra:duel:1700000000"), "saved");
  EXPECT_FALSE(st.Done("Bob Aggra:duel:1700000001"));
  EXPECT_FALSE(st.Done("Bob Aggra:duel:1700000002"));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "duel upload"})) << env.sink->Text();

  // The next read sends the two that are left.
  env.Saved("ACC1", SavedText(db));
  app->SyncOnce(env.ctx);
  st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("Bob Aggra:duel:1700000001"), "saved");
  EXPECT_EQ(st.Sent.at("Bob Aggra:duel:1700000002"), "saved");
}

}  // namespace
}  // namespace ostrel::desktop
