// The menu model and its loop, driven by clicks handed to the loop directly; no display needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/tray/hooks_testing.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray::detail {
namespace {

using namespace std::chrono_literals;

// The hooks' world: what they answer and what was asked of them.
using World = testkit::FakeHooks;

// Runs a loop on a thread of its own and sees each refresh.
class Harness {
 public:
  explicit Harness(World& w, std::chrono::nanoseconds tick = 1h) : world_(w), cfg_(w.config()) {
    Loop::Hooks h;
    h.tick = tick;
    h.notify = [this](std::string_view t, std::string_view b, std::string_view u) {
      std::lock_guard l(world_.mu);
      world_.notes.push_back({std::string(t), std::string(b), std::string(u)});
      return base::Result<void>{};
    };
    h.show = [this](const Menu& m) {
      {
        std::lock_guard l(mu_);
        shown_.push_back(m);
      }
      cv_.notify_all();
    };
    h.quit = [this] { ++quits_; };
    loop_ = std::make_unique<Loop>(cfg_, std::move(h));
    thread_ = std::thread([this] {
      loop_->Run(ctx_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Harness() {
    ctx_.Cancel();
    thread_.join();
  }

  // Waits until the loop showed n menus (or a minute passed) and gives the last one.
  Menu WaitShown(size_t n) {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, 60s, [&] { return shown_.size() >= n; })) << "refresh " << n;
    return shown_.empty() ? Menu{} : shown_.back();
  }
  size_t Shown() {
    std::lock_guard l(mu_);
    return shown_.size();
  }
  // Hands the loop a click and waits for the refresh that follows it.
  Menu Click(Event e) {
    size_t n = Shown();
    loop_->Post(e);
    return WaitShown(n + 1);
  }
  bool WaitDone() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return done_.load(); });
  }
  Loop& loop() { return *loop_; }
  base::Context& ctx() { return ctx_; }
  int quits() const { return quits_; }

 private:
  World& world_;
  Config cfg_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Menu> shown_;
  std::atomic<bool> done_{false};
  std::atomic<int> quits_{0};
};

TEST(Menu, AtStart) {
  World w;
  w.startsAtLogin = true;
  Menu m = initialMenu(w.config());
  EXPECT_EQ(m.tooltip, "Ostrel: Hollowmere 0.2.61");
  std::vector<Item> want = {
      {.id = ItemId::Status, .title = "Ostrel: starting", .enabled = false},
      {.id = ItemId::Version, .title = "Version 0.2.61", .enabled = false},
      {.id = ItemId::Open,
       .title = "Open Ostrel",
       .tooltip = "Status, sign in, link characters, settings"},
      {.id = ItemId::Update,
       .title = "Download the new version",
       .tooltip = "Opens the download page on ostrel.example",
       .visible = false},
      {.id = ItemId::Separator, .separator = true},
      {.id = ItemId::StartAtLogin, .title = "Start at login", .checkable = true, .checked = true},
      {.id = ItemId::Quit,
       .title = "Quit",
       .tooltip = "Stop uploading and keeping addon data until the app starts again"},
  };
  EXPECT_EQ(m.items, want);
  w.startsAtLogin = false;
  EXPECT_FALSE(initialMenu(w.config()).Get(ItemId::StartAtLogin).checked);
}

TEST(Menu, EmptyHooksCountAsNothing) {
  Config c;
  c.Version = "dev";
  Menu m = initialMenu(c);
  EXPECT_FALSE(m.Get(ItemId::StartAtLogin).checked);
  Loop::Hooks h;
  h.tick = 1h;
  Menu last;
  h.show = [&](const Menu& s) { last = s; };
  Loop loop(c, h);
  auto ctx = base::Context::Background().WithCancel();
  for (Event e : {Event::Open, Event::Update, Event::StartAtLogin, Event::Quit}) loop.Post(e);
  loop.Run(ctx);  // every click does nothing, then Quit ends it
  EXPECT_EQ(last.Get(ItemId::Status).title, "");
  EXPECT_FALSE(last.Get(ItemId::StartAtLogin).checked);  // no switch: nothing changed
}

TEST(Loop, FirstRefreshIsImmediateThenEveryTick) {
  World w;
  w.status = "Ostrel: waiting for the addon's saved data";
  {
    Harness h(w, 1h);
    // No tick comes within the hour: the first refresh happens at once.
    Menu m = h.WaitShown(1);
    EXPECT_EQ(m.Get(ItemId::Status).title, "Ostrel: waiting for the addon's saved data");
  }
  {
    Harness h(w, 20ms);
    h.WaitShown(1);
    {
      std::lock_guard l(w.mu);
      w.status = "Ostrel: last upload 09:05";
    }
    // Ticks alone bring the new text.
    Menu m = h.WaitShown(h.Shown() + 2);
    EXPECT_EQ(m.Get(ItemId::Status).title, "Ostrel: last upload 09:05");
    EXPECT_GE(h.Shown(), 3u);
  }
  EXPECT_EQ(kRefreshEvery, std::chrono::seconds(3));
}

