/*
 * Exercises the test helpers against the real file system, a real lua5.1, forked children and a
 * second thread. Each test stands alone and shares no state with the others. The Lua test is
 * skipped where lua5.1 is missing, and the system call test is built only for x86-64.
 */
#include "internal/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/testsupport/crash.h"
#include "internal/testsupport/wait.h"

namespace ostrel::testsupport {
namespace {

TEST(TestSupport, BuildsAGameFolder) {
  // Declared outside the block so the path can still be checked once the TempDir's destructor has
  // run.
  std::string kept;
  {
    TempDir tmp("odd [dir] 'q'");
    kept = tmp.Path();
    EXPECT_NE(tmp.Path().find("odd [dir] 'q'"), std::string::npos);
    GameFolder wow(tmp.Join("World of Warcraft"));
    Client c = wow.AddClient("_razariz_", {"Interface", "WTF"});
    EXPECT_EQ(c.Dir(), wow.Root() + "/_razariz_");
    // The explicit parts replace the default list, so no Data folder appears.
    EXPECT_EQ(List(c.Dir()), (std::vector<std::string>{"Interface", "WTF"}));

    std::string saved = c.SavedFile("ACC", "OstrelDB = {}\n");
    EXPECT_EQ(saved, c.Dir() + "/WTF/Account/ACC/SavedVariables/OstrelHollowmere.lua");
    EXPECT_EQ(ReadFile(saved), "OstrelDB = {}\n");
    EXPECT_EQ(FileMode(saved), 0644);

    std::string ch = c.CharacterSavedFile("ACC", "Realm", "Bob", "X = 1\n", "Other.lua");
    EXPECT_EQ(ch, c.Dir() + "/WTF/Account/ACC/Realm/Bob/SavedVariables/Other.lua");
    EXPECT_EQ(c.AddOn("OstrelHollowmere"), c.Dir() + "/Interface/AddOns/OstrelHollowmere");

    SetModTime(saved, At(1700000000, 123456789));
    struct stat st{};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  }
  EXPECT_FALSE(Exists(kept));
}

TEST(TestSupport, RunsLua) {
  OSTREL_REQUIRE_LUA51();
  LuaRun ok = RunLua51Chunk("print(arg[1] .. '!')", {"hi"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "hi!\n");
  LuaRun bad = RunLua51Chunk("error('boom')");
  EXPECT_NE(bad.status, 0);
  // Lua reports an uncaught error on standard error, so this also shows that output holds both
  // streams.
  EXPECT_NE(bad.output.find("boom"), std::string::npos);
}

#if defined(__x86_64__)
// A child dies at the first listed call and at no other: one that makes only an unlisted call
// exits normally.
TEST(TestSupport, DiesAtTheListedSystemCallsOnly) {
  struct Case {
    const char* name;
    long call;
    bool dies;
  };
  for (const Case& c : {Case{"listed", SYS_getppid, true}, Case{"not listed", SYS_getpid, false}}) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Only the child gives up the listed calls; the test process needs to live on to wait for it.
    // _exit ends the child without running the parent's exit handlers or flushing its copied
    // buffers.
    if (pid == 0) {
      DieAtSyscalls({SYS_getppid, SYS_getuid});
      (void)::syscall(c.call);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.dies) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }
}
#endif

// Eventually gives true once the condition holds, and the condition's last word when the limit
// passes first.
TEST(TestSupport, EventuallyWaitsOnTheCondition) {
  std::atomic<bool> set{false};
  std::thread t([&] { set = true; });
  EXPECT_TRUE(Eventually([&] { return set.load(); }));
  t.join();
  int calls = 0;
  // The count starts at 1, so the condition never holds. Even if the 20 ms pass before the loop's
  // first check, the closing call to f still makes calls 1.
  EXPECT_FALSE(Eventually([&] { return ++calls < 0; }, std::chrono::milliseconds(20),
                          std::chrono::milliseconds(1)));
  EXPECT_GE(calls, 1);
}

}  // namespace
}  // namespace ostrel::testsupport
