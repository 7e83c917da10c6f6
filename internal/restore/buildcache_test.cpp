#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>

#include <fmt/format.h>

#include "internal/platform/services.h"
#include "internal/restore/restore.h"
#include "internal/restore/restorer_internal.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::restore {
namespace {

using testsupport::At;
using testsupport::ReadFile;
using testsupport::SetModTime;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::vector<std::string_view> kWritten = {kTocFile, kRestoreFile, kAccountFile,
                                                kCharactersFile};

base::FileStamp stampOf(const std::string& path) {
  auto st = base::StatFile(path, false);
  EXPECT_TRUE(st) << path;
  return st.value_or(base::FileStamp{});
}

// A game folder with two accounts' saved files and characters, and a data folder for the cache.
struct Game {
  TempDir tmp{"wow \"dir\" [1]"};
  testsupport::GameFolder wow{tmp.Join("World of Warcraft")};
  testsupport::Client c = wow.AddClient();
  std::string cache = tmp.Join("data/restore.cache");
  std::string saved, character;
  // Every stamp counts as old enough to trust (the files were all made before it).
  base::FakeClock clock{base::SystemClock().Now() + std::chrono::minutes(1)};

  Game() {
    testsupport::MakeDir(tmp.Join("data"));
    c.AddOn("OstrelHollowmere");
    saved = c.SavedFile("A", "OstrelDB = { [\"owner\"] = \"A1\" }\n");
    SetModTime(saved, At(1700000000, 500));
    character = c.CharacterSavedFile("A", "R", "Bob", "OstrelCharDB = { [\"who\"] = \"Bob\" }\n");
    c.SavedFile("B", "OstrelDB = { [\"owner\"] = \"B\" }\n");
    c.Character("B", "R", "Cid");
  }
  std::string folder() const { return c.Path(std::string(kFolder)); }
  std::string file(std::string_view name) const { return folder() + "/" + std::string(name); }
  // A new process's restorer that keeps its build in the cache.
  Restorer process() {
    Restorer r(c.Dir());
    r.CacheFile = cache;
    r.Wall = &clock;
    return r;
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (std::string_view n : kWritten) out[std::string(n)] = ReadFile(file(n));
    return out;
  }
  std::map<std::string, ino_t> inodes() const {
    std::map<std::string, ino_t> out;
    for (std::string_view n : kWritten) out[std::string(n)] = stampOf(file(n)).ino;
    return out;
  }
  // The files as a process without a cache writes them now.
  std::map<std::string, std::string> fullBuild() {
    Restorer r(c.Dir());
    UpdateResult u = r.Update();
    EXPECT_FALSE(u.Err());
    return files();
  }
  std::optional<detail::buildCache> cached() const {
    return detail::decodeCache(testsupport::Exists(cache) ? ReadFile(cache) : "");
  }
  // Waits until the file system's clock has passed the change time of path, so that a write
  // made after this gives the file another change time (the limit is for a hang only).
  void waitPastChange(const std::string& path) {
    const int64_t last = stampOf(path).ctimeNs;
    const std::string probe = tmp.Join("tick");
    for (int i = 0; i < 1'000'000; ++i) {
      WriteFile(probe, "x");
      if (stampOf(probe).ctimeNs > last) return;
    }
    ADD_FAILURE() << "the file system's clock did not move";
  }
};

// Rewrites a file in place (same inode) with the same size, then sets its modification time
// back to what it was, to the nanosecond.
void rewriteInPlace(const std::string& path, std::string_view bytes) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(static_cast<size_t>(st.st_size), bytes.size());
  FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
  SetModTime(path, base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
                       std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
}

TEST(RestoreCache, CodecRoundTripsAndRefusesAnyDamage) {
  detail::buildCache c;
  c.code = "0123abcd";
  c.game = "/games/wow \"x\"\nend\n7:odd";
  c.key = "12:two\nlines\n --\n";
  c.report = Report{2, 3, 4, {"a: line 1: bad\nthing", "", "b"}};
  c.files = {{"Account.lua", {1, 2, 3, -4, 5}, std::string(32, '\xfe'), 99},
             {"x y", {}, std::string("\0\1", 2), 0}};
  const std::string text = detail::encodeCache(c);
  EXPECT_TRUE(text.starts_with("ostrel restore build cache 1\n")) << text;
  EXPECT_TRUE(text.ends_with("\nend\n")) << text;
  EXPECT_EQ(detail::decodeCache(text), c);
  detail::buildCache empty;
  EXPECT_EQ(detail::decodeCache(detail::encodeCache(empty)), empty);

  // Every text cut short, or with anything after its end, is refused.
  for (size_t n = 0; n < text.size(); ++n)
    EXPECT_FALSE(detail::decodeCache(text.substr(0, n))) << n;
  EXPECT_FALSE(detail::decodeCache(text + "\n"));
  EXPECT_FALSE(detail::decodeCache(text + "end\n"));
  // Another format, a length past the end, a count of skips that is not there, a bad hash.
  for (auto [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"cache 1\n", "cache 2\n"},
                                                        {"code 8:", "code 80:"},
                                                        {"report 2 3 4 3\n", "report 2 3 4 4\n"},
                                                        {"report 2 3 4 3\n", "report 2 3 x 3\n"},
                                                        {"fefe", "fgfe"},
                                                        {" 99\n", " 99x\n"}}) {
    std::string bad = text;
    size_t at = bad.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bad.replace(at, from.size(), to);
    EXPECT_FALSE(detail::decodeCache(bad)) << to;
  }
}

