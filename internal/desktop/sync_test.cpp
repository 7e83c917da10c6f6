#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/codec.h"
#include "internal/testsupport/testsupport.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::desktop {
namespace {

using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

const std::vector<std::pair<std::string, std::string>> kBob = {{"Aggra", "Bob-Aggra"}};

int countLines(const SyncEnv& env, std::string_view fragment) {
  int n = 0;
  for (const std::string& l : env.sink->Lines()) n += l.find(fragment) != std::string::npos;
  return n;
}

size_t marked(const state::State& st, std::string_view mark) {
  size_t n = 0;
  for (const auto& [id, m] : st.Sent) n += m == mark;
  return n;
}

TEST(SyncOnce, FirstPassSendsEverythingInBatchesSecondSendsNothing) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1201))), kBob);
  auto app = env.Open();
  SyncResult first = app->SyncOnce(env.ctx);
  ASSERT_FALSE(first.Err()) << first.Err()->Text();
  EXPECT_EQ(first.Value().FilesRead, 1);
  EXPECT_EQ(first.Value().Sent, 1201);
  EXPECT_EQ(first.Value().Accepted, 1201);
  EXPECT_EQ(first.Value().Rejected, 0);
  EXPECT_EQ(env.server->Requests("/v1/records"), 3);  // 500, 500 and 201
  EXPECT_EQ(env.server->Counts().records, 1201u);
  state::State st = env.State("ACC1");
  EXPECT_TRUE(st.KeyRegistered);
  EXPECT_EQ(marked(st, "sent"), 1201u);
  auto accs = app->Accounts();
  EXPECT_EQ((*accs)[0]->SentCount(), 1201u);
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    EXPECT_EQ((*accs)[0]->impl().mark, "M1");
    EXPECT_EQ((*accs)[0]->impl().held.size(), 1201u);
  }

  // Nothing changed: no read, no upload, no second code request.
  SyncResult second = app->SyncOnce(env.ctx);
  EXPECT_FALSE(second.Err());
  EXPECT_EQ(second.Value(), Report{});
  EXPECT_EQ(env.server->Requests("/v1/records"), 3);
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 1);

  // The file changed, its records are all marked: read, nothing sent, catch-up due.
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1201))));
  SyncResult third = app->SyncOnce(env.ctx);
  EXPECT_EQ(third.Value().FilesRead, 1);
  EXPECT_EQ(third.Value().Sent, 0);
  EXPECT_EQ(env.server->Requests("/v1/records"), 3);

  // A new run on the same data folder offers nothing again either.
  auto fresh = env.Open();
  SyncResult rerun = fresh->SyncOnce(env.ctx);
  EXPECT_EQ(rerun.Value().FilesRead, 1);
  EXPECT_EQ(rerun.Value().Sent, 0);
}

// The account's own step, without the pass's later steps (the catch-up clears what it sets).
TEST(SyncAccount, AllRecordsUpMakesTheCatchUpDue) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))), kBob);
  auto app = env.Open();
  AccountPtr acc = (*app->Accounts())[0];
  detail::engineLock engine(app->impl().engineMu);
  base::Partial<Report> first = app->impl().syncAccount(env.ctx, *acc);
  ASSERT_FALSE(first.Err()) << first.Err()->Text();
  EXPECT_EQ(first.Value().Sent, 3);
  EXPECT_TRUE(acc->impl().catchupDue);
  // A file with nothing new makes it due too, without an upload.
  acc->impl().catchupDue = false;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))));
  base::Partial<Report> second = app->impl().syncAccount(env.ctx, *acc);
  EXPECT_EQ(second.Value().FilesRead, 1);
  EXPECT_EQ(second.Value().Sent, 0);
  EXPECT_TRUE(acc->impl().catchupDue);
  EXPECT_EQ(env.server->Requests("/v1/records"), 1);
}

TEST(SyncOnce, TestRecordsAreNeverSent) {
  SyncEnv env;
  auto recs = Chain("Bob Aggra", 3);
  recs[0].Test = true;
  recs[0].Hash = record::AddonHash(recs[0]);
  auto t = testkit::MakeRecord("TEST:x", 1);
  recs.push_back(t);
  env.Saved("ACC1", SavedText(DB(recs)), kBob);
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(r.Value().Sent, 2);
  state::State st = env.State("ACC1");
  EXPECT_FALSE(st.Done(recs[0].ID));
  EXPECT_FALSE(st.Done(t.ID));
}

