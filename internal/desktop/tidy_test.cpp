#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "internal/base/file.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/tidy_internal.h"
#include "internal/state/state.h"
#include "internal/testsupport/crash.h"
#include "internal/testsupport/testsupport.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::desktop {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << text;
}

base::WallTime localMidnight(base::WallTime now) {
  time_t s = time_t(base::UnixSeconds(now));
  struct tm tm{};
  localtime_r(&s, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return base::FromUnixSeconds(int64_t(mktime(&tm)));
}

base::WallTime modTime(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Python's zipfile reads the archive back (a second, independent reader): the one entry's name,
// its size, its date, whether its CRC checks, and whether it carries a Zip64 extra field.
std::string pyCheck(const std::string& zip) {
  std::string cmd =
      "python3 -c \"import zipfile,sys,struct\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "bad=z.testzip()\n"
      "i=z.infolist()\n"
      "f=open(sys.argv[1],'rb').read()\n"
      "n,e=struct.unpack('<HH',f[26:30])\n"
      "ex=f[30+n:30+n+e]\n"
      "z64=False\n"
      "while len(ex)>=4:\n"
      "  h,l=struct.unpack('<HH',ex[:4])\n"
      "  z64=z64 or h==1\n"
      "  ex=ex[4+l:]\n"
      "print(len(i), i[0].filename, i[0].file_size, i[0].compress_type, '%04d%02d%02d%02d%02d' % "
      "i[0].date_time[:5], bad, z64)\" " +
      zip;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

std::string dosStamp(base::WallTime t) {
  time_t s = time_t(base::UnixSeconds(t));
  struct tm tm{};
  localtime_r(&s, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y%m%d%H%M", &tm);
  return b;
}

// The paths in a folder, in name order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : testsupport::List(dir)) out.push_back(base::JoinPath(dir, name));
  return out;
}

TEST(Tidy, ZipsOldLogsKeepsTodaysAndTheNewestAndDeletesOldZips) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Join("Logs");
  ASSERT_TRUE(base::MakeDirs(dir));
  base::WallTime now = base::SystemClock().Now();
  base::WallTime midnight = localMidnight(now);
  std::string yesterday = dir + "/WoWCombatLog-a.txt", today = dir + "/WoWCombatLog-b.txt",
              newest = dir + "/WoWCombatLog-c.txt", ancient = dir + "/WoWCombatLog-d.txt",
              keptZip = dir + "/WoWCombatLog-e.zip", newestOld = dir + "/WoWCombatLog-f.txt";
  std::string text = gencombatlog::GenerateText({.seed = 3, .bytes = 300 << 10});
  for (const std::string& p : {yesterday, today, newest, ancient}) writeFile(p, text);
  writeFile(keptZip, "not really a zip");
  base::WallTime yAt = midnight - std::chrono::hours(1) + std::chrono::milliseconds(250);
  testsupport::SetModTime(yesterday, yAt);
  testsupport::SetModTime(today, midnight + std::chrono::seconds(1));
  testsupport::SetModTime(newest, now + std::chrono::seconds(5));
  testsupport::SetModTime(ancient, now - std::chrono::hours(24 * 31));
  testsupport::SetModTime(keptZip, now - std::chrono::hours(24 * 29));

  detail::tidyResult r =
      detail::tidyCombatLogs(base::Context::Background(), dir, 30, now,
                             detail::newestCombatLog(base::Folder::Open(dir).value()));
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().zipped, 2);   // yesterday's and the ancient one
  EXPECT_EQ(r.Value().deleted, 1);  // the ancient one's zip, in the same run
  EXPECT_FALSE(base::Exists(yesterday));
  EXPECT_TRUE(base::Exists(today));
  EXPECT_TRUE(base::Exists(newest));
  EXPECT_FALSE(base::Exists(ancient));
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-d.zip"));
  EXPECT_TRUE(base::Exists(keptZip));
  std::string zip = dir + "/WoWCombatLog-a.zip";
  ASSERT_TRUE(base::Exists(zip));
  EXPECT_EQ(modTime(zip), yAt);
  EXPECT_EQ(pyCheck(zip),
            fmt::format("1 WoWCombatLog-a.txt {} 8 {} None False\n", text.size(), dosStamp(yAt)));
  EXPECT_EQ(entries(dir).size(), 4u);  // no part file left behind
  (void)newestOld;
}

TEST(Tidy, Zip64FormReadsBack) {
  testsupport::TempDir tmp;
  std::string log = tmp.Join("WoWCombatLog-z.txt");
  std::string text = gencombatlog::GenerateText({.seed = 4, .bytes = 64 << 10});
  writeFile(log, text);
  base::WallTime at = testsupport::At(1780000000);
  detail::zipOptions opt;
  opt.forceZip64 = true;
  ASSERT_TRUE(detail::writeZip(base::Context::Background(), log, tmp.Join("z.zip"), at, opt));
  EXPECT_EQ(pyCheck(tmp.Join("z.zip")),
            fmt::format("1 WoWCombatLog-z.txt {} 8 {} None True\n", text.size(), dosStamp(at)));
}

TEST(Tidy, AFailingStepLeavesEverythingInPlace) {
  testsupport::TempDir tmp;
  std::string log = tmp.Join("WoWCombatLog-x.txt");
  std::mt19937 rng(9);
  std::string text(2 << 20, '\0');
  for (char& c : text) c = char(rng());  // hardly compressible
  writeFile(log, text);
  base::WallTime at = base::SystemClock().Now() - std::chrono::hours(48);
  testsupport::SetModTime(log, at);
  const base::Context bg = base::Context::Background();

  // Reading the log fails half way.
  detail::zipOptions opt;
  opt.failAfter = 1 << 20;
  auto r = detail::zipLog(bg, log, at, opt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("reading the log failed"), std::string::npos) << r.error().Text();
  EXPECT_EQ(entries(tmp.Path()), std::vector<std::string>{log});

  // The disk is full: writes past 512 KiB fail (EFBIG in place of ENOSPC).
  {
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old);
    struct rlimit lim{}, was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    lim = was;
    lim.rlim_cur = 512 << 10;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto full = detail::zipLog(bg, log, at);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_FALSE(full);
    EXPECT_EQ(entries(tmp.Path()), std::vector<std::string>{log});
  }

  // The rename fails: a folder with something in it holds the zip's name.
  std::string zipName = tmp.Join("WoWCombatLog-x.zip");
  ASSERT_TRUE(base::MakeDirs(zipName + "/inside"));
  auto ren = detail::zipLog(bg, log, at);
  ASSERT_FALSE(ren);
  EXPECT_NE(ren.error().Text().find("renaming"), std::string::npos) << ren.error().Text();
  EXPECT_EQ(entries(tmp.Path()), (std::vector<std::string>{log, zipName}));

  // A stopped run leaves it too.
  base::Context stopped = bg.WithCancel();
  stopped.Cancel();
  EXPECT_FALSE(detail::writeZip(stopped, log, tmp.Join("s.zip"), at));
  EXPECT_EQ(entries(tmp.Path()), (std::vector<std::string>{log, zipName}));
  EXPECT_EQ(text.size(), size_t(std::filesystem::file_size(log)));
}