TEST(RestoreCache, NextProcessFindsTheBuildDone) {
  Game g;
  Restorer first = g.process();
  UpdateResult built = first.Update();
  ASSERT_FALSE(built.Err());
  ASSERT_TRUE(built.Value().changed);
  EXPECT_EQ(built.Value().report.Accounts, 2);
  const std::map<std::string, std::string> bytes = g.files();
  const std::map<std::string, ino_t> inodes = g.inodes();
  std::optional<detail::buildCache> c = g.cached();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, platform::CodeID());
  EXPECT_EQ(c->game, g.c.Dir());
  EXPECT_EQ(c->report, built.Value().report);
  ASSERT_EQ(c->files.size(), 4u);
  for (const auto& f : c->files) {
    EXPECT_EQ(f.stamp, stampOf(g.file(f.name))) << f.name;
    EXPECT_EQ(f.hash, detail::contentHash(bytes.at(f.name))) << f.name;
    EXPECT_EQ(f.verifiedNs, 0) << f.name;  // the stamp of a write is young: hashed next time
  }
  EXPECT_EQ(testsupport::FileMode(g.cache), 0600);

  // The next process writes nothing and reports the same counts, as done; it has hashed the
  // written files once and noted that in the cache.
  Restorer second = g.process();
  UpdateResult found = second.Update();
  ASSERT_FALSE(found.Err());
  EXPECT_TRUE(found.Value().changed);
  EXPECT_EQ(found.Value().report, built.Value().report);
  EXPECT_EQ(g.inodes(), inodes);
  EXPECT_EQ(g.files(), bytes);
  c = g.cached();
  ASSERT_TRUE(c);
  const int64_t now = g.clock.Now().time_since_epoch().count();
  for (const auto& f : c->files) EXPECT_EQ(f.verifiedNs, now) << f.name;
  const base::FileStamp noted = stampOf(g.cache);
  Restorer third = g.process();
  EXPECT_EQ(third.Update().Value().report, built.Value().report);
  EXPECT_EQ(g.inodes(), inodes);
  EXPECT_EQ(stampOf(g.cache), noted);  // nothing more to note

  // Within the process, the cached build counts as written: unchanged, nothing happens; a
  // changed saved file rewrites only the file it shows in.
  EXPECT_FALSE(second.Update().Value().changed);
  WriteFile(g.saved, "OstrelDB = { [\"owner\"] = \"A2\" }\n");
  UpdateResult next = second.Update();
  EXPECT_TRUE(next.Value().changed);
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A2\""), std::string::npos);
  for (std::string_view n : {kTocFile, kRestoreFile, kCharactersFile})
    EXPECT_EQ(stampOf(g.file(n)).ino, inodes.at(std::string(n))) << n;
  // ... and its bytes and everything else are what a process without a cache writes.
  const std::map<std::string, std::string> now2 = g.files();
  EXPECT_EQ(g.fullBuild(), now2);
  EXPECT_EQ(now2.at(std::string(kCharactersFile)), bytes.at(std::string(kCharactersFile)));
  // Every file loads in Lua 5.1.
  for (std::string_view n : {kRestoreFile, kAccountFile, kCharactersFile}) {
    testsupport::LuaRun run = testsupport::RunLua51Chunk("assert(loadfile(arg[1]))", {g.file(n)});
    EXPECT_EQ(run.status, 0) << n << ": " << run.output;
  }
}

