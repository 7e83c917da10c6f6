// Timings of the status page.
//
//   ui-bench [renders]
//
// 1. Rendering: the whole answer to GET / (guard, snapshot copy, duel charts, template) for a
//    snapshot of 4 WoW accounts with 40 characters and 10 coached duel cards, each with a chart
//    of realistic size (health every second of a 90 s fight on both sides, control bars, uses,
//    five findings with evidence). Prints the page's size and the median and 99th-percentile
//    time of one render.
// 2. Load: 20 connections at once, each sending 10 GET / over keep-alive HTTP (200 requests);
//    prints errors, the slowest answer and the total time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/ui/ui.h"

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

desktop::Status snapshot() {
  desktop::Status s;
  s.Version = "1.4.0";
  s.LatestApp = "1.5.0";
  auto now = base::SystemClock().Now();
  for (int a = 0; a < 4; ++a) {
    desktop::AccountStatus acc;
    acc.Name = fmt::format("WOWACCOUNT{}", a + 1);
    for (int i = 0; i < 10; ++i) {
      // Last-seen times step back 20 hours per character, from now to 180 hours ago; the first
      // eight go into Recent and the two oldest (160 and 180 hours) into Older.
      wowpath::Character c{fmt::format("Character{}{} Stormrage", a, i),
                           now - std::chrono::hours(20 * i)};
      (i < 8 ? acc.Recent : acc.Older).push_back(c);
    }
    acc.SignedInAs = a % 2 ? "" : "player";
    acc.Linked = {{"Player-1-00000001", "Character00 Stormrage", "confirmed"}};
    acc.Sent = 1000 + a;
    s.Accounts.push_back(acc);
  }
  for (int d = 0; d < 10; ++d) {
    desktop::DuelCard c;
    c.ID = fmt::format("Character00 Stormrage:duel:{}", 1700000000 + d * 300);
    c.Account = "WOWACCOUNT1";
    c.Character = "Character00 Stormrage";
    c.Opponent = fmt::format("Opponent{} Nightslayer", d);
    c.Result = d % 2 ? "lost" : "won";
    c.Zone = "Alterac Mountains";
    c.Start = now - std::chrono::minutes(5 * d);
    // A reference into the card, so all that is filled in through it must be there before the card
    // is copied into s.Duels.
    auto& r = c.Report;
    r.Length = 90;
    for (int t = 0; t <= 90; ++t) {
      r.Me.Health.push_back({double(t), 100 - t * 0.7 + (t % 7)});
      // Offset by 0.4 s so that the two curves share no sample times. At t = 90 the formulas give
      // 43 for Me and 5.5 for Them.
      r.Them.Health.push_back({t + 0.4, 100 - t * 1.05 + (t % 5)});
    }
    // Starts are 10 s apart, so the last control bars (k = 7) end at 79.5 and 81 s, inside the 90
    // s fight.
    for (int k = 0; k < 8; ++k) {
      r.Me.CC.push_back({"Kidney Shot", 5.0 + k * 10, 9.5 + k * 10, k % 3 ? "expired" : "broken"});
      r.Them.CC.push_back({"Hammer of Justice", 8.0 + k * 10, 11.0 + k * 10, "freed"});
    }
    for (int k = 0; k < 6; ++k) {
      r.Me.Cooldowns.push_back({"Divine Shield", 12.0 + k * 13});
      r.Them.Cooldowns.push_back({"Evasion", 7.0 + k * 14});
    }
    r.Me.Build = linkaddon::DuelBuild{
        "Retribution", {11, 5, 35}, {"Seal of Command", "Repentance", "Vengeance"}};
    r.Them.Build = linkaddon::DuelBuild{"Combat", {15, 31, 5}, {"Adrenaline Rush", "Blade Flurry"}};
    for (int f = 0; f < 5; ++f)
      c.Findings.push_back(
          {"controlled",
           0.9 - f * 0.1,
           "You spent 14.5 s of the fight under control, most of it in stuns you could have "
           "answered.",
           "Keep your trinket for the second stun: the first is short and the follow-up kills.",
           {"Kidney Shot 0:05-0:09", "Hammer of Justice 0:18-0:21", "Gouge 0:40-0:44"},
           {}});
    s.Duels.push_back(c);
  }
  s.CombatLog.File = "WoWCombatLog-121526_090000.txt";
  s.CombatLog.Deaths = 40;
  s.CombatLog.ReadAt = now;
  s.LogChecked = now;
  s.LogEntries = 123456;
  s.RestoreOn = true;
  s.RestoreUpdated = now;
  return s;
}

