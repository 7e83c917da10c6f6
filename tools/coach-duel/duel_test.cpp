// coach-duel run as a program over generated duels and a stored fixture duel.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Without OSTREL_BIN the path is empty, and the tests skip themselves on that instead of failing.
std::string bin(const char* name) {
  const char* dir = std::getenv("OSTREL_BIN");
  return dir ? std::string(dir) + "/" + name : std::string();
}

struct Result {
  // Stays -1 when the command can't be started or doesn't exit normally, so it can't be mistaken
  // for an exit status, which is 0 to 255.
  int status = -1;
  std::string out;
};

// popen hands the text to a shell, so redirections inside cmd work. Only standard output is
// collected; it is read to its end before pclose, which then waits for the command and gives its
// status.
Result run(const std::string& cmd) {
  Result r;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// One duel shows only some of the rules, so the rule names of 40 seeded duels are pooled and each
// family is checked against the whole set.
TEST(CoachDuel, GeneratedDuelsShowEveryFamily) {
  std::string gen = bin("gen-combatlog"), tool = bin("coach-duel");
  if (gen.empty() || access(tool.c_str(), X_OK) != 0 || access(gen.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "OSTREL_BIN is not set or the tools are not built (ctest sets it)";
  }
  // A writable array, because mkdtemp replaces the X's in place with the name it made.
  char dir[] = "/tmp/coach-duel-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/duel.txt", facts = std::string(dir) + "/facts.txt";
  std::set<std::string> rules;
  for (int seed = 1; seed <= 40; seed++) {
    ASSERT_EQ(run(gen + " --duel " + std::to_string(seed) + " > " + log + " 2> " + facts).status,
              0);
    // The generator names my GUID on its second line ("me Player-... CLASS: ...").
    Result me = run("sed -n 's/^me \\(Player-[0-9A-F-]*\\) .*/\\1/p' " + facts);
    // sed ends its line with a newline, which would split the next shell command in two if it
    // stayed in the GUID.
    std::string guid = me.out.substr(0, me.out.find('\n'));
    ASSERT_FALSE(guid.empty());
    // With --json the summary goes to standard error, so dropping that leaves one JSON object per
    // finding.
    Result r = run(tool + " " + log + " --me " + guid +
                   " --my-level 60 --their-level 60 --my-race Scourge --json 2>/dev/null");
    ASSERT_EQ(r.status, 0) << seed;
    for (size_t at = r.out.find("{\"rule\":\""); at != std::string::npos;
         at = r.out.find("{\"rule\":\"", at + 1)) {
      // 9 is the length of {"rule":" and so the name starts there; in {"rule":"opener" the cut
      // gives opener. This relies on the tool writing rule as the first key of each object.
      size_t from = at + 9, to = r.out.find('"', from);
      rules.insert(r.out.substr(from, to - from));
    }
  }
  // One member is enough for a family to pass, as the seeds decide which rules turn up.
  auto any = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (rules.contains(n)) return true;
    }
    return false;
  };
  EXPECT_TRUE(any({"controlled", "own-break", "diminishing", "immune", "shatter", "cc-window"}))
      << "control";
  EXPECT_TRUE(
      any({"unused", "interrupts", "racial", "fear-break", "defensive-timing", "interrupt-trade"}))
      << "answers";
  EXPECT_TRUE(any({"opener", "damage", "tournament", "level-gap", "misses", "rooted", "vanish-dot",
                   "soul-link", "range"}))
      << "pressure";
  run("rm -r " + std::string(dir));
}

// The fixture's path is relative, so the test must run two levels below the folder that holds
// internal.
TEST(CoachDuel, FixtureSummaryAndErrors) {
  std::string tool = bin("coach-duel");
  if (tool.empty() || access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "coach-duel is not built";
  Result r = run(tool +
                 " ../../internal/coach/testdata/trinketed-fear.log --me Player-4701-0A1B2C3D "
                 "--my-race Scourge");
  ASSERT_EQ(r.status, 0);
  // The plain output starts with the summary line; the findings follow it, with scores to two
  // decimals.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "duel: you (WARRIOR) vs Player-4701-0F000001 (WARLOCK), 18.0 s from "
            "2026-05-18T21:00:00Z, lost");
  EXPECT_NE(r.out.find("[fear-break] 0.45 Will of the Forsaken leaves no immunity"),
            std::string::npos)
      << r.out;
  // The duel lies at 2026-05-18T21:00:00Z (Unix 1779138000): a later --since finds none.
  std::string fixture =
      " ../../internal/coach/testdata/trinketed-fear.log --me Player-4701-0A1B2C3D";
  // Ten seconds before the duel's start, so it is still found. The next value is 100 s after the
  // start of an 18 s duel, when no blow is left.
  EXPECT_EQ(run(tool + fixture + " --since 1779137990 >/dev/null").status, 0);
  EXPECT_EQ(run(tool + fixture + " --since 1779138100 2>/dev/null").status, 1);
  // Status 2 means the arguments were refused, here a time that is no number and then no arguments
  // at all; status 1 means a log that can't be read or holds no duel of that player.
  EXPECT_EQ(run(tool + fixture + " --since soon 2>/dev/null").status, 2);
  EXPECT_EQ(run(tool + " 2>/dev/null").status, 2);
  EXPECT_EQ(run(tool + " /nonexistent/log --me Player-1 2>/dev/null").status, 1);
  EXPECT_EQ(
      run(tool +
          " ../../internal/coach/testdata/trinketed-fear.log --me Player-4701-0A000000 2>/dev/null")
          .status,
      1);
}

}  // namespace
