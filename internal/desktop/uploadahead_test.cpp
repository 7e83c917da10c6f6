// Uploads with the next batch prepared while one is out: the batches, their order and their marks
// are uploadMarked's; a batch goes out only after the one before it was answered; a stop sends
// nothing more and drops what was prepared; a cancel during a batch's wait ends the pass's upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/uploadahead_internal.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"

namespace ostrel::desktop {
namespace {

using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

const auto kKey = [](const std::string& s) -> const std::string& { return s; };

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += s + ",";
  return out;
}

// A fake transport: prepare notes each batch it is given (in any thread); send, for every batch
// but the last, holds the batch's answer until the following batch is being prepared, so each
// run shows the overlap.
struct fakeTransport {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> prepared;  // the batches prepare was given, joined, in order

  std::string prepare(const base::Context&, const std::vector<std::string>& batch) {
    std::string text = joined(batch);
    {
      std::lock_guard l(mu);
      prepared.push_back(text);
    }
    cv.notify_all();
    return text;
  }
  // Waits (a limit only a hang reaches) until prepare was given `n` batches in all.
  bool awaitPrepared(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::kPatience, [&] { return prepared.size() >= n; });
  }
};

struct sentBatch {
  std::vector<std::string> items;
  size_t first, next;
  std::string prepared;  // what send was handed; "-" for nothing
  bool operator==(const sentBatch&) const = default;
};

// The lists of items, with marks already held, that the cases walk.
struct walkCase {
  const char* name;
  std::vector<std::string> items;
  std::vector<std::string> marked;  // before the upload
};

TEST(UploadMarkedAhead, SendsUploadMarkedsBatchesInOrderEachPreparedWhileTheOneBeforeIsOut) {
  const std::vector<walkCase> cases = {
      {"plain", {"a", "b", "c", "d", "e", "f", "g"}, {}},
      {"marks held", {"a", "b", "c", "d", "e", "f", "g"}, {"b", "e"}},
      // "a" again in the second batch: marked by the first batch's answer, so that batch is made
      // again without it and goes out unprepared.
      {"an item listed twice", {"a", "b", "c", "a", "d", "e"}, {}},
      {"one batch", {"a", "b"}, {}},
  };
  base::Mutex engineMu;  // no App here: the test's own mutex stands for its engine lock
  for (const walkCase& c : cases) {
    SCOPED_TRACE(c.name);
    detail::engineLock engine(engineMu);
    testsupport::TempDir dir;
    // The oracle: uploadMarked over the same items, every answer marking its whole batch.
    state::State plainSt(dir.Join("plain.json"));
    for (const std::string& m : c.marked) plainSt.MarkDone(m, "sent");
    std::vector<sentBatch> want;
    ASSERT_TRUE(detail::uploadMarked(plainSt, c.items, 2, kKey, [&](auto& b) {
      want.push_back({b.items, b.first, b.next, ""});
      for (const std::string& s : b.items) b.Mark(s, "sent");
      return detail::batchEnd::next;
    }));

    state::State st(dir.Join("ahead.json"));
    for (const std::string& m : c.marked) st.MarkDone(m, "sent");
    fakeTransport t;
    std::vector<sentBatch> got;
    bool overlapped = true;
    auto r = detail::uploadMarkedAhead(
        base::Context::Background(), st, c.items, 2, kKey,
        [&](const base::Context& ctx, const std::vector<std::string>& batch) {
          return t.prepare(ctx, batch);
        },
        [&](detail::uploadBatch<std::string>& b, std::string* prepared) {
          got.push_back({b.items, b.first, b.next, prepared ? *prepared : "-"});
          if (got.size() < want.size()) overlapped = overlapped && t.awaitPrepared(got.size());
          for (const std::string& s : b.items) EXPECT_FALSE(st.Done(s));  // not marked before
          for (const std::string& s : b.items) b.Mark(s, "sent");
          return detail::batchEnd::next;
        });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(overlapped);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].items, want[i].items) << i;
      EXPECT_EQ(got[i].first, want[i].first) << i;
      EXPECT_EQ(got[i].next, want[i].next) << i;
    }
    EXPECT_EQ(st.Sent, plainSt.Sent);
    // The first batch goes out unprepared; a later one with what was prepared for exactly it,
    // unless it had to be made again.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].prepared, "-");
    for (size_t i = 1; i < got.size(); ++i) {
      bool remade = std::string(c.name) == "an item listed twice" && i == 1;
      EXPECT_EQ(got[i].prepared, remade ? "-" : joined(got[i].items)) << i;
    }
  }
}