struct Fake : ui::Backend {
  // Filled once at construction and only read afterwards, so the load phase's concurrent requests
  // need no lock here.
  desktop::Status s = snapshot();
  base::Result<protocol::LinkCodeResponse> Link(const base::Context&, const std::string&) override {
    return {};
  }
  base::Result<void> ReportTip(const base::Context&, const std::string&, int64_t,
                               const std::string&, const std::string&) override {
    return {};
  }
  base::Result<protocol::AppLoginResponse> StartLogin(const base::Context&,
                                                      const std::string&) override {
    return {};
  }
  // Returns by value: each call pays for a deep copy of all accounts and duel cards, which belongs
  // to the measured cost.
  desktop::Status Status() override { return s; }
  base::Result<std::string> WaitLogin(const base::Context&, const std::string&, const std::string&,
                                      std::chrono::nanoseconds) override {
    return std::string();
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int renders = argc > 1 ? std::atoi(argv[1]) : 300;
  Fake backend;
  ui::Config cfg;
  // The config keeps a plain pointer; backend is declared before srv and so is destroyed after it.
  cfg.Backend = &backend;
  cfg.Settings = [] { return settings::Defaults(); };
  cfg.Logger = base::Logger::Discard();
  cfg.SiteOrigin = "https://ostrel.example";
  auto srv = ui::Server::Start(std::move(cfg));
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  ui::Server& server = **srv;
  std::string url = server.URL();
  std::string target = url.substr(url.find('/', 7));

  ui::Request req;
  req.method = "GET";
  req.target = target;
  // No HTTP client fills in the headers on this direct call, so Host is set by hand.
  req.headers = {{"Host", server.Addr()}};
  std::vector<double> times;
  size_t size = 0;
  for (int i = 0; i < renders + 20; ++i) {
    auto t0 = Clock::now();
    ui::Answer a = server.Handle(req);
    auto t1 = Clock::now();
    // A refused request could be quicker than a real render and would distort the figures, so the
    // run stops.
    if (a.status != 200) {
      std::fprintf(stderr, "render answered %d\n", a.status);
      return 1;
    }
    size = a.body.size();
    if (i >= 20) times.push_back(ms(t1 - t0));  // the first 20 warm up
  }
  std::sort(times.begin(), times.end());
  std::printf("render: 4 accounts, 40 characters, 10 duel cards with charts\n");
  // The percentiles are indexes into the sorted times: with 300 renders, 150 for the median and
  // 297 for p99.
  std::printf(
      "  page %zu bytes (%.1f KiB); %d renders: median %.3f ms, p99 %.3f ms, best %.3f ms\n", size,
      size / 1024.0, renders, times[times.size() / 2], times[times.size() * 99 / 100],
      times.front());

  int port = std::stoi(server.Addr().substr(server.Addr().find(':') + 1));
  std::atomic<int> errors{0}, ok{0};
  std::atomic<long> slowestUs{0};
  auto start = Clock::now();
  std::vector<std::thread> conns;
  for (int c = 0; c < 20; ++c)
    conns.emplace_back([&] {
      // One client per thread, so each thread has a connection of its own to reuse for its ten
      // requests.
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(std::chrono::seconds(10));
      for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        auto res = cli.Get(target.c_str());
        long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        long prev = slowestUs.load();
        // Keeps the maximum without a lock. A failed exchange reloads prev: with us = 900 and prev
        // = 500, if another thread stores 1200 first, prev becomes 1200 and the loop ends.
        while (us > prev && !slowestUs.compare_exchange_weak(prev, us)) {
        }
        // The snapshot is fixed, so a body of another length than the last direct render counts as
        // an error, as does a failed or timed-out request.
        if (res && res->status == 200 && res->body.size() == size)
          ++ok;
        else
          ++errors;
      }
    });
  // The threads use locals of main by reference, and the totals are final only once all have been
  // joined.
  for (auto& t : conns) t.join();
  double total = ms(Clock::now() - start);
  std::printf(
      "load: 20 connections x 10 requests: %d ok, %d errors, slowest %.1f ms, all in %.1f ms\n",
      ok.load(), errors.load(), slowestUs.load() / 1000.0, total);
  auto closed = server.Close();
  if (!closed) std::printf("close: %s\n", closed.error().Text().c_str());
  return errors.load() == 0 ? 0 : 1;
}
