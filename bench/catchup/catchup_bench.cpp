// One WoW account's catch-up of another account's chain of N records (default 100,000) held by
// the devserver, into Catchup.lua, measured as the program runs it: one sync pass of an App whose
// game folder holds that account alone, against the devserver on loopback. One file carries at
// most 40,000 records (the rest come in later catch-ups), so above that the pass asks for 40
// pages of 1,000 and the file holds 40,000.
//
//   catchup_bench [N] [--keep]
//
// The devserver runs in a child process, which first uploads the other account's N records
// through a sync pass of its own, so that neither the server's memory nor the upload counts in
// the figures of the measuring process. Printed: the pass's wall time and CPU time, the process's
// resident memory before the pass and its peak, Catchup.lua's size, and the time lua5.1 takes to
// load the file (or its error). --keep leaves the temporary folder in place.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/procstat.h"
#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"
#include "internal/sign/sign.h"
#include "tools/devserver/server/devserver.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

const std::string kServerSeed(32, 's');

// A saved file of one account: its mark, its side and n records of one chain, shaped as the
// addon keeps kill records.
std::string savedFile(const std::string& mark, const std::string& faction,
                      const std::string& origin, int64_t n) {
  luasv::TablePtr db = luasv::NewTable(), rs = luasv::NewTable();
  std::string prev = "00000000";
  for (int64_t s = 1; s <= n; ++s) {
    record::Record r;
    r.Kind = "kill";
    r.Origin = origin;
    r.Seq = s;
    r.ID = origin + ":" + std::to_string(s);
    r.Prev = prev;
    r.T = 1765765465 + s * 7;
    r.Data = {{"victimName", std::string("Victim") + std::to_string(s % 977)},
              {"victimGuid", "Player-1084-" + std::to_string(10000000 + s % 5003)},
              {"zone", std::string("Hillsbrad Foothills")},
              {"level", double(50 + s % 11)},
              {"x", double(s % 1000) / 1000.0}};
    r.Hash = record::AddonHash(r);
    prev = r.Hash;
    rs->Set(r.ID, record::ToTable(r));
  }
  db->Set("records", rs);
  db->Set("accountMark", mark);
  db->Set("faction", faction);
  auto text = luasv::Emit({{"OstrelDB", luasv::Value(db)}});
  if (!text) {
    std::fprintf(stderr, "catchup_bench: %s\n", text.error().Text().c_str());
    std::exit(1);
  }
  return *text;
}

// A game client folder holding one WoW account's saved file.
std::string gameDir(const std::string& root, const std::string& account, const std::string& text) {
  std::string dir = root + "/_razariz_";
  for (const char* part : {"Interface", "Data"}) fs::create_directories(dir + "/" + part);
  std::string sv = dir + "/WTF/Account/" + account + "/SavedVariables";
  fs::create_directories(sv);
  std::ofstream(sv + "/OstrelHollowmere.lua", std::ios::binary) << text;
  return dir;
}

desktop::Config config(const std::string& game, const std::string& data, const std::string& url,
                       std::shared_ptr<base::Logger> log) {
  desktop::Config c;
  c.GameDir = game;
  c.DataDir = data;
  c.Server = url;
  c.Version = "0.2.61";
  c.ServerKey =
      std::make_shared<apiclient::Ed25519Verifier>(sign::KeyFromSeed(kServerSeed)->Public());
  c.Logger = std::move(log);
  return c;
}

