// The shared pieces of the package's tests (see testing_internal.h).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"
#include "internal/ui/testing_internal.h"

// Builds sample duel cards and snapshots, runs a page server against a fake backend, and drives a
// real headless browser. The page object owns the backend, the settings and the server; the server
// reaches the settings through callbacks that lock the page's mutex, the same lock a test takes
// when it reads what was saved. Requests are built as plain values carrying the running server's
// address, so the server must have started first. The browser helpers share one launcher that
// blocks until the child process has exited or been killed.
extern char** environ;

namespace ostrel::ui::testing {

desktop::DuelCard SampleDuel(std::string id, std::string character, std::string opponent,
                             base::WallTime start) {
  desktop::DuelCard c;
  c.ID = std::move(id);
  c.Account = "ACC";
  c.Character = std::move(character);
  c.Opponent = std::move(opponent);
  c.Result = "won";
  c.Zone = "Elwynn Forest";
  c.Start = start;
  auto& r = c.Report;
  r.Start = base::UnixSeconds(start);
  r.Length = 42;
  // Fifteen samples a side, from 0 to 42 in steps of 3. Mine falls to 100 - 42 * 1.2 = 49.6 and
  // theirs to 3.4, which fits the "won" result; the half-second shift keeps the two series off the
  // same timestamps.
  for (int i = 0; i <= 42; i += 3) {
    r.Me.Health.push_back({double(i), 100.0 - i * 1.2});
    r.Them.Health.push_back({double(i) + 0.5, 100.0 - i * 2.3});
  }
  r.Me.CC = {{"Hammer of Justice", 4, 10, "expired"}, {"Polymorph", 20, 23.5, "broken"}};
  r.Them.CC = {{"Kidney Shot", 12, 17, "freed"}, {"Fear", 30, 31, "dispelled"}};
  r.Me.Cooldowns = {{"Divine Shield", 14}, {"Lay on Hands", 38}};
  r.Them.Cooldowns = {{"Evasion", 9}};
  r.Me.Build = linkaddon::DuelBuild{"Retribution", {11, 5, 35}, {"Seal of Command", "Repentance"}};
  r.Them.Build = linkaddon::DuelBuild{"Combat", {15, 31, 5}, {"Adrenaline Rush"}};
  // The first finding agrees with the control spans above: 4 to 10 and 20 to 23.5 make 6 + 3.5 =
  // 9.5 s. Change them together.
  c.Findings = {
      {"controlled",
       0.8,
       "You spent 9.5 s under control.",
       "Save your trinket for the stun.",
       {"Hammer of Justice 0:04-0:10", "Polymorph 0:20-0:23"},
       {}},
      {"defensive-timing", 0.5, "Divine Shield came late.", "", {}, {}},
  };
  c.MyClass = "PALADIN";
  c.MySpec = "Retribution";
  c.TheirClass = "ROGUE";
  c.TheirSpec = "Combat";
  c.MyLevel = 60;
  return c;
}

desktop::Status SampleStatus(int accounts, int charactersEach, int duels) {
  desktop::Status s;
  s.Version = "1.4.0";
  s.LatestApp = "1.4.0";
  // Read once, so all the ages below are relative to the same instant; the absolute times differ
  // from run to run.
  base::WallTime now = base::SystemClock().Now();
  for (int a = 0; a < accounts; ++a) {
    desktop::AccountStatus acc;
    acc.Name = fmt::format("ACCOUNT{}", a + 1);
    for (int i = 0; i < charactersEach; ++i) {
      // Each character is 30 hours older than the one before, and the last two go to Older: with
      // three, the first is Recent, and with two or fewer, none is.
      wowpath::Character ch{fmt::format("Char{}{} Stormrage", a, i),
                            now - std::chrono::hours(30 * i)};
      (i < charactersEach - 2 ? acc.Recent : acc.Older).push_back(ch);
    }
    // Even indexes are signed in and have links, odd ones have neither, so two accounts are enough
    // to show both states.
    if (a % 2 == 0) {
      acc.SignedInAs = "player" + std::to_string(a);
      acc.Linked = {{"Player-1-0000001", "Char00 Stormrage", "confirmed"},
                    {"Player-1-0000002", "Char01 Stormrage", "pending"}};
    }
    acc.Sent = 120 + a;
    s.Accounts.push_back(acc);
  }
  // The number in the id steps by 100 to keep ids distinct and is unrelated to Start, which goes
  // back 10 minutes per duel, newest first.
  for (int d = 0; d < duels; ++d)
    s.Duels.push_back(SampleDuel(fmt::format("Char00 Stormrage:duel:{}", 1700000000 + d * 100),
                                 "Char00 Stormrage", fmt::format("Rival{}", d),
                                 now - std::chrono::minutes(10 * d)));
  s.LastSent = now - std::chrono::minutes(3);
  s.Totals.Accepted = 12;
  s.Totals.Duplicates = 3;
  s.Totals.Rejected = 1;
  s.CombatLog.File = "WoWCombatLog-121526_090000.txt";
  s.CombatLog.Deaths = 7;
  s.CombatLog.Sent = 6;
  s.CombatLog.ReadAt = now - std::chrono::seconds(20);
  s.LogChecked = now - std::chrono::minutes(4);
  s.LogEntries = 1234;
  s.RestoreOn = true;
  s.RestoreUpdated = now - std::chrono::minutes(1);
  s.Restore.Files = 2;
  s.Restore.Characters = 5;
  return s;
}

// The callbacks hold this and the config holds a bare backend pointer, so the object must outlive
// its server.
Page::Page(std::string site) {
  Config cfg;
  cfg.Backend = backend.get();
  cfg.Settings = [this] {
    std::lock_guard l(mu);
    return current;
  };
  cfg.SaveSettings = [this](const settings::Settings& s) -> base::Result<bool> {
    std::lock_guard l(mu);
    // A set saveErr returns before anything changes, leaving both the saved list and the current
    // settings as they were.
    if (saveErr) return base::Fail(*saveErr);
    saved.push_back(s);
    current = s;
    return restartNeeded;
  };
  // Works on the text alone, without touching the disk: the parent folder gains its subfolder, a
  // path already starting with that subfolder comes back unchanged, and anything else gives an
  // empty string.
  cfg.ResolveGameDir = [](const std::string& typed) -> std::string {
    if (typed == "/games/World of Warcraft") return "/games/World of Warcraft/_razariz_";
    if (typed.starts_with("/games/World of Warcraft/_razariz_")) return typed;
    return "";
  };
  cfg.Logger = std::make_shared<base::Logger>(logs);
  cfg.SiteOrigin = std::move(site);
  auto s = Server::Start(std::move(cfg));
  if (!s) {
    // Records the failure without throwing, so construction completes with a null server; Token,
    // Get and Post dereference it and must not be called then.
    ADD_FAILURE() << s.error().Text();
    return;
  }
  server = std::move(*s);
}

Page::~Page() {
  if (server) (void)server->Close();
}

std::string Page::Token() const {
  std::string url = server->URL();
  // Skips the three characters of "?t=" and takes the rest, so the token has to be the last thing
  // in the URL.
  return url.substr(url.find("?t=") + 3);
}

Request Page::Get(const std::string& target) const {
  Request r;
  r.method = "GET";
  r.target = target;
  r.headers = {{"Host", server->Addr()}};
  return r;
}

Request Page::Post(const std::string& path, const std::string& body) const {
  Request r;
  r.method = "POST";
  r.target = path;
  r.headers = {{"Host", server->Addr()},
               {"Origin", "http://" + server->Addr()},
               {"Content-Type", "application/x-www-form-urlencoded"}};
  // Sent as given: the caller puts the token into the body itself.
  r.body = body;
  return r;
}

std::vector<settings::Settings> Page::Saved() {
  std::lock_guard l(mu);
  return saved;
}

std::string HeaderOf(const Answer& a, std::string_view name) {
  // Names are compared case-sensitively and the first match wins; a missing header looks the same
  // as an empty one.
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return "";
}

namespace {

// Runs chromium with the arguments; its standard output goes to outPath. False (with the reason)
// when it can't be started, is killed after a minute, or fails.
bool runChromium(std::vector<std::string> args, const std::string& outPath, std::string* why) {
  testsupport::TempDir profile;
  std::vector<std::string> all = {"chromium",
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--hide-scrollbars",
                                  "--user-data-dir=" + profile.Path()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of all, which must not change until the spawn call has
  // returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks chromium up on PATH and returns the error number directly instead of setting errno.
  int rc = posix_spawnp(&pid, "chromium", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *why = "chromium can't be started (install it with scripts/install-deps)";
    return false;
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (true) {
    // Polls without blocking so that the deadline can be checked between the 50 ms sleeps.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie is left and the profile directory is
      // still there while it dies.
      waitpid(pid, &status, 0);
      *why = "chromium did not finish within 90 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Death by a signal counts as failure, as does a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "chromium failed to run headless";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DumpDOM(const std::string& url, std::string* why) {
  testsupport::TempDir out;
  std::string path = out.Join("dom.html");
  if (!runChromium({"--dump-dom", url}, path, why)) return std::nullopt;
  // Read while out is still in scope, since the file lives in its directory.
  return testsupport::ReadFile(path);
}

bool Screenshot(const std::string& url, const std::string& path, int width, int height,
                std::string* why) {
  testsupport::TempDir out;
  // Chromium writes the image to path itself; true means it exited with 0, and the file is not
  // checked here.
  return runChromium(
      {"--screenshot=" + path, fmt::format("--window-size={},{}", width, height), url},
      out.Join("stdout.txt"), why);
}

}  // namespace ostrel::ui::testing
