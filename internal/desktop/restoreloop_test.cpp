// The restore loop as it runs beside the main loop: changes in the game folder reach the restore
// addon while it runs, with the folder watch and without it, and an unchanged game folder is not
// scanned again at every tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/platform/folderwatch.h"
#include "internal/testsupport/wait.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;
using testsupport::Eventually;

std::string fileText(const std::string& path) {
  auto data = base::ReadFile(path, 1 << 20);
  return data ? *data : "";
}

// A game folder with the main addon and one account's saved file, and the restore loop of an
// App on it, run on its own thread until the end of the test.
class restoreLoop {
 public:
  explicit restoreLoop(bool watch, std::chrono::nanoseconds rescan = 1h) : watch_(watch) {
    env.Game().AddOn("OstrelHollowmere");
    env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))), {{"Aggra", "Bob"}});
    app = env.Open();
    app->impl().restoreWatch = watch;
    app->impl().restoreRescan = rescan;
    run = std::thread([this] { app->impl().runRestore(ctx); });
  }
  ~restoreLoop() {
    ctx.Cancel();
    if (run.joinable()) run.join();
  }
  std::string file(std::string_view name) {
    return env.Game().Path(std::string(restore::kFolder) + "/" + std::string(name));
  }
  int64_t updates() { return app->impl().restoreUpdates.load(); }
  // Waits until a stretch of ticks passes without an Update; false if that never happens.
  // Without the watch every tick has one.
  bool settled() {
    if (!watch_) return true;
    return Eventually([&] {
      int64_t before = updates();
      std::this_thread::sleep_for(300ms);
      return updates() == before;
    });
  }

  SyncEnv env;
  std::unique_ptr<App> app;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread run;

 private:
  bool watch_;
};

bool inotifyWorks() {
  testsupport::TempDir tmp;
  platform::FolderWatch w;
  return w.Watch({tmp.Path()}).has_value();
}

// Each change, made while the loop runs, shows in the restore addon's files: with the folder
// watch (and no safety scan within the test's time, so the watch alone must see it), and with
// the loop scanning at every tick as where folders can't be watched.
TEST(RestoreLoop, ChangesInTheGameFolderArePickedUpWhileItRuns) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watching" : "scanning at every tick");
    if (watch && !inotifyWorks()) {
      ADD_FAILURE() << "inotify can't watch a temporary folder here";
      continue;
    }
    restoreLoop loop(watch);
    const std::string account = loop.file(restore::kAccountFile);
    const std::string characters = loop.file(restore::kCharactersFile);
    ASSERT_TRUE(
        Eventually([&] { return fileText(account).find("Bob Aggra:1") != std::string::npos; }));
    ASSERT_TRUE(loop.settled());

    // A saved file changed.
    loop.env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))));
    EXPECT_TRUE(Eventually([&] {
      return fileText(account).find("Bob Aggra:2") != std::string::npos;
    })) << fileText(account);

    // A new character folder with a saved file.
    loop.env.Game().CharacterSavedFile("ACC1", "Aggra", "Cid",
                                       "OstrelCharDB = { [\"who\"] = \"Cid\" }\n");
    EXPECT_TRUE(Eventually([&] {
      return fileText(characters).find("\"Cid\"") != std::string::npos;
    })) << fileText(characters);

    // A new realm folder holding a character with a saved file, made in steps as the game does.
    testsupport::MakeDir(loop.env.Game().Path("WTF/Account/ACC1/Far/Dan"));
    std::this_thread::sleep_for(60ms);
    testsupport::MakeDir(loop.env.Game().Path("WTF/Account/ACC1/Far/Dan/SavedVariables"));
    std::this_thread::sleep_for(60ms);
    loop.env.Game().CharacterSavedFile("ACC1", "Far", "Dan",
                                       "OstrelCharDB = { [\"who\"] = \"Dan\" }\n");
    EXPECT_TRUE(Eventually([&] {
      return fileText(characters).find("\"Dan\"") != std::string::npos;
    })) << fileText(characters);

    // The restore addon's own file deleted, and then its whole folder.
    ASSERT_TRUE(loop.settled());
    testsupport::RemoveAll(characters);
    EXPECT_TRUE(Eventually([&] { return testsupport::Exists(characters); }));
    ASSERT_TRUE(loop.settled());
    testsupport::RemoveAll(loop.env.Game().Path(std::string(restore::kFolder)));
    EXPECT_TRUE(Eventually(
        [&] { return testsupport::Exists(account) && testsupport::Exists(characters); }));

    // The main addon removed: nothing of it is kept for it any more.
    ASSERT_TRUE(loop.settled());
    testsupport::RemoveAll(loop.env.Game().Path("Interface/AddOns/OstrelHollowmere"));
    EXPECT_TRUE(Eventually([&] {
      return fileText(account).find("Bob Aggra") == std::string::npos;
    })) << fileText(account);
    EXPECT_FALSE(loop.env.sink->Has({"restore failed"})) << loop.env.sink->Text();
  }
}