TEST(Loop, UpdateItemAndNotificationsOncePerVersion) {
  World w;
  Harness h(w);
  Menu m = h.WaitShown(1);
  EXPECT_FALSE(m.Get(ItemId::Update).visible);

  struct Step {
    std::string update, ready;
    bool visible;
    std::string title;
    std::vector<std::string> newNotes;  // titles of notifications this step adds
  } steps[] = {
      {"1.0.0", "", true, "Download version 1.0.0", {"Ostrel 1.0.0 is out"}},
      {"1.0.0", "", true, "Download version 1.0.0", {}},  // same version: no second one
      // Downloaded now: the install is offered, but the version was announced already.
      {"1.0.0", "1.0.0", true, "Install version 1.0.0 now (restarts Ostrel)", {}},
      // A downloaded update waiting and a newer one out: the install of the downloaded one.
      {"1.1.0", "1.0.0", true, "Install version 1.0.0 now (restarts Ostrel)", {}},
      {"1.1.0", "", true, "Download version 1.1.0", {"Ostrel 1.1.0 is out"}},
      {"1.1.0", "1.1.0", true, "Install version 1.1.0 now (restarts Ostrel)", {}},
      {"", "1.2.0", true, "Install version 1.2.0 now (restarts Ostrel)", {"Ostrel 1.2.0 is ready"}},
      {"", "1.2.0", true, "Install version 1.2.0 now (restarts Ostrel)", {}},
      {"", "", false, "Install version 1.2.0 now (restarts Ostrel)", {}},
      // A version announced before comes back: still announced once only.
      {"", "1.2.0", true, "Install version 1.2.0 now (restarts Ostrel)", {}},
  };
  size_t notes = 0;
  for (const Step& s : steps) {
    {
      std::lock_guard l(w.mu);
      w.update = s.update;
      w.ready = s.ready;
    }
    m = h.Click(Event::Tick);
    SCOPED_TRACE(s.update + "/" + s.ready);
    EXPECT_EQ(m.Get(ItemId::Update).visible, s.visible);
    EXPECT_EQ(m.Get(ItemId::Update).title, s.title);
    std::lock_guard l(w.mu);
    ASSERT_EQ(w.notes.size(), notes + s.newNotes.size());
    for (size_t i = 0; i < s.newNotes.size(); ++i)
      EXPECT_EQ(w.notes[notes + i].title, s.newNotes[i]);
    notes = w.notes.size();
  }
  std::lock_guard l(w.mu);
  EXPECT_EQ(w.notes[0], updateMessage("1.0.0", "https://ostrel.example/app"));
  EXPECT_EQ(w.notes[2], readyMessage("1.2.0"));
}

TEST(Loop, FailedNotificationIsNotReported) {
  World w;
  w.update = "2.0.0";
  Config cfg = w.config();
  Loop::Hooks hooks;
  hooks.tick = 1h;
  int tries = 0;
  hooks.notify = [&](std::string_view, std::string_view, std::string_view) {
    ++tries;
    return base::Result<void>(base::Fail(base::Error("no service")));
  };
  Menu last;
  hooks.show = [&](const Menu& m) { last = m; };
  Loop loop(cfg, hooks);
  loop.Post(Event::Tick);
  loop.Post(Event::Quit);
  loop.Run(base::Context::Background());
  EXPECT_EQ(tries, 1);  // the version counts as announced; the item still offers it
  EXPECT_EQ(last.Get(ItemId::Update).title, "Download version 2.0.0");
}

TEST(Loop, UpdateClickInstallsWhenTheDownloadJustFinished) {
  World w;
  w.update = "1.0.0";
  Harness h(w);
  Menu m = h.WaitShown(1);
  EXPECT_EQ(m.Get(ItemId::Update).title, "Download version 1.0.0");
  h.Click(Event::Update);
  {
    std::lock_guard l(w.mu);
    EXPECT_EQ(w.openDownload, 1);
    EXPECT_EQ(w.installNow, 0);
    w.ready = "1.0.0";  // finished since the last refresh; the item still says Download
  }
  m = h.Click(Event::Update);
  std::lock_guard l(w.mu);
  EXPECT_EQ(w.openDownload, 1);
  EXPECT_EQ(w.installNow, 1);
  EXPECT_EQ(m.Get(ItemId::Update).title, "Install version 1.0.0 now (restarts Ostrel)");
}

