// The program as a process: its console texts and exit statuses, an interrupted pass, and two
// passes at once on one data folder, each against the devserver.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "cmd/ostrel-desktop/program.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/settings/settings.h"
#include "internal/state/state.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "tools/devserver/server/devserver.h"
#include "tools/gen-gamedir/gamedir.h"

extern char** environ;

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

using namespace proctest;
using testsupport::Eventually;

TEST(Program, OncePassesThenStatus) {
  World w(2, 300, 2);
  Ran first = run(w.flags({"-once"}));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "restore: 2 account(s), 16 character(s), 18 saved file(s), 0 skipped\n"
            "files read 2, sent 600: accepted 600, duplicates 0, conflicts 0, rejected 0\n"
            "public log checked: 600 entries\n");
  EXPECT_TRUE(hasLine(first.err, "level=INFO msg=starting version=0.2.61 game=")) << first.err;
  EXPECT_EQ(w.server().Counts().records, 600u);
  EXPECT_EQ(w.server().Counts().duels, 4u);

  Ran second = run(w.flags({"-once"}));
  ASSERT_EQ(second.status, 0) << second.err;
  // A new process reads each saved file again, and finds everything sent.
  EXPECT_TRUE(hasLine(second.out,
                      "files read 2, sent 0: accepted 0, duplicates 0, conflicts 0, rejected 0\n"))
      << second.out;

  // With -once, a command runs alone.
  int recordCalls = w.server().Requests("/v1/records");
  Ran status = run(w.flags({"-once", "status"}));
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(w.server().Requests("/v1/records"), recordCalls);
  EXPECT_FALSE(hasLine(status.out, "files read"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      status.out, m,
      std::regex("^Install [0-9a-f]{32}, 2 WoW account\\(s\\) with Ostrel's data\\.\n"
                 "Game folder: [^\n]+\n\n"
                 "ACCOUNT1  key [0-9a-f]{32}\n"
                 "  not signed in \\(ostrel-desktop login ACCOUNT1\\)\n"
                 "  no linked characters \\(ostrel-desktop link\\)\n\n"
                 "ACCOUNT2  key [0-9a-f]{32}\n"
                 "  not signed in \\(ostrel-desktop login ACCOUNT2\\)\n"
                 "  no linked characters \\(ostrel-desktop link\\)\n$")))
      << status.out;
  // The game folder in use, as found from the -game flag.
  EXPECT_TRUE(hasLine(status.out, "\nGame folder: " + w.game() + "\n\n")) << status.out;

  // A server that can't be reached: the question fails per account, the command doesn't.
  Ran away = run({"-server", "http://127.0.0.1:1", "-game", w.game(), "-data", w.data(), "-log-key",
                  "", "status"});
  EXPECT_EQ(away.status, 0) << away.err;
  EXPECT_TRUE(hasLine(away.out, "ACCOUNT1  key ")) << away.out;
  EXPECT_TRUE(hasLine(away.out, "  couldn't ask the server: ")) << away.out;
}

// An account whose saved file can't be read says why under its name, until the file reads.
TEST(Program, StatusSaysWhyASavedFileIsNotRead) {
  World w(1, 5);
  std::string path = w.game() + "/WTF/Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua";
  auto good = base::ReadFile(path, 64 << 20);
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_TRUE(base::WriteFileAtomic(path, "OstrelDB = {\n\t[1] = ]\n}\n", {.mode = 0644}));
  Ran bad = run(w.flags({"status"}));
  ASSERT_EQ(bad.status, 0) << bad.err;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(bad.out, m,
                                std::regex("\nACCOUNT1  key [0-9a-f]{32}\n"
                                           "  saved file not read: line 2: expected a value, "
                                           "found ']'\n"
                                           "  not registered yet ")))
      << bad.out;

  ASSERT_TRUE(base::WriteFileAtomic(path, *good, {.mode = 0644}));
  Ran fine = run(w.flags({"status"}));
  ASSERT_EQ(fine.status, 0) << fine.err;
  EXPECT_TRUE(hasLine(fine.out, "ACCOUNT1  key ")) << fine.out;
  EXPECT_FALSE(hasLine(fine.out, "saved file not read")) << fine.out;
}