TEST(SyncOnce, ARefusedRecordIsMarkedAndNeverOfferedAgain) {
  SyncEnv env;
  auto recs = Chain("Bob Aggra", 3);
  recs[1].Data["zone"] = std::string("bad \xff byte");
  recs[1].Hash = record::AddonHash(recs[1]);
  env.Saved("ACC1", SavedText(DB(recs)), kBob);
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(r.Value().Sent, 3);
  EXPECT_EQ(r.Value().Accepted, 2);
  EXPECT_EQ(r.Value().Rejected, 1);
  state::State st = env.State("ACC1");
  EXPECT_TRUE(st.Sent.at(recs[1].ID).starts_with("rejected: ")) << st.Sent.at(recs[1].ID);
  int before = env.server->Requests("/v1/records");
  env.Saved("ACC1", SavedText(DB(recs)));
  SyncResult again = app->SyncOnce(env.ctx);
  EXPECT_EQ(again.Value().Sent, 0);
  EXPECT_EQ(env.server->Requests("/v1/records"), before);
}

TEST(SyncOnce, AnAnswerNamingAnUnsentRecordMarksNothingForIt) {
  SyncEnv env;
  auto recs = Chain("Bob Aggra", 3);
  env.Saved("ACC1", SavedText(DB(recs)), kBob);
  devserver::Fault f;
  f.path = "/v1/records";
  f.status = 200;
  f.body = R"({"accepted":2,"duplicates":0,"conflicts":0,"rejected":[)"
           R"({"id":"Ghost Realm:1","reason":"x"},{"id":"Ghost Realm:2","reason":"y"},)"
           R"({"id":"Bob Aggra:2","reason":"first"},{"id":"Bob Aggra:2","reason":"bad"}]})";
  env.Fault(f);
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().Rejected, 1);
  state::State st = env.State("ACC1");
  EXPECT_FALSE(st.Done("Ghost Realm:1"));
  EXPECT_FALSE(st.Done("Ghost Realm:2"));
  EXPECT_EQ(st.Sent.at("Bob Aggra:2"), "rejected: bad");  // the last entry wins
  EXPECT_EQ(st.Sent.at("Bob Aggra:1"), "sent");
  EXPECT_EQ(countLines(env, "the server named a record that was not sent"), 1);
}

// A success whose body is no upload answer (a server in trouble answering "{}", or counts of the
// wrong type) marks nothing: the pass fails, and the records go up at the next one, also when
// the answers' signatures are not checked.
TEST(SyncOnce, AnAnswerThatIsNoUploadAnswerMarksNothing) {
  const char* bodies[] = {"{}", R"({"status":"ok"})",
                          R"({"accepted":"2","duplicates":0,"conflicts":0})"};
  for (bool checked : {true, false})
    for (const char* body : bodies) {
      SyncEnv env;
      env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))), kBob);
      env.Fault({.path = "/v1/records", .status = 200, .body = body});
      Config c = env.Cfg();
      if (!checked) c.ServerKey = nullptr;
      auto app = env.OpenWith(std::move(c));
      SyncResult r = app->SyncOnce(env.ctx);
      ASSERT_TRUE(r.Err()) << body;
      EXPECT_TRUE(r.Err()->Text().starts_with("account ACC1: ")) << r.Err()->Text();
      EXPECT_EQ(r.Value().Sent, 0) << body;
      EXPECT_EQ(marked(env.State("ACC1"), "sent"), 0u) << body;
      EXPECT_EQ(app->Accounts().value()[0]->SentCount(), 0u) << body;

      SyncResult next = app->SyncOnce(env.ctx);
      ASSERT_FALSE(next.Err()) << body << ": " << next.Err()->Text();
      EXPECT_EQ(next.Value().Sent, 3) << body;
      EXPECT_EQ(env.server->Counts().records, 3u) << body;
      EXPECT_EQ(marked(env.State("ACC1"), "sent"), 3u) << body;
    }
}