// A batch that stops the upload (a failure, a request to slow down, a save that failed): nothing
// after it is sent or marked, and the batch being prepared meanwhile is cancelled and finished
// before the upload returns.
TEST(UploadMarkedAhead, AStopSendsNothingMoreAndDropsWhatWasPrepared) {
  testsupport::TempDir dir;
  state::State st(dir.Join("state.json"));
  const std::vector<std::string> items{"a", "b", "c", "d", "e", "f", "g"};
  fakeTransport t;
  std::atomic<bool> third = false, cancelled = false, finished = false;
  int sends = 0;
  base::Mutex engineMu;  // no App here: the test's own mutex stands for its engine lock
  detail::engineLock engine(engineMu);
  auto r = detail::uploadMarkedAhead(
      base::Context::Background(), st, items, 2, kKey,
      [&](const base::Context& ctx, const std::vector<std::string>& batch) {
        std::string text = t.prepare(ctx, batch);
        if (batch.front() == "e") {  // the third batch: busy until its context ends
          third = true;
          cancelled = !ctx.Sleep(testsupport::kPatience);
          finished = true;
        }
        return text;
      },
      [&](detail::uploadBatch<std::string>& b, std::string*) {
        ++sends;
        if (sends == 1) {
          for (const std::string& s : b.items) b.Mark(s, "sent");
          return detail::batchEnd::next;
        }
        EXPECT_TRUE(t.awaitPrepared(2));  // the second send: the third batch is being prepared
        EXPECT_TRUE(testsupport::Eventually([&] { return third.load(); }));
        return detail::batchEnd::stop;  // its answer failed: nothing marked
      });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(sends, 2);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(finished);  // joined before the upload returned
  EXPECT_EQ(st.Sent, (state::SentMap{{"a", "sent"}, {"b", "sent"}}));
}

const std::vector<std::pair<std::string, std::string>> kBob = {{"Aggra", "Bob-Aggra"}};

// The whole road against the devserver: a server error on the second batch stops the upload with
// only the first batch marked and nothing after it sent; the next pass sends the rest.
TEST(UploadRecordsAhead, AFailedBatchSendsNothingAfterIt) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1600))), kBob);
  env.Fault({.path = "/v1/records", .status = 0});
  env.Fault({.path = "/v1/records", .status = 500, .body = R"({"error":"broken"})"});
  auto app = env.Open();
  SyncResult first = app->SyncOnce(env.ctx);
  ASSERT_TRUE(first.Err());
  EXPECT_EQ(first.Value().Sent, 500);
  EXPECT_EQ(env.server->Requests("/v1/records"), 2);
  EXPECT_EQ(env.State("ACC1").Sent.size(), 500u);
  EXPECT_EQ(env.server->Counts().records, 500u);

  SyncResult second = app->SyncOnce(env.ctx);
  ASSERT_FALSE(second.Err()) << second.Err()->Text();
  EXPECT_EQ(second.Value().Sent, 1100);
  EXPECT_EQ(env.server->Requests("/v1/records"), 5);
  EXPECT_EQ(env.server->Counts().records, 1600u);
  EXPECT_EQ(env.State("ACC1").Sent.size(), 1600u);
}

// A cancel while the first batch waits for its answer (the second being prepared meanwhile)
// ends the upload: the pass returns the cancellation, nothing more is sent and nothing marked.
TEST(UploadRecordsAhead, ACancelWhileABatchIsOutStopsTheUpload) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1201))), kBob);
  env.Fault({.path = "/v1/records", .delay = devserver::kMaxDelay});
  auto app = env.Open();
  base::Context ctx = env.ctx.WithCancel();
  SyncResult r;
  std::thread pass([&] { r = app->SyncOnce(ctx); });
  bool out = testsupport::Eventually([&] { return env.server->FaultsServed()["slow"] == 1; });
  ctx.Cancel();
  pass.join();
  ASSERT_TRUE(out);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(base::Is(*r.Err(), base::ErrCanceled)) << r.Err()->Text();
  EXPECT_EQ(r.Value().Sent, 0);
  EXPECT_EQ(env.server->Requests("/v1/records"), 1);
  EXPECT_TRUE(env.State("ACC1").Sent.empty());
}

}  // namespace
}  // namespace ostrel::desktop