// Each change a new process must not take for the cached build: it builds in full (and writes
// every file, as a process's first build does), and the files are what a full build writes.
TEST(RestoreCache, AnyDoubtBuildsInFull) {
  struct Case {
    const char* what;
    std::function<void(Game&)> change;
  } cases[] = {
      {"saved file changed by one byte in place, same size and modification time",
       [](Game& g) {
         g.waitPastChange(g.saved);
         rewriteInPlace(g.saved, "OstrelDB = { [\"owner\"] = \"A9\" }\n");
       }},
      {"saved file replaced by one of the same size and modification time",
       [](Game& g) {
         std::string tmp = WriteFile(g.saved + ".new", "OstrelDB = { [\"owner\"] = \"A8\" }\n");
         SetModTime(tmp, At(1700000000, 500));
         ASSERT_EQ(::rename(tmp.c_str(), g.saved.c_str()), 0);
       }},
      {"saved file's modification time moved within its second",
       [](Game& g) { SetModTime(g.saved, At(1700000000, 501)); }},
      {"character's saved file changed by one byte in place",
       [](Game& g) {
         g.waitPastChange(g.character);
         rewriteInPlace(g.character, "OstrelCharDB = { [\"who\"] = \"Bib\" }\n");
       }},
      {"Account.lua removed", [](Game& g) { testsupport::RemoveAll(g.file(kAccountFile)); }},
      {"Account.lua changed by hand, same size and modification time",
       [](Game& g) {
         std::string text = ReadFile(g.file(kAccountFile));
         text[text.size() - 2] = 'X';
         g.waitPastChange(g.file(kAccountFile));
         rewriteInPlace(g.file(kAccountFile), text);
       }},
      {"Characters.lua replaced by the same bytes",
       [](Game& g) {
         std::string tmp = WriteFile(g.file("x"), ReadFile(g.file(kCharactersFile)));
         ASSERT_EQ(::rename(tmp.c_str(), g.file(kCharactersFile).c_str()), 0);
       }},
      {"Restore.lua made a link to its own bytes",
       [](Game& g) {
         std::string copy = WriteFile(g.tmp.Join("copy"), ReadFile(g.file(kRestoreFile)));
         testsupport::RemoveAll(g.file(kRestoreFile));
         ASSERT_EQ(::symlink(copy.c_str(), g.file(kRestoreFile).c_str()), 0);
       }},
      {"a new character folder", [](Game& g) { g.c.Character("A", "R", "Dan"); }},
      {"a saved file of a new character",
       [](Game& g) { g.c.CharacterSavedFile("B", "R", "Cid", "OstrelCharDB = {}\n"); }},
      {"the main addon removed",
       [](Game& g) { testsupport::RemoveAll(g.c.Path("Interface/AddOns/OstrelHollowmere")); }},
      {"the cache cut short",
       [](Game& g) {
         std::string text = ReadFile(g.cache);
         WriteFile(g.cache, text.substr(0, text.size() - 1));
       }},
      {"the cache written by other code",
       [](Game& g) {
         detail::buildCache c = *g.cached();
         c.code = "00";
         WriteFile(g.cache, detail::encodeCache(c));
       }},
      {"the cache of another game folder",
       [](Game& g) {
         detail::buildCache c = *g.cached();
         c.game += "/";
         WriteFile(g.cache, detail::encodeCache(c));
       }},
      {"the cache without a file",
       [](Game& g) {
         detail::buildCache c = *g.cached();
         c.files.pop_back();
         WriteFile(g.cache, detail::encodeCache(c));
       }},
      {"the cache with a wrong hash of a file not yet hashed again",
       [](Game& g) {
         detail::buildCache c = *g.cached();
         for (auto& f : c.files) f.verifiedNs = 0;
         c.files[1].hash[0] ^= 1;
         WriteFile(g.cache, detail::encodeCache(c));
       }},
  };
  for (const Case& c : cases) {
    Game g;
    ASSERT_FALSE(g.process().Update().Err()) << c.what;
    ASSERT_FALSE(g.process().Update().Err()) << c.what;  // hashed, noted: stamps alone now
    ASSERT_TRUE(g.cached()) << c.what;
    c.change(g);
    const ino_t restoreLua = stampOf(g.file(kRestoreFile)).ino;
    Restorer next = g.process();
    UpdateResult u = next.Update();
    ASSERT_FALSE(u.Err()) << c.what;
    EXPECT_TRUE(u.Value().changed) << c.what;
    EXPECT_NE(stampOf(g.file(kRestoreFile)).ino, restoreLua) << c.what << ": not built";
    const std::map<std::string, std::string> bytes = g.files();
    EXPECT_EQ(g.fullBuild(), bytes) << c.what;
    EXPECT_EQ(u.Value().report, Restorer(g.c.Dir()).Update().Value().report) << c.what;
  }
}

