// luasv-dump run as a program (skipped when it is not built): what it prints, how it fails, and
// that a file cut short while it is read never kills it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/luasv/luasv.h"
#include "internal/testsupport/testsupport.h"

extern char** environ;

namespace ostrel {
namespace {

using testsupport::TempDir;

std::string tool() {
  const char* bin = std::getenv("OSTREL_BIN");
  std::string path = bin ? std::string(bin) + "/luasv-dump" : "";
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 ? path : "";
}

#define REQUIRE_TOOL()                                             \
  do {                                                             \
    if (tool().empty()) GTEST_SKIP() << "luasv-dump is not built"; \
  } while (0)

struct Outcome {
  int wait = -1;  // the wait status
  std::string out, err;
  bool Exited(int code) const { return WIFEXITED(wait) && WEXITSTATUS(wait) == code; }
};

// Starts luasv-dump with the arguments, standard input from stdinPath (else /dev/null), and its
// output into files of the folder; returns the process ID.
pid_t start(const TempDir& dir, const std::vector<std::string>& args,
            const std::string& stdinPath = "/dev/null") {
  std::vector<std::string> argv = {tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  std::string out = dir.Join("out"), err = dir.Join("err");
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  return pid;
}

Outcome finish(const TempDir& dir, pid_t pid) {
  Outcome r;
  // No process when it could not be started (start failed the test): waitpid(-1) would wait for
  // any child.
  while (pid > 0 && ::waitpid(pid, &r.wait, 0) < 0 && errno == EINTR) {
  }
  r.out = testsupport::ReadFile(dir.Join("out"));
  r.err = testsupport::ReadFile(dir.Join("err"));
  return r;
}

Outcome run(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
  TempDir dir;
  return finish(dir, start(dir, args, stdinPath));
}

TEST(LuasvDump, CountsAndWritesBack) {
  REQUIRE_TOOL();
  TempDir tmp;
  const std::string text = "b = {1, 2, {['x'] = 'y'}}\na = 1\nc = nil\n";
  std::string path = testsupport::WriteFile(tmp.Join("saved.lua"), text);

  // Three globals; their three values, b's three entries and the inner table's one.
  Outcome r = run({path});
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.out, "globals=3 values=7\n");
  EXPECT_EQ(r.err, "");

  auto want = luasv::Emit(*luasv::Parse(text));
  ASSERT_TRUE(want.has_value());
  r = run({"--emit", path});
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.out, *want);

  // "-" reads standard input, which may be a pipe or any other file.
  r = run({"-emit", "-"}, path);
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.out, *want);
}

TEST(LuasvDump, Failures) {
  REQUIRE_TOOL();
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  };
  std::string bad = testsupport::WriteFile(tmp.Join("bad.lua"), "x = 1\ny = {\n");
  std::string empty = testsupport::WriteFile(tmp.Join("empty.lua"), "");
  const std::vector<Case> cases = {
      {{bad}, 1, "line 3: table not closed\n"},
      {{tmp.Join("missing.lua")}, 1, "opening " + tmp.Join("missing.lua") + ": "},
      {{"/dev/zero"}, 1, "/dev/zero is not a regular file"},
      {{tmp.Path()}, 1, tmp.Path() + " is not a regular file"},
      {{}, 2, "usage: luasv-dump [--emit] FILE\n"},
      {{bad, bad}, 2, "usage: "},
      {{"--frobnicate", bad}, 2, "usage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_TRUE(r.Exited(c.code)) << r.wait;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  Outcome r = run({empty});
  EXPECT_TRUE(r.Exited(0));
  EXPECT_EQ(r.out, "globals=0 values=0\n");
}

// The game rewrites its saved files while other programs read them. The tool reads the file into
// memory before parsing it, so a file that shrinks meanwhile gives a short copy (read as any other
// text: values or a "line N:" error), never a signal. Through a mapping, every access past the
// new end of the file would raise SIGBUS; this test cuts a large file to 4096 bytes at moments
// spread over one whole run, which a mapping reader does not survive.
TEST(LuasvDump, FileCutShortWhileReadNeverKillsIt) {
  REQUIRE_TOOL();
  TempDir tmp;
  std::string full = "x = {\n";
  for (int i = 0; full.size() < (size_t{4} << 20); ++i)
    full += "{[\"kind\"] = \"kill\", [\"id\"] = \"Player-1:" + std::to_string(i) +
            "\", [\"at\"] = " + std::to_string(1700000000 + i) +
            ", [\"note\"] = \"a string long enough to be kept in a block of its own\"},\n";
  full += "}\n";
  const std::string path = tmp.Join("big.lua");

  auto t0 = std::chrono::steady_clock::now();
  testsupport::WriteFile(path, full);
  Outcome whole = run({path});
  auto span = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(whole.Exited(0)) << whole.err;

  constexpr int kTries = 12;
  for (int i = 0; i < kTries; ++i) {
    testsupport::WriteFile(path, full);
    pid_t pid = start(tmp, {path});
    std::this_thread::sleep_for(span * i / kTries);
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    Outcome r = finish(tmp, pid);
    SCOPED_TRACE(i);
    ASSERT_FALSE(WIFSIGNALED(r.wait)) << "killed by signal " << WTERMSIG(r.wait);
    if (r.Exited(0)) {
      EXPECT_EQ(r.out, whole.out);  // it had read the whole file before the cut
    } else {
      EXPECT_TRUE(r.Exited(1));
      EXPECT_EQ(r.err.rfind("line ", 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace ostrel