TEST(Tidy, TheHookDecidesAndTheTidyingRunsBesideThePass) {
  testkit::SyncEnv env;
  std::string dir = env.Game().Dir() + "/Logs";
  ASSERT_TRUE(base::MakeDirs(dir));
  writeFile(dir + "/WoWCombatLog-1.txt", "old\n");
  writeFile(dir + "/WoWCombatLog-2.txt", "new\n");
  base::WallTime now = base::SystemClock().Now();
  testsupport::SetModTime(dir + "/WoWCombatLog-1.txt", now - std::chrono::hours(72));
  env.clock.SetWall(now);
  std::pair<bool, int> setting{false, 30};
  int asked = 0;
  Config c = env.Cfg();
  c.CombatLogTidy = [&] {
    ++asked;
    return setting;
  };
  auto app = env.OpenWith(c);
  testkit::combatOf(*app).tidyCombatLogsIfOn();
  testkit::combatOf(*app).tidyTask.wait();
  EXPECT_TRUE(base::Exists(dir + "/WoWCombatLog-1.txt"));
  setting = {true, 0};  // days below 1 count as 1
  testkit::combatOf(*app).tidyCombatLogsIfOn();
  testkit::combatOf(*app).tidyTask.wait();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-1.txt"));
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-1.zip"));  // 72 h old: past one day
  EXPECT_TRUE(base::Exists(dir + "/WoWCombatLog-2.txt"));
  EXPECT_TRUE(env.sink->Has({"tidied combat logs", "zipped=1", "deleted=1"}));
}