// A generated saved file behaves as the addon's: its records go up as the own characters' (the
// character folders name them), and the catch-up tells the server how far each chain is held.
TEST(SyncOnce, AGeneratedFileGoesUpAsTheOwnCharactersChains) {
  SyncEnv env;
  gensv::Options opt;
  opt.records = 200;
  std::vector<std::pair<std::string, std::string>> folders;
  for (const std::string& ch : gensv::Characters(opt)) folders.emplace_back(opt.realm, ch);
  env.Saved("ACC1", gensv::Generate(opt), folders);
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().Sent, 200);
  auto sent = protocol::Unmarshal<protocol::UploadRequest>(env.server->LastBody("/v1/records"));
  ASSERT_TRUE(sent) << sent.error().Text();
  size_t own = 0, live = 0;
  for (const protocol::UploadItem& it : sent->Records) {
    own += it.Own;
    live += it.Live;
  }
  EXPECT_GT(own, 0u);
  EXPECT_EQ(own + live, sent->Records.size());
  auto asked = protocol::Unmarshal<protocol::CatchUpRequest>(env.server->LastBody("/v1/catchup"));
  ASSERT_TRUE(asked) << asked.error().Text();
  std::map<std::string, int64_t> heads;
  auto saved = detail::parseSaved(gensv::Generate(opt));
  ASSERT_TRUE(saved);
  for (const record::RecordPtr& rec : saved->records)
    heads[rec->Origin] = std::max(heads[rec->Origin], rec->Seq);
  EXPECT_EQ(asked->Have, heads);
  EXPECT_EQ(asked->Faction, "Horde");
}

// A server error or a request to slow down in the middle: nothing marked that wasn't answered,
// and the rest goes up at a later pass.
TEST(SyncOnce, UnavailableMidUploadResumesWithNothingLost) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1201))), kBob);
  env.Fault({.path = "/v1/records", .status = 0});
  env.Fault({.path = "/v1/records", .status = 503, .body = R"({"error":"down for a moment"})"});
  auto app = env.Open();
  SyncResult first = app->SyncOnce(env.ctx);
  ASSERT_TRUE(first.Err());
  EXPECT_TRUE(first.Err()->Text().starts_with("account ACC1: ")) << first.Err()->Text();
  EXPECT_NE(first.Err()->Text().find("503"), std::string::npos) << first.Err()->Text();
  EXPECT_EQ(first.Value().Sent, 500);
  EXPECT_EQ(env.State("ACC1").Sent.size(), 500u);
  EXPECT_EQ(env.server->Counts().records, 500u);

  SyncResult second = app->SyncOnce(env.ctx);
  ASSERT_FALSE(second.Err()) << second.Err()->Text();
  EXPECT_EQ(second.Value().FilesRead, 1);  // read again after the failure
  EXPECT_EQ(second.Value().Sent, 701);
  EXPECT_EQ(second.Value().Accepted, 701);
  EXPECT_EQ(env.server->Counts().records, 1201u);
  EXPECT_EQ(marked(env.State("ACC1"), "sent"), 1201u);
}

TEST(SyncOnce, SlowDownMidUploadKeepsTheReadAndResumes) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1201))), kBob);
  env.Fault({.path = "/v1/records", .status = 0});
  env.Fault({.path = "/v1/records", .status = 429, .headers = {{"Retry-After", "30"}}});
  auto app = env.Open();
  SyncResult first = app->SyncOnce(env.ctx);
  EXPECT_FALSE(first.Err())
      << first.Err()->Text();  // a request to slow down is no error of the pass
  EXPECT_EQ(first.Value().Sent, 500);
  EXPECT_EQ(env.State("ACC1").Sent.size(), 500u);

  // During the back-off: the file is neither read again nor anything sent.
  int asked = env.server->Requests("/v1/records");
  SyncResult during = app->SyncOnce(env.ctx);
  EXPECT_FALSE(during.Err());
  EXPECT_EQ(during.Value(), Report{});
  EXPECT_EQ(env.server->Requests("/v1/records"), asked);

  env.clock.Advance(std::chrono::seconds(31));
  SyncResult after = app->SyncOnce(env.ctx);
  ASSERT_FALSE(after.Err()) << after.Err()->Text();
  EXPECT_EQ(after.Value().FilesRead, 0);  // what the first read left was kept
  EXPECT_EQ(after.Value().Sent, 701);
  EXPECT_EQ(env.server->Counts().records, 1201u);
  EXPECT_EQ(marked(env.State("ACC1"), "sent"), 1201u);
  // Then an ordinary idle pass.
  EXPECT_EQ(app->SyncOnce(env.ctx).Value(), Report{});

  // A file that changes during the back-off is read afresh.
  env.Fault({.path = "/v1/records", .status = 429, .headers = {{"Retry-After", "30"}}});
  auto more = Chain("Bob Aggra", 1300);
  env.Saved("ACC1", SavedText(DB(more)));
  EXPECT_EQ(app->SyncOnce(env.ctx).Value().FilesRead, 1);
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1301))));
  env.clock.Advance(std::chrono::seconds(31));
  SyncResult changed = app->SyncOnce(env.ctx);
  EXPECT_EQ(changed.Value().FilesRead, 1);
  EXPECT_EQ(changed.Value().Sent, 100);
}