// A combat log whose lines have no time stamp that reads: the pass says so in its log, once, and
// the status command (which follows no log) reads the newest log's head and says so too; a log
// that reads says nothing.
TEST(Program, ACombatLogThatDoesntReadIsSaidPlainly) {
  World w(1, 5);
  ASSERT_TRUE(base::MakeDirs(w.game() + "/Logs"));
  const std::string path = w.game() + "/Logs/WoWCombatLog-121726_101500.txt";
  const std::string line =
      "SPELL_AURA_APPLIED,Player-1-0A,\"Bob-Aggra\",0x511,0x0,Player-1-0A,\"Bob-Aggra\",0x511,0x0,"
      "1784,\"Stealth\",0x1,BUFF\n";
  ASSERT_TRUE(base::WriteFileAtomic(
      path, "12/17/2026 10:15:00.000+0200  " + line + "12/17/2026 10:15:01.000+0200  " + line,
      {.mode = 0644}));
  const std::string said =
      "Couldn't read the combat log WoWCombatLog-121726_101500.txt: 2 of its 2 lines have no time "
      "stamp the app can read (the first begins \"12/17/2026 10:15:00.000+0200\"), so their "
      "deaths and tallies aren't sent.\n";
  Ran once = run(w.flags({"-once"}));
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_TRUE(hasLine(once.err,
                      "level=WARN msg=\"combat log not read: its lines' time stamps are "
                      "in a form this app doesn't know\" file=\"" +
                          path + "\" lines=2 unreadable=2"))
      << once.err;
  EXPECT_EQ(countOf(once.err, "combat log not read"), 1) << once.err;
  Ran bad = run(w.flags({"status"}));
  ASSERT_EQ(bad.status, 0) << bad.err;
  EXPECT_TRUE(hasLine(bad.out, "Game folder: " + w.game() + "\n" + said)) << bad.out;

  // Written as the game writes a zone east of UTC, the same lines read.
  ASSERT_TRUE(base::WriteFileAtomic(
      path, "12/17/2026 10:15:00.0002  " + line + "12/17/2026 10:15:01.0002  " + line,
      {.mode = 0644}));
  Ran fine = run(w.flags({"status"}));
  ASSERT_EQ(fine.status, 0) << fine.err;
  EXPECT_FALSE(hasLine(fine.out, "Couldn't read")) << fine.out;
  Ran again = run(w.flags({"-once"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(hasLine(again.err, "combat log not read")) << again.err;
}

TEST(Program, ConsoleTextsAndExitStatuses) {
  World w(1, 5);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string inErr;  // a fragment of the standard error
    std::string out;    // the whole standard output
  } cases[] = {
      {"unknown command", w.flags({"bogus"}), 1,
       "level=ERROR msg=stopped err=\"unknown command \\\"bogus\\\" (login, link, status, "
       "restore)\"",
       ""},
      {"unknown command with -once", w.flags({"-once", "b\"x"}), 1,
       "err=\"unknown command \\\"b\\\\\\\"x\\\" (login, link, status, restore)\"", ""},
      {"missing game folder",
       {"-server", w.server().URL(), "-game", w.join("nowhere"), "-data", w.data(), "-once"},
       1,
       "level=ERROR msg=stopped err=\"WoW Razariz folder not found; set it in the app's settings "
       "or pass -game\"",
       ""},
      {"missing game folder with a command",
       {"-game", w.join("nowhere"), "-data", w.data(), "status"},
       1,
       "WoW Razariz folder not found",
       ""},
      {"link before sign-in", w.flags({"link", "ACCOUNT1"}), 1,
       "err=\"sign in first: ostrel-desktop login ACCOUNT1\"", ""},
      {"flag error",
       {"-bogus"},
       2,
       "flag provided but not defined: -bogus\nUsage of ostrel-desktop:\n",
       ""},
      {"help", {"-help"}, 0, "Usage of ostrel-desktop:\n  -data string\n", ""},
      {"restore", w.flags({"restore"}), 0, "",
       "restore: 1 account(s), 8 character(s), 9 saved file(s), 0 skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(hasLine(r.err, c.inErr)) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Only link ran an account's step (its records go up before a code is asked for); none of
  // them ran a catch-up.
  EXPECT_EQ(w.server().Requests("/v1/catchup"), 0);
}

// No game folder given: the usual places are searched in the Wine prefixes a player has. Here an
// old ~/.wine holds an empty copy of the game and a Steam Proton prefix the played one: the
// first found is used (named in the "starting" line), and the other is named once.
TEST(Program, GameFoundInMoreThanOnePrefixIsNamed) {
  World w(1, 5);
  std::string home = w.join("home");
  auto prefixWithGame = [](const std::string& prefix) {
    testsupport::MakeDir(prefix + "/dosdevices");
    testsupport::MakeDir(prefix + "/drive_c");
    EXPECT_EQ(::symlink("../drive_c", (prefix + "/dosdevices/c:").c_str()), 0);
    return prefix + "/dosdevices/c:/Program Files (x86)/World of Warcraft/_razariz_";
  };
  std::string old = prefixWithGame(home + "/.wine");
  testsupport::GameFolder(home + "/.wine/drive_c/Program Files (x86)/World of Warcraft")
      .AddClient("_razariz_");
  // The generated game's prefix, reached as a Proton prefix.
  std::string compat = home + "/.local/share/Steam/steamapps/compatdata/4711";
  testsupport::MakeDir(compat);
  ASSERT_EQ(::symlink(w.join("wine prefix").c_str(), (compat + "/pfx").c_str()), 0);
  std::string proton =
      compat + "/pfx/dosdevices/c:/Program Files (x86)/World of Warcraft/_razariz_";
  ASSERT_TRUE(testsupport::Exists(proton + "/WTF"));

  std::vector<std::string> args = w.flags({"-once"});
  args.erase(args.begin() + 2, args.begin() + 4);  // no -game
  Ran r = run(args, {"HOME=" + home, "WINEPREFIX", "XDG_CONFIG_HOME=" + w.join("config")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(
      r.err, "level=INFO msg=starting version=0.2.61 game=" + base::LogValue(old) + " server="))
      << r.err;
  EXPECT_TRUE(hasLine(r.err,
                      "level=WARN msg=\"WoW Razariz found in another place too; set the "
                      "folder to use on the page or with -game\" using=" +
                          base::LogValue(old) + " other=" + base::LogValue(proton) + "\n"))
      << r.err;
  EXPECT_EQ(r.err.find("found in another place"), r.err.rfind("found in another place")) << r.err;

  // Typed as "~/..." (as a saved setting or the page's form would hold it), the played one.
  Ran typed = run(w.flags({"-once", "-game",
                           "~/.local/share/Steam/steamapps/compatdata/4711/pfx/"
                           "drive_c/Program Files (x86)/World of Warcraft"}),
                  {"HOME=" + home, "XDG_CONFIG_HOME=" + w.join("config")});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(hasLine(typed.err, " game=" + base::LogValue(compat + "/pfx/drive_c/Program Files "
                                                                    "(x86)/World of Warcraft/"
                                                                    "_razariz_")))
      << typed.err;
  EXPECT_FALSE(hasLine(typed.err, "found in another place")) << typed.err;
}

// A game folder reached through a link in a folder other users may write (a shared prefix's
// dosdevices, group-writable) is refused at the start, said once with the reason, and nothing in
// it is touched; with that folder the player's alone again, a pass sends as ever.
TEST(Program, AGameFolderTheLinkRuleRefusesIsSaidOnceAndLeftAlone) {
  World w(1, 5);
  const std::string devices = w.join("wine prefix/dosdevices");
  const std::string game = devices + "/c:/Program Files (x86)/World of Warcraft/_razariz_";
  ASSERT_TRUE(testsupport::Exists(game + "/WTF"));
  ASSERT_EQ(::chmod(devices.c_str(), 0775), 0);
  std::vector<std::string> args = w.flags({"-once"});
  args[3] = game;  // -game
  ASSERT_EQ(args[2], "-game");
  Ran r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string said =
      "level=WARN msg=\"WoW Razariz folder can't be opened; nothing in it is "
      "read or written\" folder=" +
      base::LogValue(game) + " err=";
  EXPECT_TRUE(hasLine(r.err, said)) << r.err;
  EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << r.err;
  EXPECT_TRUE(hasLine(r.err, "other users may write")) << r.err;
  EXPECT_EQ(passOf(r.out).sent, 0) << r.out;
  EXPECT_FALSE(testsupport::Exists(w.game() + "/Interface/AddOns/!!OstrelLink"));

  ASSERT_EQ(::chmod(devices.c_str(), 0755), 0);
  Ran again = run(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(hasLine(again.err, "can't be opened")) << again.err;
  EXPECT_EQ(passOf(again.out).sent, 5) << again.out;
}

TEST(Program, RestoreRunsEvenWhenKeepingAddonDataIsOff) {
  World w(1, 5);
  settings::Settings s = settings::Defaults();
  s.KeepAddonData = false;
  ASSERT_TRUE(settings::Save(w.data(), s));
  Ran once = run(w.flags({"-once"}));
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_FALSE(hasLine(once.out, "restore:")) << once.out;
  Ran r = run(w.flags({"restore"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(r.out, "restore: 1 account(s)")) << r.out;
}

TEST(Program, EmptyLogKeyWarnsOnceAndStillSyncs) {
  World w(1, 20);
  Ran r = run(
      {"-server", w.server().URL(), "-game", w.game(), "-data", w.data(), "-log-key", "", "-once"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(passOf(r.out).sent, 20) << r.out;
  EXPECT_FALSE(hasLine(r.out, "public log checked"));
  std::string warn = "msg=\"no -log-origin/-log-key: the public log won't be checked\"";
  size_t at = r.err.find(warn);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warn, at + 1), std::string::npos) << r.err;
}

TEST(Program, UnreadableSettingsStopTheStart) {
  World w(1, 5);
  testsupport::WriteFile(w.data() + "/settings.json", "{\"autoUpdate\": tr");
  Ran r = run(w.flags({"-once"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.err, "msg=stopped")) << r.err;
  EXPECT_TRUE(hasLine(r.err, w.data() + "/settings.json")) << r.err;
  EXPECT_EQ(w.server().Counts().records, 0u);
}

TEST(Program, KilledMidPassLosesNoAcknowledgedMark) {
  World w(1, 3000);
  // Every record batch is answered after a pause, so the pass is caught in the middle: the kill
  // comes while the third batch waits for its answer, two seconds being far longer than the
  // kill takes even on a busy machine.
  devserver::Fault slow;
  slow.path = "/v1/records";
  slow.delay = 2s;
  slow.times = 100;
  ASSERT_TRUE(w.server().AddFault(slow));

  Proc p(w.flags({"-once", "-log-key", ""}));
  ASSERT_TRUE(
      Eventually([&] { return w.server().Requests("/v1/records") >= 3; }, testsupport::kPatience))
      << p.err();
  p.kill(SIGKILL);  // the third batch is on the wire
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  // The batch on the wire when the program died is still answered by the server: every batch
  // that arrived is in the tally once its pause is over.
  constexpr size_t kBatch = 500;  // records in one upload request
  auto answered = [&] {
    size_t n = 0;
    for (const devserver::KeyRecords& k : w.server().RecordsByKey())
      n += k.tally.accepted + k.tally.duplicates + k.tally.conflicts + k.tally.rejected;
    return n;
  };
  ASSERT_TRUE(
      Eventually([&] { return answered() == size_t(w.server().Requests("/v1/records")) * kBatch; },
                 testsupport::kPatience))
      << answered() << " of " << w.server().Requests("/v1/records") << " batches";

  // The state file is whole, and every mark in it the server holds.
  size_t marked = w.marks("ACCOUNT1");
  size_t held = w.server().Counts().records;
  EXPECT_GE(marked, 1000u);  // at least the first two batches' answers were saved
  EXPECT_LE(marked, held);
  EXPECT_LT(held, 3000u);

  w.server().ClearFaults();
  Ran next = run(w.flags({"-once", "-log-key", ""}));
  ASSERT_EQ(next.status, 0) << next.err;
  Pass pass = passOf(next.out);
  EXPECT_EQ(pass.sent, int64_t(3000 - marked)) << next.out;
  // Only records the killed pass had sent but not yet marked come back as duplicates.
  EXPECT_EQ(pass.duplicates, int64_t(held - marked)) << next.out;
  EXPECT_LE(pass.duplicates, 500);
  EXPECT_EQ(w.server().Counts().records, 3000u);
  EXPECT_EQ(w.marks("ACCOUNT1"), 3000u);
}

TEST(Program, TornSavedFileIsNamedAndThePassGoesOn) {
  World w(2, 50);
  std::string torn = w.game() + "/WTF/Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua";
  testsupport::WriteFile(torn, testsupport::ReadFile(torn).substr(0, 3000));
  Ran r = run(w.flags({"-once", "-log-key", ""}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(r.out, "files read 1, sent 50: accepted 50,")) << r.out;
  EXPECT_TRUE(hasLine(r.err, "msg=\"skipping saved file\" account=ACCOUNT1 file=\"" + torn + "\""))
      << r.err;
  EXPECT_EQ(w.server().Counts().records, 50u);
}

TEST(Program, InterruptEndsThePassWithAnError) {
  World w(1, 3000);
  // Each batch is answered after a minute, the longest pause the devserver takes.
  devserver::Fault slow;
  slow.path = "/v1/records";
  slow.delay = 60s;
  slow.times = 100;
  ASSERT_TRUE(w.server().AddFault(slow));
  Proc p(w.flags({"-once", "-log-key", ""}));
  ASSERT_TRUE(
      Eventually([&] { return w.server().Requests("/v1/records") >= 1; }, testsupport::kPatience))
      << p.err();
  auto sent = std::chrono::steady_clock::now();
  p.kill(SIGINT);
  EXPECT_EQ(p.wait(), 1) << p.err();
  // The transfer on the wire is cut short, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
  EXPECT_TRUE(hasLine(p.err(), "level=ERROR msg=stopped err=")) << p.err();
  EXPECT_TRUE(hasLine(p.err(), "context canceled")) << p.err();
  EXPECT_FALSE(hasLine(p.out(), "files read")) << p.out();
}

// Two passes on one data folder at once: every record ends up at the server once and marked
// once, whichever process sent it, and nothing is left for a third pass.
TEST(Program, TwoPassesAtOnceEndWithEveryRecordOnce) {
  World w(2, 2000);
  Proc a(w.flags({"-once", "-log-key", ""}));
  Proc b(w.flags({"-once", "-log-key", ""}));
  ASSERT_EQ(a.wait(), 0) << a.err();
  ASSERT_EQ(b.wait(), 0) << b.err();
  Pass pa = passOf(a.out()), pb = passOf(b.out());
  ASSERT_GE(pa.sent, 0) << a.out();
  ASSERT_GE(pb.sent, 0) << b.out();
  // Whatever both sent, the server counted each record once as new.
  EXPECT_EQ(pa.accepted + pb.accepted, 4000) << a.out() << b.out();
  EXPECT_EQ(pa.sent + pb.sent, 4000 + pa.duplicates + pb.duplicates) << a.out() << b.out();
  EXPECT_EQ(w.server().Counts().records, 4000u);
  EXPECT_EQ(w.marks("ACCOUNT1"), 2000u);
  EXPECT_EQ(w.marks("ACCOUNT2"), 2000u);
  Ran c = run(w.flags({"-once", "-log-key", ""}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(passOf(c.out).sent, 0) << c.out;
}

// The stronger promise: the two passes never both send a record. Each account's upload holds a
// lock between processes from choosing a batch to saving its marks, so the second pass finds the
// first one's marks and skips what they cover.
TEST(Program, TwoPassesAtOnceNeverSendARecordTwice) {
  World w(2, 2000);
  Proc a(w.flags({"-once", "-log-key", ""}));
  Proc b(w.flags({"-once", "-log-key", ""}));
  ASSERT_EQ(a.wait(), 0) << a.err();
  ASSERT_EQ(b.wait(), 0) << b.err();
  Pass pa = passOf(a.out()), pb = passOf(b.out());
  EXPECT_EQ(pa.sent + pb.sent, 4000) << a.out() << b.out();
  EXPECT_EQ(pa.duplicates + pb.duplicates, 0) << a.out() << b.out();
}

// login through a browser that a fake xdg-open stands for (it writes down the address it was
// given; the test approves the sign-in on the devserver as the user would), then link.
TEST(Program, LoginThenLink) {
  World w(1, 5);
  // Before signing in, the server hands out no link code.
  Ran early = run(w.flags({"link"}));
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(
      hasLine(early.err, "msg=stopped err=\"sign in first: ostrel-desktop login ACCOUNT1\""))
      << early.err;
  EXPECT_EQ(early.out, "");

  std::string bin = w.join("fakebin"), opened = w.join("opened.txt");
  ASSERT_TRUE(base::MakeDirs(bin, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/xdg-open",
                                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened +
                                        ".part'\nmv '" + opened + ".part' '" + opened + "'\n",
                                    base::WriteOptions{0755, false}));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  Proc login(w.flags({"login"}));
  ::setenv("PATH", oldPath.c_str(), 1);
  std::string url;
  Eventually(
      [&] {
        if (auto t = base::ReadFile(opened, 4096)) url = t->substr(0, t->find('\n'));
        return !url.empty();
      },
      testsupport::kPatience);
  ASSERT_FALSE(url.empty()) << "the browser was never opened";
  std::string id = url.substr(url.find("id=") + 3);
  ASSERT_TRUE(w.server().Approve(id, "ana"));
  ASSERT_EQ(login.wait(), 0) << login.err();
  std::smatch m;
  std::string loginOut = login.out();
  ASSERT_TRUE(std::regex_match(
      loginOut, m,
      std::regex(
          "Sign in and approve WoW account ACCOUNT1 in your browser:\n\n    (http://[^\n]+)\n\n"
          "Type this code on the website: [A-Z0-9]{6}\n\n"
          "Waiting for you to approve\\.\\.\\.\n"
          "Connected to ana\\. Uploads for ACCOUNT1 start now\\.\n")))
      << login.out();
  EXPECT_EQ(m[1].str(), url);

  Ran link = run(w.flags({"link", "ACCOUNT1"}));
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_TRUE(std::regex_match(
      link.out,
      std::regex("On a character of WoW account ACCOUNT1, type:\n\n    /ostrel link [A-Z0-9]{8}\n\n"
                 "The code works for 30 minutes \\(until [0-2][0-9]:[0-5][0-9]\\)\\.\n"
                 "The character shows as linked once the app uploads again, and confirmed "
                 "once another Ostrel player's app has seen it\\.\n")))
      << link.out;
}

TEST(OpenLog, RollsOnlyPastFiveMebibytes) {
  testsupport::TempDir tmp;
  std::string data = tmp.Join("data");
  ASSERT_TRUE(base::MakeDirs(data, 0700));
  std::string path = data + "/app.log";
  testsupport::WriteFile(path, std::string(5'242'880, 'x'));
  {
    base::Logger log(OpenLog(data));
    log.Info("one");
  }
  EXPECT_FALSE(testsupport::Exists(path + ".1"));
  EXPECT_GT(testsupport::ReadFile(path).size(), 5'242'880u);
  {
    base::Logger log(OpenLog(data));
    log.Info("two");
  }
  EXPECT_TRUE(testsupport::Exists(path + ".1"));
  std::string fresh = testsupport::ReadFile(path);
  EXPECT_TRUE(hasLine(fresh, "msg=two")) << fresh;
  EXPECT_FALSE(hasLine(fresh, "msg=one"));
  EXPECT_EQ(testsupport::FileMode(path), 0600);

  // A data folder that can't be made: the standard error, no crash.
  testsupport::WriteFile(tmp.Join("file"), "x");
  base::Logger log(OpenLog(tmp.Join("file/data")));
  log.Info("to stderr");
}

// A run that goes on for days rolls the log over while it runs, at the same limit: the line
// after the one that took the file past 5,242,880 bytes starts a new app.log.
TEST(OpenLog, RollsWhileRunning) {
  testsupport::TempDir tmp;
  std::string data = tmp.Join("data");
  ASSERT_TRUE(base::MakeDirs(data, 0700));
  std::string path = data + "/app.log";
  testsupport::WriteFile(path, std::string(5'242'880, 'x'));
  base::Logger log(OpenLog(data));
  log.Info("one");
  EXPECT_FALSE(testsupport::Exists(path + ".1"));
  log.Info("two");
  ASSERT_TRUE(testsupport::Exists(path + ".1"));
  std::string old = testsupport::ReadFile(path + ".1");
  EXPECT_TRUE(old.starts_with(std::string(5'242'880, 'x'))) << old.substr(0, 80);
  std::string oldTail = old.substr(5'242'880);
  EXPECT_TRUE(hasLine(oldTail, "level=INFO msg=one\n")) << oldTail;
  EXPECT_EQ(std::count(oldTail.begin(), oldTail.end(), '\n'), 1);
  std::string fresh = testsupport::ReadFile(path);
  EXPECT_TRUE(hasLine(fresh, "level=INFO msg=two\n")) << fresh;
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_EQ(testsupport::FileMode(path), 0600);
}

}  // namespace
}  // namespace ostrel::cmd