// A game folder shared through a group: another user's links named like old logs (one to the
// player's own private file) and files of another owner are never zipped, read or removed; the
// player's own logs are, each zip with its log's mode.
// A player's "logs" is the game's Logs: tidied where it is, the newest log in it kept although
// the way given names "Logs" (where the caller found no newest), and no folder made beside it.
TEST(Tidy, ALogsFolderInAnotherCaseIsTheGamesOwn) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("logs");
  ASSERT_TRUE(base::MakeDirs(dir));
  base::WallTime now = base::SystemClock().Now();
  const std::string old = dir + "/WoWCombatLog-a.txt", newest = dir + "/WoWCombatLog-b.txt";
  for (const std::string& p : {old, newest}) writeFile(p, "a line\n");
  testsupport::SetModTime(old, now - std::chrono::hours(72));
  testsupport::SetModTime(newest, now - std::chrono::hours(48));
  const std::string given = tmp.Join("Logs");
  detail::tidyResult r = detail::tidyCombatLogs(base::Context::Background(), given, 30, now, "");
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().zipped, 1);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{dir + "/WoWCombatLog-a.zip", newest}));
  EXPECT_EQ(testsupport::List(tmp.Path()), std::vector<std::string>{"logs"});
}

// The Logs folder held, then swapped for a link to a private folder of the player's: the zip, its
// part file and the removal of the log all happen in the real folder, and the private one, which
// holds files of the same names, is left exactly as it was.
TEST(Tidy, ASwappedLogsFolderLosesNothingElsewhere) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("Logs"), real = tmp.Join("real"), secret = tmp.Join("private");
  ASSERT_TRUE(base::MakeDirs(dir));
  ASSERT_TRUE(base::MakeDirs(secret));
  const std::string log = "WoWCombatLog-a.txt";
  base::WallTime at = base::SystemClock().Now() - std::chrono::hours(72);
  writeFile(dir + "/" + log, "our log\n");
  testsupport::SetModTime(dir + "/" + log, at);
  for (const char* name : {"WoWCombatLog-a.txt", "WoWCombatLog-a.zip"})
    writeFile(secret + "/" + name, "the player's\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const std::vector<std::string> before = entries(secret);
  auto logs = base::Folder::Open(dir);
  ASSERT_TRUE(logs);
  ASSERT_EQ(::rename(dir.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), dir.c_str()), 0);
  ASSERT_TRUE(detail::zipLog(base::Context::Background(), *logs, log, at));
  EXPECT_EQ(entries(secret), before);
  for (const std::string& p : before) EXPECT_EQ(testsupport::ReadFile(p), "the player's\n");
  EXPECT_EQ(entries(real), std::vector<std::string>{real + "/WoWCombatLog-a.zip"});
}

// A tidying killed halfway through a zip (at its flush, as a crash or a power cut would) leaves
// the log whole and, beside it, only the program's temporary: a name the start's clean-up knows,
// which removes it there once it is old enough.
TEST(Tidy, AZipKilledHalfwayLeavesOnlyATemporaryTheStartRemoves) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("Logs");
  ASSERT_TRUE(base::MakeDirs(dir));
  const std::string name = "WoWCombatLog-121726_223709.txt";
  std::mt19937 rng(7);
  std::string text(1 << 20, '\0');
  for (char& c : text) c = char(rng());
  writeFile(dir + "/" + name, text);
  const base::WallTime at = base::SystemClock().Now() - std::chrono::hours(48);
  testsupport::SetModTime(dir + "/" + name, at);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testsupport::DieAtSyscalls({SYS_fsync, SYS_fdatasync});
    auto logs = base::Folder::Open(dir);
    if (logs) (void)detail::zipLog(base::Context::Background(), *logs, name, at);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
  std::vector<std::string> left = testsupport::List(dir);
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], name);
  EXPECT_TRUE(left[1].starts_with("WoWCombatLog-121726_223709.zip.tmp-")) << left[1];
  EXPECT_TRUE(base::IsAtomicTemp(left[1])) << left[1];
  EXPECT_EQ(testsupport::ReadFile(dir + "/" + name), text);
  // As the start cleans: young temporaries stay (another process's write in progress), old ones
  // go.
  const auto now = base::SystemClock().Now();
  EXPECT_TRUE(base::RemoveStaleTemps(dir, 0, std::chrono::minutes(10), now).empty());
  EXPECT_EQ(base::RemoveStaleTemps(dir, 0, std::chrono::minutes(10), now + std::chrono::hours(1)),
            std::vector<std::string>{dir + "/" + left[1]});
  EXPECT_EQ(testsupport::List(dir), std::vector<std::string>{name});
}