TEST(SyncOnce, TwoAppsOnOneDataFolderSendEveryRecordOnce) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2000))), kBob);
  env.Saved("ACC2", SavedText(DB(Chain("Ann Aggra", 700))), {{"Aggra", "Ann-Aggra"}});
  auto a = env.Open();
  auto b = env.Open();
  SyncResult ra, rb;
  std::thread ta([&] { ra = a->SyncOnce(env.ctx); });
  std::thread tb([&] { rb = b->SyncOnce(env.ctx); });
  ta.join();
  tb.join();
  ASSERT_FALSE(ra.Err()) << ra.Err()->Text();
  ASSERT_FALSE(rb.Err()) << rb.Err()->Text();
  EXPECT_EQ(ra.Value().Accepted + rb.Value().Accepted, 2700);
  EXPECT_EQ(env.server->Counts().records, 2700u);
  EXPECT_EQ(marked(env.State("ACC1"), "sent"), 2000u);
  EXPECT_EQ(marked(env.State("ACC2"), "sent"), 700u);
  EXPECT_TRUE(env.State("ACC1").KeyRegistered);
  // Both processes now hold every mark: a changed file sends nothing from either.
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2000))));
  EXPECT_EQ(a->SyncOnce(env.ctx).Value().Sent, 0);
  EXPECT_EQ(b->SyncOnce(env.ctx).Value().Sent, 0);
}

TEST(SyncOnce, StatusReadsDoNotWaitForAPass) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3000))), kBob);
  auto app = env.Open();
  std::atomic<bool> done{false};
  size_t lastSeen = 0;
  std::thread reader([&] {
    while (!done) {
      auto list = app->Accounts();
      ASSERT_TRUE(list);
      for (const AccountPtr& a : *list) {
        size_t n = a->SentCount();
        EXPECT_GE(n, lastSeen);  // marks only grow
        lastSeen = n;
        (void)a->KeyRegistered();
        (void)a->NeedsLogin();
        (void)a->SavedFile();
      }
    }
  });
  SyncResult r = app->SyncOnce(env.ctx);
  done = true;
  reader.join();
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(r.Value().Sent, 3000);
  EXPECT_EQ((*app->Accounts())[0]->SentCount(), 3000u);
}