// The child: the devserver, and the other account's records uploaded to it. Writes the server's
// address to `out` when ready and serves until `in` closes.
[[noreturn]] void serve(const std::string& root, int64_t n, int out, int in) {
  devserver::Options opt;
  opt.seed = kServerSeed;
  auto srv = devserver::Server::Start(opt);
  if (!srv) {
    std::fprintf(stderr, "catchup_bench: devserver: %s\n", srv.error().Text().c_str());
    _exit(1);
  }
  auto t0 = std::chrono::steady_clock::now();
  std::string game =
      gameDir(root + "/upload", "ACCB", savedFile("MarkBravo02", "Alliance", "Bob-Hollowmere", n));
  auto log =
      std::make_shared<base::Logger>(std::make_shared<base::CaptureSink>(), base::Level::Warn);
  auto app = desktop::Open(config(game, root + "/upload-data", (*srv)->URL(), log));
  if (!app) {
    std::fprintf(stderr, "catchup_bench: %s\n", app.error().Text().c_str());
    _exit(1);
  }
  auto r = (*app)->SyncOnce(base::Context::Background());
  if (r.Err()) {
    std::fprintf(stderr, "catchup_bench: upload: %s\n", r.Err()->Text().c_str());
    _exit(1);
  }
  app->reset();
  std::fprintf(stderr, "setup: %zu records on the server (%.1f s)\n", (*srv)->Counts().records,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::string url = (*srv)->URL() + "\n";
  if (write(out, url.data(), url.size()) != ssize_t(url.size())) _exit(1);
  char c;
  while (read(in, &c, 1) > 0) {
  }
  (*srv)->Stop();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = 100'000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep")
      keep = true;
    else if (auto v = std::atoll(a.c_str()); v > 0)
      n = v;
    else {
      std::fprintf(stderr, "usage: catchup_bench [N] [--keep]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/catchup-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;

  // Fork before any thread starts.
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    serve(root, n, up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  std::string url;
  char c;
  while (read(up[0], &c, 1) == 1 && c != '\n') url.push_back(c);
  if (url.empty()) {
    std::fprintf(stderr, "catchup_bench: the devserver did not start\n");
    return 1;
  }

  // The measured account: one record of its own, the other account's N to catch up.
  std::string game =
      gameDir(root + "/catchup", "ACCA", savedFile("MarkAlpha01", "Horde", "Al-Hollowmere", 1));
  auto sink = std::make_shared<base::CaptureSink>();
  auto log = std::make_shared<base::Logger>(sink);
  long rss0 = bench::RSSKiB();
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = bench::CPUSeconds();
  int rc = 0;
  {
    auto app = desktop::Open(config(game, root + "/catchup-data", url, log));
    if (!app) {
      std::fprintf(stderr, "catchup_bench: %s\n", app.error().Text().c_str());
      return 1;
    }
    auto r = (*app)->SyncOnce(base::Context::Background());
    if (r.Err()) {
      std::fprintf(stderr, "catchup_bench: %s\n", r.Err()->Text().c_str());
      rc = 1;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = bench::CPUSeconds() - cpu0;
  long peak = bench::MaxRSSKiB();
  close(down[1]);
  waitpid(child, nullptr, 0);

  for (const std::string& line : sink->Lines())
    if (line.find("msg=catch-up") != std::string::npos ||
        line.find("level=WARN") != std::string::npos)
      std::printf("log: %s", line.c_str());
  std::string file = linkaddon::Folder(game) + "/" + std::string(linkaddon::kCatchupFile);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  std::printf("records on the server: %lld\n", static_cast<long long>(n));
  std::printf("pass: %.2f s wall, %.2f s CPU\n", wall, cpu);
  std::printf("memory: %.1f MB resident before the pass, %.1f MB peak (%.1f MB above)\n",
              double(rss0) / 1024, double(peak) / 1024, double(peak - rss0) / 1024);
  std::printf("Catchup.lua: %llu bytes\n", static_cast<unsigned long long>(ec ? 0 : size));

  // The oracle: lua5.1 loads the file and counts the account's records.
  std::string count = root + "/count.txt";
  std::string cmd = "lua5.1 -e 'dofile(arg and arg[1] or \"" + file +
                    "\") local e = OstrelAppCatchup[\"MarkAlpha01\"] io.write(#e.records)' > " +
                    count + " 2>&1";
  auto l0 = std::chrono::steady_clock::now();
  int lua = std::system(cmd.c_str());
  double luaTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count();
  std::string got;
  std::getline(std::ifstream(count), got, '\0');
  if (lua == 0)
    std::printf("lua5.1: loaded in %.2f s, %s records\n", luaTime, got.c_str());
  else
    std::printf("lua5.1: failed after %.2f s: %s\n", luaTime, got.c_str());

  if (!keep)
    fs::remove_all(root, ec);
  else
    std::printf("kept: %s\n", root.c_str());
  return rc;
}