TEST(RestoreCache, SavedFilesChangedJustBeforeAreNotCached) {
  Game g;
  // The real clock: the saved files were made a moment ago, so their stamps can't be trusted
  // yet to show a later change of the same second.
  Restorer r(g.c.Dir());
  r.CacheFile = g.cache;
  ASSERT_FALSE(r.Update().Err());
  EXPECT_FALSE(testsupport::Exists(g.cache));
  // Once they are old enough, a build is kept.
  g.clock.SetWall(base::WallTime(std::chrono::nanoseconds(stampOf(g.saved).ctimeNs)) +
                  std::chrono::seconds(6));
  Restorer later = g.process();
  ASSERT_FALSE(later.Update().Err());
  EXPECT_TRUE(g.cached());
}

// Two processes building in turn while the saved file changes: whichever goes next, and
// whether it starts from the cache or from its own last build, the files show the newest bytes.
TEST(RestoreCache, ProcessesTakingTurnsNeverKeepAnOldBuild) {
  Game g;
  Restorer a = g.process(), b = g.process();
  for (int i = 0; i < 12; ++i) {
    // A new file each time, renamed into place, of the old one's size (and of a new time, which
    // a process's own last build goes by).
    std::string text = fmt::format("OstrelDB = {{ [\"owner\"] = \"A{:02}\" }}\n", i);
    std::string tmp = WriteFile(g.saved + ".new", text);
    SetModTime(tmp, At(1700000000 + i));
    ASSERT_EQ(::rename(tmp.c_str(), g.saved.c_str()), 0);
    const std::string want = fmt::format("\"A{:02}\"", i);
    Restorer fresh = g.process();
    Restorer& r = i % 3 == 0 ? a : i % 3 == 1 ? b : fresh;
    ASSERT_FALSE(r.Update().Err()) << i;
    EXPECT_NE(ReadFile(g.file(kAccountFile)).find(want), std::string::npos) << i;
    Restorer next = g.process();
    ASSERT_FALSE(next.Update().Err()) << i;
    EXPECT_NE(ReadFile(g.file(kAccountFile)).find(want), std::string::npos) << i;
  }
  const std::map<std::string, std::string> bytes = g.files();
  EXPECT_EQ(g.fullBuild(), bytes);
}

// Puts a saved file of new bytes in place, as the game saves (a new time each call).
void save(Game& g, std::string_view owner) {
  static int64_t at = 1700001000;
  std::string tmp =
      WriteFile(g.saved + ".new", fmt::format("OstrelDB = {{ [\"owner\"] = \"{}\" }}\n", owner));
  SetModTime(tmp, At(++at));
  ASSERT_EQ(::rename(tmp.c_str(), g.saved.c_str()), 0);
}

