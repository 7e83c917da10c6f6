#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "internal/testsupport/wait.h"

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

// Counts a context's OnDone calls and lets a test wait for the first one without touching the
// context itself (looking at it could end it on the looking thread).
struct DoneProbe {
  std::atomic<int> calls = 0;
  std::promise<void> first;
  std::shared_ptr<void> handle;

  explicit DoneProbe(const Context& c) {
    handle = c.OnDone([this] {
      if (calls.fetch_add(1) == 0) first.set_value();
    });
  }
  bool WaitFirst(std::chrono::nanoseconds limit) {
    return first.get_future().wait_for(limit) == std::future_status::ready;
  }
};

TEST(Context, CancelPropagatesAndWakesSleepers) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  EXPECT_FALSE(child.Done());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.Sleep(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  // A context derived from an ended one is ended from the start.
  EXPECT_TRUE(child.WithCancel().Done());
  // Cancelling a child leaves its parent running.
  Context p = Context::Background().WithCancel();
  Context c = p.WithCancel();
  c.Cancel();
  EXPECT_FALSE(p.Done());
}

TEST(Context, DeadlineAndCallbacks) {
  Context c = Context::Background().WithTimeout(10ms);
  EXPECT_FALSE(c.Sleep(10s));
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Context::Background().Sleep(1ms));

  Context d = Context::Background().WithCancel();
  int calls = 0;
  auto handle = d.OnDone([&] { ++calls; });
  {
    auto dropped = d.OnDone([&] { calls += 100; });
  }
  d.Cancel();
  d.Cancel();
  EXPECT_EQ(calls, 1);
  d.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
  Context::Background().Cancel();  // the root never ends
  EXPECT_FALSE(Context::Background().Done());
}

// A deadline ends the context as Cancel does: its callbacks run once, without anyone asking the
// context, its children end, and a later Cancel keeps the first reason.
TEST(Context, DeadlineEndsLikeCancel) {
  Context c = Context::Background().WithTimeout(20ms);
  Context child = c.WithCancel();
  DoneProbe own(c), kid(child);
  ASSERT_TRUE(own.WaitFirst(60s)) << "the deadline ran no callback";
  ASSERT_TRUE(kid.WaitFirst(60s)) << "the deadline didn't reach the child";
  c.Cancel();
  child.Cancel();
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(c.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(own.calls, 1);
  EXPECT_EQ(kid.calls, 1);
}

// A parent's deadline ends a child that has a later deadline of its own, and the grandchild
// below it, with the parent's reason.
TEST(Context, ParentDeadlineReachesChild) {
  Context parent = Context::Background().WithTimeout(30ms);
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  DoneProbe kid(child), grandkid(grandchild);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(kid.WaitFirst(60s)) << "the parent's deadline didn't reach the child";
  ASSERT_TRUE(grandkid.WaitFirst(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the child's own hour
  child.Cancel();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(grandchild.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(kid.calls, 1);
  EXPECT_EQ(grandkid.calls, 1);
}

// A deadline already past: the context is over at once, the first look ends it completely, and
// a Cancel afterwards changes nothing.
TEST(Context, PastDeadlineKeepsItsReason) {
  Context c = Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s);
  int calls = 0;
  auto handle = c.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  c.Cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(calls, 1);

  // Cancel before the deadline: the deadline then changes nothing either. The deadline is far
  // enough off that the cancel, two lines on, comes first on any machine.
  auto made = std::chrono::steady_clock::now();
  Context d = Context::Background().WithTimeout(1s);
  DoneProbe probe(d);
  d.Cancel();
  ASSERT_LT(std::chrono::steady_clock::now() - made, 1s);
  std::this_thread::sleep_until(made + 1100ms);  // the deadline has passed
  EXPECT_TRUE(Is(d.Err(), ErrCanceled));
  EXPECT_EQ(probe.calls, 1);
}

// Contexts cancelled long before their deadlines leave nothing behind, and many deadlines at
// once all fire.
TEST(Context, ManyDeadlines) {
  for (int i = 0; i < 1000; ++i) Context::Background().WithTimeout(1h).Cancel();
  std::vector<Context> cs;
  std::atomic<int> ended = 0;
  std::vector<std::shared_ptr<void>> hooks;
  for (int i = 0; i < 50; ++i) {
    cs.push_back(Context::Background().WithTimeout(std::chrono::milliseconds(50 - i)));
    hooks.push_back(cs.back().OnDone([&] { ++ended; }));
  }
  testsupport::Eventually([&] { return ended == 50; });
  EXPECT_EQ(ended, 50);
}

// A grace context runs on past the end of the one it outlives, for the grace period only; its
// own Cancel ends it at once, and one made from an ended context has only the grace left.
TEST(Context, GraceOutlivesTheParentByItsPeriod) {
  Context parent = Context::Background().WithCancel();
  Context grace = parent.WithGrace(200ms);
  EXPECT_FALSE(grace.Deadline());
  DoneProbe probe(grace);
  parent.Cancel();
  EXPECT_FALSE(grace.Done());  // 200 ms are far longer than the two lines between
  ASSERT_TRUE(grace.Deadline());
  EXPECT_TRUE(probe.WaitFirst(testsupport::kPatience));
  EXPECT_TRUE(Is(grace.Err(), ErrDeadlineExceeded));

  // The parent's deadline starts the grace period as its cancel does.
  Context timed = Context::Background().WithTimeout(10ms);
  Context after = timed.WithGrace(10ms);
  testsupport::Eventually([&] { return after.Done(); });
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(Is(after.Err(), ErrDeadlineExceeded));

  Context running = Context::Background().WithCancel();
  Context own = running.WithGrace(1h);
  own.Cancel();
  EXPECT_TRUE(Is(own.Err(), ErrCanceled));
  EXPECT_FALSE(running.Done());

  Context late = parent.WithGrace(1h);  // the parent ended already: the hour starts now
  ASSERT_TRUE(late.Deadline());
  EXPECT_GT(*late.Deadline(), std::chrono::steady_clock::now() + 59min);
  EXPECT_FALSE(late.Done());
  EXPECT_TRUE(parent.WithGrace(0s).Done());
}

// Whether every thread of this process but the calling one is asleep (blocked in a wait), as
// /proc tells: what a fork may safely copy.
bool othersAsleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string tid = e.path().filename().string();
    if (tid == self) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the state follows the name, which may itself hold blanks.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
      return false;
  }
  return true;
}

// A child forked after the timer thread started has none of its own: its deadlines still fire.
TEST(Context, DeadlinesFireInAForkedChild) {
  // Start the parent's timer thread and let it settle into its wait before forking: a fork
  // taken while a new thread is still starting up can leave the child with a lock (the
  // sanitizer's allocator, say) that nobody will ever release.
  Context warm = Context::Background().WithTimeout(1ms);
  DoneProbe warmed(warm);
  ASSERT_TRUE(warmed.WaitFirst(60s));
  Context before = Context::Background().WithTimeout(1h);
  // Every other thread (the timer thread) is asleep in its wait.
  ASSERT_TRUE(testsupport::Eventually(othersAsleep)) << "a thread never went back to its wait";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Context c = Context::Background().WithTimeout(20ms);
    DoneProbe probe(c);
    ::_exit(probe.WaitFirst(60s) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  before.Cancel();
}

}  // namespace
}  // namespace ostrel::base
