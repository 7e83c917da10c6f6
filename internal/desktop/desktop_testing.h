// Helpers for the package's tests: addon records and saved files written through the Lua
// writer, and a game folder with a devserver to sync against.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/desktop/accounts_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/reach_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"
#include "internal/state/state.h"
#include "internal/testsupport/testsupport.h"
#include "internal/verify/verify.h"
#include "tools/devserver/server/devserver.h"

namespace ostrel::desktop::testkit {

// Lua written by hand in tests with bare field names ({ a = 1 }) in the form saved files have
// ({ ["a"] = 1 }).
inline std::string Lua(const std::string& text) {
  static const std::regex bare(R"(([{,]\s*)([A-Za-z_][A-Za-z0-9_]*)\s*=)");
  return std::regex_replace(text, bare, "$1[\"$2\"] =");
}

// A valid record of origin's chain with its addon hash.
inline record::Record MakeRecord(const std::string& origin, int64_t seq,
                                 const std::string& prev = "00000000") {
  record::Record r;
  r.Kind = "kill";
  r.Origin = origin;
  r.Seq = seq;
  r.ID = origin + ":" + std::to_string(seq);
  r.Prev = prev;
  r.T = 1700000000 + seq;
  r.Data = {{"victimName", std::string("Someone Else")}, {"n", double(seq)}};
  r.Hash = record::AddonHash(r);
  return r;
}

// n records of one origin, chained.
inline std::vector<record::Record> Chain(const std::string& origin, int64_t n, int64_t from = 1) {
  std::vector<record::Record> out;
  std::string prev = "00000000";
  for (int64_t s = from; s < from + n; ++s) {
    out.push_back(MakeRecord(origin, s, prev));
    prev = out.back().Hash;
  }
  return out;
}

// An own record of the character that shows its GUID and faction (what learnIdentities reads).
inline record::Record IdentityRecord(const std::string& origin, const std::string& guid,
                                     int64_t seq = 1) {
  record::Record r = MakeRecord(origin, seq);
  r.Kind = "kill";
  r.Data = {{"killer", guid},
            {"killerName", origin},
            {"killerFaction", std::string("Horde")},
            {"victim", std::string("Player-99-00000001")},
            {"victimName", std::string("Zed Stonemaul")}};
  r.Hash = record::AddonHash(r);
  return r;
}

// An OstrelDB table holding the records (and, when given, more sections).
inline luasv::TablePtr DB(const std::vector<record::Record>& records,
                          const std::string& mark = "M1") {
  luasv::TablePtr db = luasv::NewTable();
  luasv::TablePtr rs = luasv::NewTable();
  for (const record::Record& r : records) rs->Set(r.ID, record::ToTable(r));
  db->Set("records", rs);
  if (!mark.empty()) db->Set("accountMark", mark);
  return db;
}

inline std::string SavedText(const luasv::TablePtr& db) {
  auto text = luasv::Emit({{"OstrelDB", luasv::Value(db)}});
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

// A game folder with WoW accounts, a devserver and the config of an App for them.
class SyncEnv {
 public:
  explicit SyncEnv(devserver::Options opt = {}) : wow_(tmp_.Join("World of Warcraft")) {
    client_ = std::make_unique<testsupport::Client>(wow_.AddClient("_razariz_"));
    if (opt.seed.empty()) opt.seed = std::string(32, 's');
    opt.clock = &clock;
    auto srv = devserver::Server::Start(opt);
    EXPECT_TRUE(srv) << srv.error().Text();
    if (srv) server = std::move(*srv);
    log = std::make_shared<base::Logger>(sink, base::Level::Info, &clock);
  }

  // Writes the account's saved file; characters get folders ("Name-Realm").
  std::string Saved(const std::string& account, const std::string& text,
                    const std::vector<std::pair<std::string, std::string>>& characters = {}) {
    for (const auto& [realm, name] : characters) client_->Character(account, realm, name);
    std::string path = client_->SavedFile(account, text);
    // Each write gets a new time, so a rewrite of equal size still counts as a change.
    testsupport::SetModTime(path, testsupport::At(1700000000 + ++writes_));
    return path;
  }

  Config Cfg() {
    Config c;
    c.GameDir = client_->Dir();
    c.DataDir = tmp_.Join("data");
    c.Server = server->URL();
    c.Version = "0.2.61";
    c.ServerKey = std::make_shared<apiclient::Ed25519Verifier>(server->PublicKey());
    c.Logger = log;
    c.Now = &clock;
    c.Wall = &clock;
    return c;
  }

  // Cfg with the devserver's public log to check against.
  Config CfgWithLog() {
    Config c = Cfg();
    auto checker = verify::NewChecker(server->LogOrigin(), server->VerifierKey());
    EXPECT_TRUE(checker) << checker.error().Text();
    if (checker) c.Checker = std::make_shared<verify::Checker>(std::move(*checker));
    c.Log = verify::HTTPSource(server->URL() + "/log/");
    return c;
  }

  std::unique_ptr<App> Open() { return OpenWith(Cfg()); }
  std::unique_ptr<App> OpenWith(Config c) {
    auto app = desktop::Open(std::move(c));
    EXPECT_TRUE(app) << app.error().Text();
    return app ? std::move(*app) : nullptr;
  }

  void Fault(devserver::Fault f) { ASSERT_TRUE(server->AddFault(std::move(f))); }

  std::string StatePath(const std::string& account) {
    return detail::accountDir(tmp_.Join("data"), account) + "/state.json";
  }
  state::State State(const std::string& account) {
    state::Loaded l = state::Load(StatePath(account));
    EXPECT_FALSE(l.err);
    return l.state ? *l.state : state::State();
  }

  const std::string& Dir() const { return tmp_.Path(); }
  testsupport::Client& Game() { return *client_; }

  base::FakeClock clock{base::SystemClock().Now()};
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::shared_ptr<base::Logger> log;
  std::unique_ptr<devserver::Server> server;
  const base::Context ctx = base::Context::Background();

 private:
  testsupport::TempDir tmp_;
  testsupport::GameFolder wow_;
  std::unique_ptr<testsupport::Client> client_;
  int writes_ = 0;
};

}  // namespace ostrel::desktop::testkit