// The game folder shared with another local user: Logs made a link to a private folder of the
// player's holding logs and zips old enough to tidy, the player's own link moved there or one of
// the other user's. Nothing there is zipped, made or removed.
TEST(Tidy, ALinkInPlaceOfLogsThatAnotherUserCouldHavePutThereIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "the other user's link" : "the player's link, moved there");
    testsupport::TempDir tmp;
    const std::string game = tmp.Join("game"), secret = tmp.Join("private");
    ASSERT_TRUE(base::MakeDirs(game));
    ASSERT_TRUE(base::MakeDirs(secret));
    const base::WallTime now = base::SystemClock().Now();
    for (const char* name : {"WoWCombatLog-010126_100000.txt", "WoWCombatLog-010226_100000.zip",
                             "WoWCombatLog-010326_100000.zip.tmp-0123456789ab"}) {
      writeFile(secret + "/" + name, "the player's\n");
      testsupport::SetModTime(secret + "/" + name, now - std::chrono::hours(24 * 90));
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    const std::vector<std::string> before = entries(secret);
    const std::string logs = game + "/Logs";
    ASSERT_EQ(::symlink(secret.c_str(), logs.c_str()), 0);
    if (theirs) {
      ASSERT_EQ(::lchown(logs.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(game.c_str(), 0775), 0);
    detail::tidyResult r = detail::tidyCombatLogs(base::Context::Background(), logs, 30, now, "");
    ASSERT_TRUE(r.Err());
    EXPECT_TRUE(base::Is(*r.Err(), base::ErrForeignLink)) << r.Err()->Text();
    EXPECT_EQ(r.Value().zipped + r.Value().deleted, 0);
    EXPECT_EQ(entries(secret), before);
    for (const std::string& p : before) EXPECT_EQ(testsupport::ReadFile(p), "the player's\n");
  }
}

TEST(Tidy, LinksAndOtherUsersFilesAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testsupport::TempDir tmp;
  base::WallTime now = base::SystemClock().Now();
  base::WallTime old = now - std::chrono::hours(72);
  const std::string secret = tmp.Join("seal.key");
  writeFile(secret, "the player's secret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string dir = tmp.Join("Logs");
  ASSERT_TRUE(base::MakeDirs(dir));
  const std::string planted = dir + "/WoWCombatLog-010126_100000.txt";
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  const std::string theirs = dir + "/WoWCombatLog-010226_100000.txt";
  writeFile(theirs, "another user's log\n");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  testsupport::SetModTime(theirs, old);
  const std::string theirZip = dir + "/WoWCombatLog-010326_100000.zip";
  writeFile(theirZip, "another user's zip");
  ASSERT_EQ(::chown(theirZip.c_str(), 65534, 65534), 0);
  testsupport::SetModTime(theirZip, now - std::chrono::hours(24 * 60));
  struct own {
    std::string log;
    mode_t mode;
  };
  const own mine[] = {{dir + "/WoWCombatLog-010426_100000.txt", 0600},
                      {dir + "/WoWCombatLog-010526_100000.txt", 0640}};
  for (const own& m : mine) {
    writeFile(m.log, "12/15 10:00:00.000  a line of the player's\n");
    ASSERT_EQ(::chmod(m.log.c_str(), m.mode), 0);
    testsupport::SetModTime(m.log, old);
  }

  detail::tidyResult r = detail::tidyCombatLogs(base::Context::Background(), dir, 30, now, "");
  EXPECT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().zipped, 2);
  EXPECT_EQ(r.Value().deleted, 0);
  struct stat st{};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(base::ReadFile(secret, 1 << 10).value_or(""), "the player's secret\n");
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-010126_100000.zip"));
  EXPECT_TRUE(base::Exists(theirs));
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-010226_100000.zip"));
  EXPECT_TRUE(base::Exists(theirZip));
  for (const own& m : mine) {
    std::string zip = m.log.substr(0, m.log.size() - 4) + ".zip";
    ASSERT_EQ(::stat(zip.c_str(), &st), 0) << zip;
    EXPECT_EQ(st.st_mode & 0777, m.mode) << zip;
    EXPECT_FALSE(base::Exists(m.log));
  }
}

// A private file of the player's (0600) given second names in a shared Logs folder, as an old log
// and as an old zip, by another user who may write the folder (where fs.protected_hardlinks is 0
// they may, without being able to read it): the log is neither read, zipped nor removed; the old
// zip goes as zips past their age go, its own name alone, and the private file stays as it was.
TEST(Tidy, AFileOfMoreNamesIsNeitherZippedNorRemovedElsewhere) {
  testsupport::TempDir tmp;
  base::WallTime now = base::SystemClock().Now();
  const std::string secret = tmp.Join("private/notes.txt");
  testsupport::WriteFile(secret, "12/15 10:00:00.000  the player's private line\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  testsupport::SetModTime(secret, now - std::chrono::hours(24 * 60));
  const std::string dir = tmp.Join("Logs");
  ASSERT_TRUE(base::MakeDirs(dir));
  const std::string log = dir + "/WoWCombatLog-010126_100000.txt";
  const std::string zip = dir + "/WoWCombatLog-010226_100000.zip";
  ASSERT_EQ(::link(secret.c_str(), log.c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), zip.c_str()), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);

  detail::tidyResult r = detail::tidyCombatLogs(base::Context::Background(), dir, 30, now, "");
  EXPECT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.Value().zipped, 0);
  EXPECT_EQ(r.Value().deleted, 1);
  EXPECT_TRUE(base::Exists(log));
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-010126_100000.zip"));
  EXPECT_FALSE(base::Exists(zip));
  struct stat st{};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // its own name and the log's
  EXPECT_EQ(base::ReadFile(secret, 1 << 10).value_or(""),
            "12/15 10:00:00.000  the player's private line\n");
}