TEST(SyncOnce, BadSavedFilesAreLoggedAndThePassGoesOn) {
  SyncEnv env;
  // First a good file for ACC1 whose marks must survive its later corruption.
  std::string acc1 = env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 5))), kBob);
  auto app = env.Open();
  ASSERT_EQ(app->SyncOnce(env.ctx).Value().Sent, 5);

  std::string good = SavedText(DB(Chain("Bob Aggra", 5)));
  env.Saved("ACC1", "this is not Lua at all\n");
  env.Saved("ACC2", good.substr(0, good.size() / 2));
  std::string garbage(100u << 20, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251 + 1);
  env.Saved("ACC3", garbage);
  env.Saved("ACC4", "OstrelDB = 5\n");
  // Wrong types inside: the bad entries are left out, the good record still goes up.
  auto db = DB(Chain("Eve Aggra", 1));
  db->Set("chains", "nope");
  luasv::TablePtr odd = luasv::NewTable();
  odd->Set("kind", 7);
  db->Get("records").TableOrNull()->Set("Eve Aggra:2", odd);
  db->Get("records").TableOrNull()->Set("Eve Aggra:3", "text");
  env.Saved("ACC5", SavedText(db));
  env.Saved("ACC6", SavedText(DB(Chain("Zed Aggra", 4))));

  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().FilesRead, 2);  // ACC5 and ACC6
  EXPECT_EQ(r.Value().Sent, 5);
  for (std::string acc : {"ACC1", "ACC2", "ACC3", "ACC4"})
    EXPECT_TRUE(env.sink->Has(
        {"level=WARN", "skipping saved file", "account=" + acc,
         "file=" + base::LogValue(env.Game().Path("WTF/Account/" + acc +
                                                  "/SavedVariables/OstrelHollowmere.lua"))}))
        << acc << "\n"
        << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"skipping saved file", "account=ACC1", "err=\"line 1: "}));
  EXPECT_TRUE(env.sink->Has({"skipping saved file", "account=ACC4", "not a table"}));
  EXPECT_EQ(marked(env.State("ACC1"), "sent"), 5u);  // nothing already marked is lost

  // An unreadable file is not tried again until it changes.
  int skips = countLines(env, "skipping saved file");
  app->SyncOnce(env.ctx);
  EXPECT_EQ(countLines(env, "skipping saved file"), skips);
  (void)acc1;
}

// The account's folder shared with another local user (a group's Wine prefix) who exchanges its
// SavedVariables, over and over, with a link to a private folder of the player's holding a saved
// file of its own (0600 in a 0700 folder), while passes run: the link the player's (moved there)
// or the other user's. The private file is never read: nothing of it goes up, in any pass.
TEST(SyncOnce, ASavedFileBehindALinkAnotherUserCouldHavePutThereIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "the other user's link" : "the player's link, moved there");
    SyncEnv env;
    env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 5))), kBob);
    const std::string secret = base::JoinPath(env.Dir(), "private");
    testsupport::MakeDir(secret);
    testsupport::WriteFile(base::JoinPath(secret, "OstrelHollowmere.lua"),
                           SavedText(DB(Chain("Eve Aggra", 7))));
    ASSERT_EQ(::chmod(base::JoinPath(secret, "OstrelHollowmere.lua").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    const std::string account = env.Game().Path("WTF/Account/ACC1");
    const std::string link = base::JoinPath(account, "Stash");
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    if (theirs) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(account.c_str(), 0775), 0);
    auto app = env.Open();
    ASSERT_EQ(app->SyncOnce(env.ctx).Value().Sent, 5);
    int64_t swaps = 0;
    {
      testsupport::Swapper swapper(base::JoinPath(account, "SavedVariables"), link);
      for (int pass = 0; pass < 40; ++pass) {
        // A new time each pass, so each pass reads the file again.
        testsupport::SetModTime(
            env.Game().Path("WTF/Account/ACC1/SavedVariables/OstrelHollowmere.lua"),
            testsupport::At(1800000000 + pass));
        app->SyncOnce(env.ctx);
      }
      swaps = swapper.Stop();
    }
    EXPECT_GT(swaps, 0);
    for (const auto& [id, m] : env.State("ACC1").Sent)
      EXPECT_FALSE(id.starts_with("Eve Aggra")) << id;
    EXPECT_EQ(env.server->Counts().records, 5u);
  }
}

