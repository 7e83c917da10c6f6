// Reports going up in every pass through the account's report client, against the devserver:
// batches of 20, marks only for what was sent and answered for good, and the received IDs in
// Catchup.lua.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_upload_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/luasv/luasv.h"
#include "internal/protocol/codec.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop {
namespace {

using testkit::cardsOf;
using testkit::coreOf;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

std::string reportID(int i) { return "Bob Aggra:report:" + std::to_string(1700000000 + i); }

// A saved file with n idea reports of Bob Aggra.
luasv::TablePtr withReports(int n, const std::string& mark = "M1") {
  luasv::TablePtr db = DB({}, mark), reports = luasv::NewTable();
  for (int i = 0; i < n; ++i) {
    luasv::TablePtr r = luasv::NewTable();
    r->Set("at", 1700000000 + i);
    r->Set("kind", "idea");
    r->Set("character", "Bob Aggra");
    r->Set("text", "idea " + std::to_string(i));
    r->Set("addonVersion", "1.2.3");
    reports->Set(reportID(i), r);
  }
  db->Set("reports", reports);
  return db;
}

std::vector<std::string> sentIDs(const SyncEnv& env) {
  auto req = protocol::Unmarshal<protocol::ReportsRequest>(env.server->LastBody("/v1/reports"));
  EXPECT_TRUE(req);
  std::vector<std::string> out;
  if (req)
    for (const protocol::Report& r : req->Reports) out.push_back(r.ID);
  return out;
}

TEST(ReportUpload, FortyFiveGoInCallsOfTwentyTwentyAndFive) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(withReports(45)));
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(env.server->Requests("/v1/reports"), 3);
  EXPECT_EQ(env.server->Counts().reports, 45u);
  EXPECT_EQ(sentIDs(env).size(), 5u);
  state::State st = env.State("ACC1");
  for (int i = 0; i < 45; ++i) EXPECT_EQ(st.Sent.at(reportID(i)), "saved") << i;
  EXPECT_TRUE(env.sink->Has({"reports uploaded", "account=ACC1", "sent=20"}));
  EXPECT_TRUE(env.sink->Has({"reports uploaded", "account=ACC1", "sent=5"}));
  // What went up carries the app's version beside the addon's.
  auto req = protocol::Unmarshal<protocol::ReportsRequest>(env.server->LastBody("/v1/reports"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Reports[0].AppVersion, "0.2.61");
  EXPECT_EQ(req->Reports[0].AddonVersion, "1.2.3");
  // Every later pass offers the reports again; none is left unmarked, so nothing goes up.
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/reports"), 3);
}

TEST(ReportUpload, ASlowDownLeavesTheRestForALaterPass) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(withReports(45)));
  env.Fault({.path = "/v1/reports"});  // answered as usual
  env.Fault(
      {.path = "/v1/reports", .status = 429, .headers = {{"Retry-After", "60"}}, .body = "{}"});
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(env.server->Requests("/v1/reports"), 2);
  EXPECT_EQ(env.State("ACC1").Sent.size(), 20u);
  EXPECT_FALSE(env.sink->Has({"report upload"})) << env.sink->Text();
  // While the back-off runs the client refuses by itself; after it the 25 go in two calls.
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/reports"), 2);
  env.clock.Advance(std::chrono::seconds(61));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/reports"), 4);
  EXPECT_EQ(env.server->Counts().reports, 45u);
}

// Only "saved", "duplicate" and "refused" mark; an unknown word leaves its report for a later
// pass (never again in the same one), and a result for a report that was not sent marks nothing.
TEST(ReportUpload, TheAnswerMarksOnlyWhatWasSentAndAnsweredForGood) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(withReports(4)));
  env.Fault({.path = "/v1/reports",
             .status = 200,
             .body = "{\"results\":[{\"id\":\"" + reportID(0) + "\",\"result\":\"saved\"}," +
                     "{\"id\":\"" + reportID(1) + "\",\"result\":\"later\"}," + "{\"id\":\"" +
                     reportID(2) + "\",\"result\":\"refused\",\"reason\":\"spam\"}," +
                     "{\"id\":\"" + reportID(3) + "\",\"result\":\"duplicate\"}," +
                     "{\"id\":\"Ann Aggra:report:5\",\"result\":\"saved\"}]}"});
  auto app = env.Open();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/reports"), 1);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at(reportID(0)), "saved");
  EXPECT_FALSE(st.Done(reportID(1)));
  EXPECT_EQ(st.Sent.at(reportID(2)), "refused");
  EXPECT_EQ(st.Sent.at(reportID(3)), "duplicate");
  EXPECT_FALSE(st.Done("Ann Aggra:report:5"));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "report refused", "reason=spam"})) << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"the server answered for a report that was not sent"}));

  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/reports"), 2);
  EXPECT_EQ(sentIDs(env), std::vector<std::string>{reportID(1)});
  EXPECT_EQ(env.State("ACC1").Sent.at(reportID(1)), "saved");
}