// Whether another process could take the cache file's lock now.
bool lockFree(const Game& g) {
  int fd = ::open((g.cache + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  EXPECT_TRUE(free || errno == EWOULDBLOCK) << std::strerror(errno);
  ::close(fd);
  return free;
}

// A process whose last build is in place: when another process replaces one of its files with
// other bytes (an older build renamed over it, or the file changed in place with its time set
// back), its next Update writes that file again, and only that one.
TEST(RestoreCache, AKeptBuildWhoseFileWasReplacedIsWrittenAgain) {
  struct Case {
    const char* what;
    std::function<void(Game&, const std::string& older)> replace;
  } cases[] = {
      {"an older build's Account.lua renamed over it",
       [](Game& g, const std::string& older) {
         std::string tmp = WriteFile(g.file("x"), older);
         ASSERT_EQ(::rename(tmp.c_str(), g.file(kAccountFile).c_str()), 0);
       }},
      {"Account.lua changed in place to an older build's bytes, its time set back",
       [](Game& g, const std::string& older) {
         g.waitPastChange(g.file(kAccountFile));
         rewriteInPlace(g.file(kAccountFile), older);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Game g;
    Restorer pass(g.c.Dir());
    ASSERT_FALSE(pass.Update().Err());
    const std::string older = ReadFile(g.file(kAccountFile));
    save(g, "A2");
    Restorer tray = g.process();
    ASSERT_FALSE(tray.Update().Err());
    const std::map<std::string, std::string> newest = g.files();
    ASSERT_NE(newest.at(std::string(kAccountFile)), older);
    const std::map<std::string, ino_t> inodes = g.inodes();

    c.replace(g, older);
    ASSERT_EQ(ReadFile(g.file(kAccountFile)), older);
    UpdateResult u = tray.Update();
    ASSERT_FALSE(u.Err());
    EXPECT_TRUE(u.Value().changed);
    EXPECT_EQ(g.files(), newest);
    for (std::string_view n : {kTocFile, kRestoreFile, kCharactersFile})
      EXPECT_EQ(stampOf(g.file(n)).ino, inodes.at(std::string(n))) << n;
    EXPECT_FALSE(tray.Update().Value().changed);
  }
}

// Two builders over one folder: a pass whose build read the saved file before the game rewrote
// it, while another builder (with a data folder of its own, so not under the same lock) wrote
// the new build, builds again before it writes: the files in place are the newest build. The
// pass holds its lock from the build to the end of its writing.
TEST(RestoreCache, ABuildOfSavedFilesChangedMeanwhileIsMadeAgainBeforeItIsWritten) {
  Game g;
  Restorer pass = g.process();
  Restorer other(g.c.Dir());
  other.CacheFile = g.tmp.Join("other data/restore.cache");
  other.Wall = &g.clock;
  int builds = 0;
  detail::restorerAccess::AfterBuild(pass, [&] {
    EXPECT_FALSE(lockFree(g));
    if (++builds > 1) return;
    EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A1\""), std::string::npos);
    save(g, "A2");
    UpdateResult u = other.Update();
    EXPECT_FALSE(u.Err());
    EXPECT_TRUE(u.Value().changed);
  });
  // The folder holds a build of the saved file as it was first.
  ASSERT_FALSE(Restorer(g.c.Dir()).Update().Err());
  UpdateResult u = pass.Update();
  ASSERT_FALSE(u.Err());
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(lockFree(g));
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find("\"A2\""), std::string::npos);
  const std::map<std::string, std::string> bytes = g.files();
  EXPECT_EQ(g.fullBuild(), bytes);
  // The other builder's files were replaced (by the same bytes): it writes them again, and
  // nothing older.
  EXPECT_TRUE(other.Update().Value().changed);
  EXPECT_EQ(g.files(), bytes);
}

// A saved file that changes after every build: the Update stops after a few builds and writes
// the last; the next one builds what is there now.
TEST(RestoreCache, SavedFilesThatKeepChangingEndTheBuildingAfterAFewTries) {
  Game g;
  Restorer r = g.process();
  int builds = 0;
  detail::restorerAccess::AfterBuild(r, [&] { save(g, fmt::format("B{}", ++builds)); });
  ASSERT_FALSE(r.Update().Err());
  EXPECT_EQ(builds, detail::kBuildTries);
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find(fmt::format("\"B{}\"", builds - 1)),
            std::string::npos);
  detail::restorerAccess::AfterBuild(r, nullptr);
  ASSERT_FALSE(r.Update().Err());
  EXPECT_NE(ReadFile(g.file(kAccountFile)).find(fmt::format("\"B{}\"", builds)), std::string::npos);
  EXPECT_EQ(g.fullBuild(), g.files());
}

}  // namespace
}  // namespace ostrel::restore
