// Times App::Status, as the tray (every 3 s) and the page ask for it, on 4 WoW accounts with 10
// characters each (40 character folders, each with a few files), against a devserver:
//
//   status_bench [CALLS] [RECORDS]
//
// CALLS (default 2000) Status calls per phase, RECORDS (default 2000) records in each account's
// saved file. Three phases: idle; while sync passes run back to back on another thread (each
// saved file touched before each pass, so every pass parses all four files); and while a
// thread holds the engine mutex for the whole phase, as a pass stuck in a slow server call does.
// Prints the median, the 99th percentile and the largest time of one call in each phase. Status
// walks the character folders only when its last walk is 10 s old; the main loop renews the
// walks after its passes (the passing thread here does the same), so the idle phase shows
// mostly calls that reuse a walk, with one walk every 10 s among them.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/reach_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"
#include "internal/wowpath/wowpath.h"
#include "tools/devserver/server/devserver.h"

namespace {

using namespace ostrel;
using clk = std::chrono::steady_clock;

std::string savedText(const std::string& origin, int records) {
  luasv::TablePtr db = luasv::NewTable();
  luasv::TablePtr rs = luasv::NewTable();
  std::string prev = "00000000";
  for (int s = 1; s <= records; ++s) {
    record::Record r;
    r.Kind = "kill";
    r.Origin = origin;
    r.Seq = s;
    r.ID = origin + ":" + std::to_string(s);
    r.Prev = prev;
    r.T = 1700000000 + s;
    r.Data = {{"victimName", std::string("Someone Else")}, {"n", double(s)}};
    r.Hash = record::AddonHash(r);
    prev = r.Hash;
    rs->Set(r.ID, record::ToTable(r));
  }
  db->Set("records", rs);
  db->Set("accountMark", "M-" + origin);
  auto text = luasv::Emit({{"OstrelDB", luasv::Value(db)}});
  if (!text) {
    std::fprintf(stderr, "emit: %s\n", text.error().Text().c_str());
    std::exit(1);
  }
  return *text;
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct figures {
  double median, p99, max;
};

figures timeCalls(desktop::App& app, int calls, size_t wantAccounts) {
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = clk::now();
    desktop::Status st = app.Status();
    us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    if (st.Accounts.size() != wantAccounts) {
      std::fprintf(stderr, "Status listed %zu accounts, not %zu\n", st.Accounts.size(),
                   wantAccounts);
      std::exit(1);
    }
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

void print(const char* phase, figures f) {
  std::printf("%-34s median %8.1f us   p99 %8.1f us   max %8.1f us\n", phase, f.median, f.p99,
              f.max);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  int records = argc > 2 ? std::atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/status-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string game = dir + "/World of Warcraft/_razariz_";
  std::vector<std::string> saved;
  for (int a = 1; a <= 4; ++a) {
    std::string acc = game + "/WTF/Account/ACC" + std::to_string(a);
    std::string origin = "Char" + std::to_string(a) + "a Aggra";
    saved.push_back(acc + "/SavedVariables/OstrelHollowmere.lua");
    write(saved.back(), savedText(origin, records));
    for (int c = 0; c < 10; ++c) {
      std::string ch = acc + "/Aggra/Char" + std::to_string(a) + char('a' + c);
      write(ch + "/SavedVariables/OstrelHollowmere.lua", "OstrelCharDB = {}\n");
      write(ch + "/SavedVariables/Blizzard_Something.lua", "X = 1\n");
      write(ch + "/layout-local.txt", "layout\n");
    }
  }

  devserver::Options opt;
  opt.seed = std::string(32, 's');
  auto srv = devserver::Server::Start(opt);
  if (!srv) {
    std::fprintf(stderr, "devserver: %s\n", srv.error().Text().c_str());
    return 1;
  }
  desktop::Config cfg;
  cfg.GameDir = game;
  cfg.DataDir = dir + "/data";
  cfg.Server = (*srv)->URL();
  cfg.Version = "1.0.0";
  cfg.ServerKey = std::make_shared<apiclient::Ed25519Verifier>((*srv)->PublicKey());
  cfg.Logger = std::make_shared<base::Logger>(std::make_shared<base::CaptureSink>());
  auto opened = desktop::Open(cfg);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  desktop::App& app = **opened;
  auto first = app.SyncOnce(base::Context::Background());
  if (first.Err()) std::fprintf(stderr, "first pass: %s\n", first.Err()->Text().c_str());
  app.RefreshAccounts(base::Context::Background());
  std::printf("4 accounts, 40 characters, %d records a saved file, %d calls a phase\n", records,
              calls);

  print("idle", timeCalls(app, calls, 4));
  {
    // The pieces: the account listing alone, and one walk of all 40 character folders.
    std::vector<double> list, walk;
    for (int i = 0; i < calls; ++i) {
      auto t0 = clk::now();
      auto accs = app.Accounts();
      auto t1 = clk::now();
      for (int a = 1; a <= 4; ++a) wowpath::CharactersPlayed(game, "ACC" + std::to_string(a));
      auto t2 = clk::now();
      list.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      walk.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    std::sort(list.begin(), list.end());
    std::sort(walk.begin(), walk.end());
    std::printf(
        "  (of which: listing the accounts %.1f us, walking the character folders %.1f us,"
        " medians)\n",
        list[list.size() / 2], walk[walk.size() / 2]);
  }

  // Passes back to back, each reading all four saved files again.
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::atomic<double> passMs{0};
  std::thread passer([&] {
    while (!stop) {
      for (const std::string& p : saved) ::utime(p.c_str(), nullptr);
      auto t0 = clk::now();
      app.SyncOnce(base::Context::Background());
      desktop::testkit::statusDeskOf(app).renewPlayed();  // as the main loop does after each pass
      passMs = passMs + std::chrono::duration<double, std::milli>(clk::now() - t0).count();
      ++passes;
    }
  });
  while (passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int before = passes;
  figures during = timeCalls(app, calls, 4);
  int ran = passes - before;
  stop = true;
  passer.join();
  print("while passes run", during);
  std::printf("  (%d passes ran meanwhile, %.1f ms a pass on average)\n", ran,
              passMs / std::max(1, passes.load()));

  // A pass stuck in a server call: the engine mutex is held throughout.
  {
    std::unique_lock engine(desktop::testkit::coreOf(app).engineMu);
    print("engine mutex held throughout", timeCalls(app, calls, 4));
  }

  (*srv)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
