#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/base/file.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/tidy_internal.h"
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

std::vector<std::string> entries(const std::string& dir) { return detail::listFolder(dir, "*"); }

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

  detail::tidyResult r = detail::tidyCombatLogs(base::Context::Background(), dir, 30, now,
                                                detail::newestCombatLog(dir));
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
  testing::SyncEnv env;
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
  app->impl().tidyCombatLogsIfOn();
  app->impl().tidyTask.wait();
  EXPECT_TRUE(base::Exists(dir + "/WoWCombatLog-1.txt"));
  setting = {true, 0};  // days below 1 count as 1
  app->impl().tidyCombatLogsIfOn();
  app->impl().tidyTask.wait();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-1.txt"));
  EXPECT_FALSE(base::Exists(dir + "/WoWCombatLog-1.zip"));  // 72 h old: past one day
  EXPECT_TRUE(base::Exists(dir + "/WoWCombatLog-2.txt"));
  EXPECT_TRUE(env.sink->Has({"tidied combat logs", "zipped=1", "deleted=1"}));
}

}  // namespace
}  // namespace ostrel::desktop