// A log the tail has not finished stays until it has (the tail names them: the log it follows,
// those it reads before the newest and those some account is not done with); the others are
// tidied.
TEST(Tidy, ALogTheTailHasNotFinishedIsKept) {
  testsupport::TempDir tmp;
  base::WallTime now = base::SystemClock().Now();
  const std::string dir = tmp.Join("Logs");
  ASSERT_TRUE(base::MakeDirs(dir));
  const std::string text(200, 'x');
  const struct {
    std::string name;
    bool reading;
  } cases[] = {{"WoWCombatLog-1.txt", false}, {"WoWCombatLog-2.txt", true}};
  std::vector<std::string> reading;
  for (const auto& c : cases) {
    writeFile(dir + "/" + c.name, text + "\n");
    testsupport::SetModTime(dir + "/" + c.name, now - std::chrono::hours(72));
    if (c.reading) reading.push_back(dir + "/" + c.name);
  }
  detail::tidyResult r =
      detail::tidyCombatLogs(base::Context::Background(), dir, 30, now, "", reading);
  EXPECT_FALSE(r.Err()) << r.Err()->Text();
  for (const auto& c : cases) EXPECT_EQ(base::Exists(dir + "/" + c.name), c.reading) << c.name;
}

// An App's config for the game folder with the tidying on (30 days) and combat statistics shared.
Config tidyingConfig(testkit::SyncEnv& env) {
  Config c = env.Cfg();
  c.CombatLogTidy = [] { return std::pair<bool, int>{true, 30}; };
  c.ShareCombatStats = [] { return true; };
  return c;
}

// One run: a pass over the game folder, then the stop's flush of the tally.
void runAndStop(testkit::SyncEnv& env, const Config& c) {
  auto app = env.OpenWith(c);
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  testkit::combatOf(*app).saveMarksAtStop();
}