// An answer cut short: the results before the fault mark their reports, the failure is logged
// and the rest waits for the next pass.
TEST(ReportUpload, ACutShortAnswerMarksWhatItHolds) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(withReports(3)));
  env.Fault({.path = "/v1/reports",
             .status = 200,
             .body = "{\"results\":[{\"id\":\"" + reportID(0) +
                     "\",\"result\":\"saved\"},{\"id\":\"" + reportID(1) + "\",\"res"});
  auto app = env.Open();
  app->SyncOnce(env.ctx);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at(reportID(0)), "saved");
  EXPECT_FALSE(st.Done(reportID(1)));
  EXPECT_TRUE(env.sink->Has({"level=WARN", "report upload", "account=ACC1"})) << env.sink->Text();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(sentIDs(env), (std::vector<std::string>{reportID(1), reportID(2)}));
  // (The scripted answer stood in for the server's own, which kept nothing of that call.)
  EXPECT_EQ(env.server->Counts().reports, 2u);
}

// The devserver refuses what the service would.
TEST(ReportUpload, TheDevserverChecksReports) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB({})));
  auto app = env.Open();
  app->SyncOnce(env.ctx);
  AccountPtr acc = app->Accounts().value().at(0);
  protocol::Report ok{.ID = "Bob Aggra:report:5", .Kind = "bug", .Character = "Bob Aggra", .At = 5};
  protocol::Report otherID = ok, longText = ok, rant = ok;
  otherID.ID = "Ann Aggra:report:5";
  longText.ID = "Bob Aggra:report:6", longText.At = 6, longText.Text = std::string(501, 'x');
  rant.ID = "Bob Aggra:report:7", rant.At = 7, rant.Kind = "rant";
  auto got = acc->impl().reportClient->UploadReports(env.ctx, {ok, otherID, longText, rant, ok});
  ASSERT_FALSE(got.Err());
  ASSERT_EQ(got.Value().size(), 5u);
  EXPECT_EQ(got.Value()[0].Result, "saved");
  EXPECT_EQ(got.Value()[1].Result, "refused");
  EXPECT_EQ(got.Value()[2].Result, "refused");
  EXPECT_EQ(got.Value()[3].Result, "refused");
  EXPECT_EQ(got.Value()[4].Result, "duplicate");
  std::vector<protocol::Report> many(21, ok);
  EXPECT_TRUE(acc->impl().reportClient->UploadReports(env.ctx, many).Err());
}

// Once a catch-up made the account's catch-up result, the IDs of its marked reports go into
// Catchup.lua, sorted, and are written again only when they change.
TEST(ReportUpload, ReceivedReportsReachCatchupLua) {
  SyncEnv env;
  luasv::TablePtr db = withReports(3, "MarkAcc001");
  db->Set("faction", "Horde");
  env.Saved("ACC1", SavedText(db));
  auto app = env.Open();
  app->SyncOnce(env.ctx);
  const std::string file =
      base::JoinPath(env.Game().Dir(), "Interface/AddOns/!!OstrelLink/Catchup.lua");
  std::string text = testsupport::ReadFile(file);
  ASSERT_NE(text.find("reportsReceived"), std::string::npos) << text;
  size_t a = text.find(reportID(0)), b = text.find(reportID(1)), c = text.find(reportID(2));
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  auto lua = testsupport::RunLua51Chunk(text);
  EXPECT_EQ(lua.status, 0) << lua.output;

  AccountPtr acc = app->Accounts().value().at(0);
  detail::engineLock engine(coreOf(*app).engineMu);
  EXPECT_EQ(detail::reportsReceived(*acc),
            (std::vector<std::string>{reportID(0), reportID(1), reportID(2)}));
  EXPECT_EQ(cardsOf(*app).uploadReports(env.ctx, *acc),
            detail::receivedChange::unchanged);  // no rewrite
}

}  // namespace
}  // namespace ostrel::desktop