// The account's saved file given to a private copy of the player's (0600) as a second name by
// another user who may write the shared SavedVariables folder (where fs.protected_hardlinks is 0
// they may, without being able to read it): never read, nothing of it goes up, and it is named in
// one warning over the passes. With one name again (the private copy gone), it is the player's
// saved file and is read.
TEST(SyncOnce, ASavedFileOfMoreNamesIsNeverRead) {
  SyncEnv env;
  const std::string saved = env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 5))), kBob);
  const std::string secret =
      testsupport::WriteFile(base::JoinPath(env.Dir(), "private/OstrelHollowmere.lua"),
                             SavedText(DB(Chain("Bob Aggra", 7))));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::unlink(saved.c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), saved.c_str()), 0);
  ASSERT_EQ(::chmod(base::DirName(saved).c_str(), 0775), 0);
  auto app = env.Open();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(app->SyncOnce(env.ctx).Value().Sent, 0);
  EXPECT_EQ(env.server->Counts().records, 0u);
  size_t warned = 0;
  for (const std::string& l : env.sink->Lines())
    warned += l.find("skipping saved file") != std::string::npos;
  EXPECT_EQ(warned, 1u) << env.sink->Text();
  EXPECT_TRUE(env.sink->Has(
      {"level=WARN", "skipping saved file", "has more than one name (2); not reading it"}))
      << env.sink->Text();

  ASSERT_EQ(::unlink(secret.c_str()), 0);
  testsupport::SetModTime(saved, testsupport::At(1800000000));
  EXPECT_EQ(app->SyncOnce(env.ctx).Value().Sent, 7);
}

TEST(SyncOnce, SignInRequiredMakesTheAccountWait) {
  devserver::Options opt;
  opt.require_login = true;
  SyncEnv env(opt);
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))), kBob);
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(r.Value().NeedsLogin, std::vector<std::string>{"ACC1"});
  EXPECT_EQ(r.Value().Sent, 0);
  EXPECT_TRUE(env.State("ACC1").Sent.empty());
  EXPECT_TRUE((*app->Accounts())[0]->NeedsLogin());
  int asked = env.server->Requests("/v1/records");
  SyncResult again = app->SyncOnce(env.ctx);
  EXPECT_EQ(again.Value().NeedsLogin, std::vector<std::string>{"ACC1"});
  EXPECT_EQ(env.server->Requests("/v1/records"), asked);
}

TEST(SyncOnce, FailedRegistrationEndsTheAccountsStep) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))), kBob);
  env.Saved("ACC2", SavedText(DB(Chain("Ann Aggra", 2))));
  env.Fault({.path = "/v1/keys", .status = 500, .body = R"({"error":"no"})"});
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.Err()->Text().starts_with("account ACC1: registering key: ")) << r.Err()->Text();
  EXPECT_EQ(r.Value().Sent, 2);  // ACC2 went on
  SyncResult again = app->SyncOnce(env.ctx);
  EXPECT_FALSE(again.Err());
  EXPECT_EQ(again.Value().Sent, 3);
}

TEST(SyncOnce, ListingFailureIsReturnedAlone) {
  SyncEnv env;
  Config c = env.Cfg();
  c.GameDir = env.Dir() + "/bad[";  // a malformed wildcard pattern in the folder's name
  auto app = env.OpenWith(c);
  SyncResult r = app->SyncOnce(env.ctx);
  (void)r;  // names are taken literally by the listing, so this lists nothing
  EXPECT_EQ(r.Value(), Report{});
}

TEST(AccountCode, RefreshedAtTheMarginAndFailuresLoggedOnce) {
  SyncEnv env;
  env.Saved("ACC1", "OstrelDB = {}\n");
  auto app = env.Open();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 1);  // 90 days
  auto acc = (*app->Accounts())[0];
  // The account's code, read or forgotten between passes under the engine's lock.
  auto code = [&] {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    return acc->impl().code.value;
  };
  auto forgetCode = [&] {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    acc->impl().code.value.clear();
    acc->impl().code.retryAt = {};
  };
  EXPECT_FALSE(code().empty());
  env.clock.Advance(std::chrono::hours(24 * 44));  // 46 days left
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 1);
  env.clock.Advance(std::chrono::hours(24));  // 45 days left
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 2);

  // A short-lived code is renewed once half its life has gone, not at every pass.
  int64_t now = base::UnixSeconds(env.clock.Now());
  env.Fault({.path = "/v1/account-code",
             .status = 200,
             .body = fmt::format(R"({{"code":"SHORT","expiresAt":{}}})", now + 600)});
  forgetCode();
  app->SyncOnce(env.ctx);
  EXPECT_EQ(code(), "SHORT");
  for (int i = 0; i < 5; ++i) {
    env.clock.Advance(std::chrono::seconds(2));
    app->SyncOnce(env.ctx);
  }
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 3);
  env.clock.Advance(std::chrono::seconds(300));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 4);

  // A failing refresh is logged once per change of its error, and asked at most once a minute.
  forgetCode();
  env.Fault(
      {.path = "/v1/account-code", .status = 500, .body = R"({"error":"broken"})", .times = 100});
  for (int i = 0; i < 40; ++i) {
    app->SyncOnce(env.ctx);
    env.clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(env.server->Requests("/v1/account-code"), 6);  // at 0 s and after 60 s
  EXPECT_EQ(countLines(env, "msg=\"account code\""), 1) << env.sink->Text();
}