// The App's tidying leaves an older log with lines its tail has not read yet; once a pass has
// read it to its end and its rows and deaths went up, it is tidied.
TEST(Tidy, TheAppsTidyingWaitsForTheTailToFinishALog) {
  testkit::SyncEnv env;
  record::Record r = testkit::IdentityRecord("Bob Aggra", "Player-4701-0A1B2C3D");
  env.Saved("ACC1", testkit::SavedText(testkit::DB({r})), {{"Aggra", "Bob-Aggra"}});
  std::string dir = env.Game().Dir() + "/Logs";
  ASSERT_TRUE(base::MakeDirs(dir));
  std::string text = gencombatlog::GenerateText(
      {.seed = 9, .bytes = 300 << 10, .meGUID = "Player-4701-0A1B2C3D", .meName = "Bob-Aggra"});
  const std::string old = dir + "/WoWCombatLog-1.txt", newer = dir + "/WoWCombatLog-2.txt";
  const size_t half = text.find('\n', text.size() / 2) + 1;
  writeFile(old, text.substr(0, half));
  base::WallTime now = base::SystemClock().Now();
  env.clock.SetWall(now);
  testsupport::SetModTime(old, now - std::chrono::hours(31));
  const Config c = tidyingConfig(env);
  // A run the day before reads the first half of the log and stops.
  runAndStop(env, c);
  // The game wrote on, then began a newer log the next day.
  std::ofstream(old, std::ios::app | std::ios::binary) << text.substr(half);
  testsupport::SetModTime(old, now - std::chrono::hours(30));
  writeFile(newer, text.substr(0, 100));
  auto app = env.OpenWith(c);
  testkit::combatOf(*app).tidyCombatLogsIfOn();
  testkit::combatOf(*app).tidyTask.wait();
  EXPECT_TRUE(base::Exists(old));
  for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  testkit::combatOf(*app).tidyCombatLogsIfOn();
  testkit::combatOf(*app).tidyTask.wait();
  EXPECT_FALSE(base::Exists(old));
  EXPECT_TRUE(base::Exists(dir + "/WoWCombatLog-1.zip"));
}

// A log whose tally rows were of a character no account showed yet: a later start, once the
// saved file shows the character, reads that older log again for its rows before the newer one,
// and the tidying leaves it until then.
TEST(Tidy, ALogWithRowsOfACharacterLearntSinceIsReadAgainFirst) {
  testkit::SyncEnv env;
  const std::string kez = "Player-4701-0C0FFEE2";
  record::Record bob = testkit::IdentityRecord("Bob Aggra", "Player-4701-0A1B2C3D");
  env.Saved("ACC1", testkit::SavedText(testkit::DB({bob})), {{"Aggra", "Bob-Aggra"}});
  std::string dir = env.Game().Dir() + "/Logs";
  ASSERT_TRUE(base::MakeDirs(dir));
  const std::string old = dir + "/WoWCombatLog-1.txt", newer = dir + "/WoWCombatLog-2.txt";
  writeFile(old, gencombatlog::GenerateText(
                     {.seed = 9, .bytes = 300 << 10, .meGUID = kez, .meName = "Kez-Aggra"}));
  base::WallTime now = base::SystemClock().Now();
  env.clock.SetWall(now);
  testsupport::SetModTime(old, now - std::chrono::hours(31));
  const Config c = tidyingConfig(env);
  runAndStop(env, c);
  EXPECT_EQ(env.server->Counts().tally_rows, 0u);  // nobody's rows could go
  const state::TallyMark mark = env.State("ACC1").CombatTally.at("WoWCombatLog-1.txt");
  EXPECT_EQ(detail::cursorOf(mark, kez), state::TallySpot{});

  // The saved file shows the character now, and the game began a newer log the next day.
  env.Saved("ACC1",
            testkit::SavedText(testkit::DB({bob, testkit::IdentityRecord("Kez Aggra", kez)})),
            {{"Aggra", "Kez-Aggra"}});
  testsupport::SetModTime(old, now - std::chrono::hours(30));
  writeFile(newer, "x\n");
  auto app = env.OpenWith(c);
  testkit::combatOf(*app).tidyCombatLogsIfOn();  // before the start's first read
  testkit::combatOf(*app).tidyTask.wait();
  EXPECT_TRUE(base::Exists(old));
  // The older log is read first, to its end, where the newer one closes its open minutes.
  for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  const devserver::Stats sent = env.server->Counts();
  EXPECT_GT(sent.tally_rows, 0u);
  for (int pass = 0; pass < 2; ++pass) ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  testkit::combatOf(*app).saveMarksAtStop();
  EXPECT_EQ(env.server->Counts().tally_rows, sent.tally_rows);
  EXPECT_EQ(env.server->Counts().tally_damage, sent.tally_damage);
  testkit::combatOf(*app).tidyCombatLogsIfOn();
  testkit::combatOf(*app).tidyTask.wait();
  EXPECT_FALSE(base::Exists(old));
}

}  // namespace
}  // namespace ostrel::desktop