TEST(Loop, StartAtLoginTwiceEndsWhereItBegan) {
  for (bool start : {false, true}) {
    World w;
    w.startsAtLogin = start;
    Harness h(w);
    EXPECT_EQ(h.WaitShown(1).Get(ItemId::StartAtLogin).checked, start);
    EXPECT_EQ(h.Click(Event::StartAtLogin).Get(ItemId::StartAtLogin).checked, !start);
    EXPECT_EQ(h.Click(Event::StartAtLogin).Get(ItemId::StartAtLogin).checked, start);
    std::lock_guard l(w.mu);
    EXPECT_EQ(w.setStart, (std::vector<bool>{!start, start}));
    EXPECT_EQ(w.startsAtLogin, start);
  }
}

TEST(Loop, StartAtLoginMarkShowsWhatTheSwitchAchieved) {
  // A switch that fails leaves the mark as it was, whichever way it was asked to go; one that
  // works again moves it.
  for (bool start : {false, true}) {
    SCOPED_TRACE(start);
    World w;
    w.startsAtLogin = start;
    w.switchWorks = false;
    Harness h(w);
    EXPECT_EQ(h.WaitShown(1).Get(ItemId::StartAtLogin).checked, start);
    EXPECT_EQ(h.Click(Event::StartAtLogin).Get(ItemId::StartAtLogin).checked, start);
    EXPECT_EQ(h.Click(Event::StartAtLogin).Get(ItemId::StartAtLogin).checked, start);
    w.with([&] { w.switchWorks = true; });
    EXPECT_EQ(h.Click(Event::StartAtLogin).Get(ItemId::StartAtLogin).checked, !start);
    // Each click asks for the opposite of the mark as it stood.
    w.with([&] { EXPECT_EQ(w.setStart, (std::vector<bool>{!start, !start, !start})); });
  }
}

TEST(Loop, OpenClickAndEveryClickRefreshes) {
  World w;
  Harness h(w);
  h.WaitShown(1);
  int before;
  {
    std::lock_guard l(w.mu);
    before = w.statusCalls;
    w.status = "Ostrel: sign in needed (open Ostrel)";
  }
  Menu m = h.Click(Event::Open);
  std::lock_guard l(w.mu);
  EXPECT_EQ(w.openPage, 1);
  EXPECT_EQ(w.statusCalls, before + 1);
  EXPECT_EQ(m.Get(ItemId::Status).title, "Ostrel: sign in needed (open Ostrel)");
}

TEST(Loop, QuitEndsTheLoopOnce) {
  World w;
  Harness h(w);
  h.WaitShown(1);
  h.loop().Post(Event::Quit);
  EXPECT_TRUE(h.WaitDone());
  EXPECT_EQ(h.quits(), 1);
  h.ctx().Cancel();  // a later end changes nothing
  EXPECT_EQ(h.quits(), 1);
}

TEST(Loop, ContextEndFromAnotherThread) {
  World w;
  Harness h(w);
  h.WaitShown(1);
  std::thread([&] { h.ctx().Cancel(); }).join();
  EXPECT_TRUE(h.WaitDone());
  EXPECT_EQ(h.quits(), 1);
}

TEST(Loop, ContextEndedBeforeRun) {
  World w;
  Config cfg = w.config();
  Loop::Hooks hooks;
  int quits = 0, shown = 0;
  hooks.quit = [&] { ++quits; };
  hooks.show = [&](const Menu&) { ++shown; };
  Loop loop(cfg, hooks);
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  loop.Run(ctx);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(shown, 1);  // the one refresh at start
}

TEST(RunHeadless, SameLoopNothingShownEndsWithTheContext) {
  World w;
  w.update = "3.0.0";
  Config cfg = w.config();
  Options opt;
  opt.headless = true;
  opt.tick = 10ms;
  std::atomic<int> seen{0};
  opt.observe = [&](const Menu&) { ++seen; };
  std::vector<std::string> notes;
  opt.notify = [&](std::string_view t, std::string_view, std::string_view) {
    notes.emplace_back(t);
    return base::Result<void>{};
  };
  auto ctx = base::Context::Background().WithCancel();
  std::thread stopper([&] {
    while (seen < 3) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  runTray(ctx, cfg, opt);  // returns once the context ends
  stopper.join();
  EXPECT_GE(seen.load(), 3);
  EXPECT_EQ(notes, (std::vector<std::string>{"Ostrel 3.0.0 is out"}));
}

}  // namespace
}  // namespace ostrel::tray::detail
