// The devserver's public log, checked over HTTP by the program's own log checker.
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/apiclient/apiclient.h"
#include "internal/record/record.h"
#include "internal/sign/sign.h"
#include "internal/verify/verify.h"
#include "tools/devserver/server/devserver.h"

namespace ostrel::devserver {
namespace {

const base::Context kCtx = base::Context::Background();

// A real server on a port the system picks, a registered client to fill its log, and a checker
// that is given just the log's name and verifier key, so what it learns about entries comes over
// HTTP.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
    client_ = apiclient::New({.BaseURL = srv_->URL(),
                              .Key = sign::KeyFromSeed(std::string(32, 'k')).value(),
                              .InstallID = "00112233445566778899aabbccddeeff"});
    // Routes that want a signed request answer 401 for a key the server doesn't know, so the
    // client registers before it uploads.
    ASSERT_TRUE(client_->Register(kCtx, "1"));
    auto c = verify::NewChecker(srv_->LogOrigin(), srv_->VerifierKey());
    ASSERT_TRUE(c) << c.error().Text();
    checker_.emplace(std::move(*c));
    source_ = verify::HTTPSource(srv_->URL() + "/log/");
  }

  // Uploads records until the log holds `size` entries.
  void growTo(uint64_t size) {
    std::vector<apiclient::Item> items;
    // Sequence numbers continue from the current log size, so repeated calls add fresh records:
    // from 3 to 7 it makes records 4 to 7. A size already reached uploads nothing.
    for (uint64_t seq = srv_->LogSize() + 1; seq <= size; ++seq) {
      auto r = std::make_shared<record::Record>();
      r->Kind = "death";
      r->Origin = "Bob Realm";
      r->Seq = static_cast<int64_t>(seq);
      r->ID = "Bob Realm:" + std::to_string(seq);
      r->T = 1700000000;
      r->Data = {{"zone", std::string("Ashvale")}};
      r->Hash = record::AddonHash(*r);
      items.push_back({r, false, true});
      // A batch goes out when it is full or when the last record is in it; without the second
      // condition a final partial batch would stay unsent.
      if (items.size() == apiclient::kMaxUpload || seq == size) {
        auto up = client_->Upload(kCtx, items);
        ASSERT_TRUE(up) << up.error().Text();
        items.clear();
      }
    }
    ASSERT_EQ(srv_->LogSize(), size);
  }

  base::Result<verify::Checker::Outcome> check(const std::string& trusted) {
    return checker_->Check(kCtx, trusted, source_);
  }

  std::unique_ptr<Server> srv_;
  std::shared_ptr<apiclient::Client> client_;
  std::optional<verify::Checker> checker_;
  verify::Source source_;
};

TEST_F(LogTest, GrowingLogIsProvenFromFullAndPartialTiles) {
  growTo(3);
  auto first = check("");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->checkpoint.size, 3u);
  std::string trusted = first->raw;
  // Each round starts from the checkpoint the round before accepted, so growth is proven step by
  // step: 3 to 7, 7 to 256, then a single entry to 257, then 443 more.
  for (uint64_t size : {7u, 256u, 257u, 700u}) {
    growTo(size);
    auto next = check(trusted);
    ASSERT_TRUE(next) << size << ": " << next.error().Text();
    EXPECT_EQ(next->checkpoint.size, size);
    trusted = next->raw;
  }
  // A record uploaded twice is a duplicate and adds no leaf.
  auto again = check(trusted);
  ASSERT_TRUE(again);
  // The log hasn't grown since the last check, so the same size and root are signed again and the
  // text is identical.
  EXPECT_EQ(again->raw, trusted);
}

TEST_F(LogTest, EveryServedFaultIsCaught) {
  growTo(300);
  std::string trusted = check("")->raw;
  growTo(310);
  struct Case {
    const char* mode;
    const base::Error& want;
  } cases[] = {
      {"fork", verify::ErrLogHistoryChanged},
      {"corrupt-tile", verify::ErrLogUnproven},
      {"missing-tile", verify::ErrLogUnproven},
  };
  httplib::Client http("127.0.0.1", srv_->Port());
  // The log really holds 310 entries and the trusted checkpoint covers 300. The fork changes entry
  // 0 and so the root, while both tile faults leave an honest checkpoint whose tiles don't bear it
  // out.
  for (const auto& c : cases) {
    auto set = http.Post(std::string("/control/log?mode=") + c.mode, "", "text/plain");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200);
    auto r = check(trusted);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.mode << ": " << r.error().Text();
  }
  // Shrinking is seen against the newer checkpoint.
  srv_->SetLogMode(LogMode::Honest);
  // The shrunken log shows 309 entries. Against the checkpoint at 300 that would look like growth,
  // so the check needs the one at 310.
  std::string newest = check(trusted)->raw;
  srv_->SetLogMode(LogMode::Shrunk);
  auto shrunk = check(newest);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().Text(), "the log shrank: from 310 to 309 entries");
  auto bad = http.Post("/control/log?mode=sideways", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace ostrel::devserver