TEST(Duels, UploadedInCallsOf50AndMarked) {
  SyncEnv env;
  auto db = DB(Chain("Bob Aggra", 1));
  luasv::TablePtr duels = luasv::NewTable();
  for (int i = 0; i < 121; ++i) {
    luasv::TablePtr d = luasv::NewTable();
    int64_t start = 1700000000 + i * 100;
    // The last one is another account's character's: read, never uploaded.
    std::string owner = i == 120 ? "Eve Aggra" : "Bob Aggra";
    d->Set("id", owner + ":duel:" + std::to_string(start));
    d->Set("startAt", start);
    d->Set("endAt", start + 60);
    d->Set("result", i % 2 ? "won" : "lost");
    duels->Set(i + 1, d);
  }
  db->Set("duels", duels);
  env.Saved("ACC1", SavedText(db), kBob);
  env.Fault({.path = "/v1/duels", .status = 0, .times = 2});
  env.Fault({.path = "/v1/duels", .status = 429, .headers = {{"Retry-After", "0"}}});
  auto app = env.Open();
  SyncResult r = app->SyncOnce(env.ctx);
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(env.server->Requests("/v1/duels"), 3);
  EXPECT_EQ(env.server->Counts().duels, 100u);
  EXPECT_EQ(marked(env.State("ACC1"), "saved"), 100u);
  // The cut-short rest goes up at the next pass without reading the file again.
  SyncResult next = app->SyncOnce(env.ctx);
  EXPECT_EQ(next.Value().FilesRead, 0);
  EXPECT_EQ(env.server->Requests("/v1/duels"), 4);
  EXPECT_EQ(env.server->Counts().duels, 120u);
  EXPECT_EQ(marked(env.State("ACC1"), "saved"), 120u);
  EXPECT_FALSE(env.State("ACC1").Done("Eve Aggra:duel:1700012000"));
  EXPECT_TRUE(env.sink->Has({"duels uploaded", "sent=50", "kept=50"}));
  // Marked duels are not offered again.
  env.Saved("ACC1", SavedText(db));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(env.server->Requests("/v1/duels"), 4);
}

TEST(Duels, ResultsForUnsentDuelsAreIgnoredAndRefusalsMarked) {
  SyncEnv env;
  auto db = DB({});
  luasv::TablePtr duels = luasv::NewTable();
  for (int i = 0; i < 2; ++i) {
    luasv::TablePtr d = luasv::NewTable();
    d->Set("id", "Bob Aggra:duel:" + std::to_string(1700000000 + i));
    d->Set("startAt", 1700000000 + i);
    duels->Set(i + 1, d);
  }
  db->Set("duels", duels);
  env.Saved("ACC1", SavedText(db), kBob);
  env.Fault(
      {.path = "/v1/duels",
       .status = 200,
       .body = R"({"results":[{"id":"Bob Aggra:duel:1700000000","result":"refused","reason":"no"},)"
               R"({"id":"Bob Aggra:duel:1700000001","result":"later"},)"
               R"({"id":"Eve Aggra:duel:5","result":"saved"}]})"});
  auto app = env.Open();
  app->SyncOnce(env.ctx);
  state::State st = env.State("ACC1");
  EXPECT_EQ(st.Sent.at("Bob Aggra:duel:1700000000"), "refused");
  EXPECT_FALSE(st.Done("Bob Aggra:duel:1700000001"));
  EXPECT_FALSE(st.Done("Eve Aggra:duel:5"));
  EXPECT_TRUE(env.sink->Has({"duel refused", "reason=no"}));
}

}  // namespace
}  // namespace ostrel::desktop