size_t linesWith(const SyncEnv& env, std::string_view what) {
  size_t n = 0;
  for (const std::string& line : env.sink->Lines())
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

TEST(RestoreLoop, AnUnchangedGameFolderIsNotScannedAgain) {
  if (!inotifyWorks()) GTEST_FAIL() << "inotify can't watch a temporary folder here";
  restoreLoop loop(true);
  testsupport::MakeDir(loop.env.Game().Path("Logs"));
  ASSERT_TRUE(Eventually([&] { return linesWith(loop.env, "restore updated") == 1; }));
  ASSERT_TRUE(loop.settled());
  const int64_t before = loop.updates();
  std::this_thread::sleep_for(1s);  // twenty ticks
  EXPECT_EQ(loop.updates(), before);
  // Files in folders the build does not depend on change nothing either.
  testsupport::WriteFile(loop.env.Game().Path("Interface/AddOns/OstrelHollowmere/Core.lua"),
                         "x = 1\n");
  testsupport::WriteFile(loop.env.Game().Path("Logs/WoWCombatLog.txt"), "a line\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(loop.updates(), before);
  EXPECT_EQ(linesWith(loop.env, "restore updated"), 1u) << loop.env.sink->Text();
}

TEST(RestoreLoop, WithoutTheWatchItScansAtEveryTick) {
  restoreLoop loop(false);
  ASSERT_TRUE(Eventually([&] { return loop.updates() > 0; }));
  const int64_t before = loop.updates();
  EXPECT_TRUE(Eventually([&] { return loop.updates() >= before + 10; }));
  EXPECT_EQ(linesWith(loop.env, "restore updated"), 1u) << loop.env.sink->Text();
}

TEST(RestoreLoop, TheSafetyScanRunsWhateverTheWatchSays) {
  restoreLoop loop(true, 100ms);
  ASSERT_TRUE(Eventually([&] { return loop.updates() > 0; }));
  const int64_t before = loop.updates();
  EXPECT_TRUE(Eventually([&] { return loop.updates() >= before + 5; }));
}

// Another process (a console pass) renames its own build, made before the game last saved,
// over the loop's: the loop writes its newer build again, with the watch and without it.
TEST(RestoreLoop, AnOlderBuildPutInPlaceByAnotherProcessIsReplaced) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watching" : "scanning at every tick");
    restoreLoop loop(watch);
    const std::string account = loop.file(restore::kAccountFile);
    ASSERT_TRUE(
        Eventually([&] { return fileText(account).find("Bob Aggra:1") != std::string::npos; }));
    const std::string older = fileText(account);
    loop.env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))));
    ASSERT_TRUE(
        Eventually([&] { return fileText(account).find("Bob Aggra:2") != std::string::npos; }));
    const std::string newer = fileText(account);
    ASSERT_TRUE(loop.settled());

    ASSERT_TRUE(base::WriteFileAtomic(account, older, {.mode = 0644, .sync = false}));
    EXPECT_TRUE(Eventually([&] { return fileText(account) == newer; })) << fileText(account);
  }
}

// A failure that stays (the restore addon's folder taken by a file) is logged once, not at every
// tick; once it clears and comes back it is logged again.
TEST(RestoreLoop, AFailureThatStaysIsLoggedOnce) {
  restoreLoop loop(true);
  const std::string folder = loop.env.Game().Path(std::string(restore::kFolder));
  const std::string account = loop.file(restore::kAccountFile);
  ASSERT_TRUE(Eventually([&] { return !fileText(account).empty(); }));
  // The folder becomes a file in one step, between two of the loop's Updates: an Update that
  // ran while the folder was half gone (or caught the swap midway) would fail with another text,
  // or put the folder back before the file could take its place.
  const std::string blocker = loop.env.Game().Path("blocker");
  auto blockFolder = [&] {
    ASSERT_TRUE(base::WriteFileAtomic(blocker, "not a folder\n", {}));
    {
      std::lock_guard l(loop.app->impl().restoreMu);
      ASSERT_EQ(::renameat2(AT_FDCWD, blocker.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE),
                0)
          << std::strerror(errno);
    }
    std::filesystem::remove_all(blocker);
  };
  blockFolder();
  ASSERT_TRUE(Eventually([&] { return linesWith(loop.env, "restore failed") > 0; }));
  const int64_t before = loop.updates();
  ASSERT_TRUE(Eventually([&] { return loop.updates() >= before + 10; }));  // failing each tick
  EXPECT_EQ(linesWith(loop.env, "restore failed"), 1u) << loop.env.sink->Text();

  std::filesystem::remove(folder);
  ASSERT_TRUE(Eventually([&] { return !fileText(account).empty(); }));
  blockFolder();
  EXPECT_TRUE(Eventually([&] { return linesWith(loop.env, "restore failed") == 2; }))
      << loop.env.sink->Text();
}

}  // namespace
}  // namespace ostrel::desktop
