// The program as a process at the edges of its resources and files: a saved file that would
// take the machine's memory, a file-size limit, temporaries left by killed writes, a data folder
// open to other users and a key file that is a link. Each runs a -once pass against the
// devserver.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::cmd {
namespace {

using namespace proctest;

// The program started through sh with the given ulimit settings first ("-v 1048576", "-f 0").
Ran runLimited(const std::vector<std::string>& limits, const std::vector<std::string>& args) {
  std::string script;
  for (const std::string& l : limits) script += "ulimit " + l + " || exit 99; ";
  script += "exec \"$0\" \"$@\"";
  std::vector<std::string> shArgs = {"-c", script, programPath()};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  Proc p("/bin/sh", shArgs, {});
  int st = p.wait();
  return {st, p.out(), p.err()};
}

std::string savedFile(const World& w, std::string_view account) {
  return w.game() + "/WTF/Account/" + std::string(account) + "/SavedVariables/OstrelHollowmere.lua";
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t countLines(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++n;
  return n;
}

// A saved file of tiny tables ("{}," over and over: 3 bytes of text, some 100 bytes of values
// each) would take the machine's memory. Its reader stops at its budget with an error naming
// the file, the pass goes on, and the other account's records are sent. Outside sanitizer
// builds the program runs under an address-space limit that the whole file's values would
// break; in every build its peak memory stays far below what they would take.
TEST(Limits, SavedFileOfTinyTablesFailsAloneWithinItsMemory) {
  World w(2, 40);
  const std::string tiny = savedFile(w, "ACCOUNT2");
  ASSERT_TRUE(base::Exists(tiny));
  constexpr size_t kTables = 10'000'000;  // a 30 MB file, about 1 GB of values
  std::string text = "OstrelDB = {";
  text.reserve(text.size() + 3 * kTables + 2);
  for (size_t i = 0; i < kTables; ++i) text += "{},";
  text += "}\n";
  ASSERT_TRUE(base::WriteFileAtomic(tiny, text, {.mode = 0644, .sync = false}));
  text = {};

  std::vector<std::string> limits;
  // The peak allowed: all of the file's values would take well over 1 GB. AddressSanitizer's
  // own memory (its quarantine of freed blocks above all) comes on top in its builds.
  long peakKiB = 600L << 10;
#if defined(__SANITIZE_ADDRESS__)
  peakKiB = 800L << 10;
#else
  limits.push_back("-v 1048576");  // 1 GiB of address space (AddressSanitizer needs far more)
#endif
  Ran r = runLimited(limits, w.flags({"-once"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(r.err, "level=WARN msg=\"skipping saved file\" account=ACCOUNT2")) << r.err;
  EXPECT_TRUE(
      hasLine(r.err, "err=\"reading " + tiny + ": line 1: reading the values takes more than "))
      << r.err;
  EXPECT_TRUE(hasLine(r.out, "files read 1, sent 40: accepted 40,")) << r.out;
  EXPECT_EQ(w.server().Counts().records, 40u);
  EXPECT_EQ(w.marks("ACCOUNT1"), 40u);

  rusage ru{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  RecordProperty("peak_kib", std::to_string(ru.ru_maxrss));
  EXPECT_LT(ru.ru_maxrss, peakKiB) << "peak KiB";
}

// Under a file-size limit a write fails with "File too large" and is reported as any write
// error; the signal the limit raises never ends the program.
TEST(Limits, FileSizeLimitIsAWriteError) {
  World w(1, 5);
  Ran r = runLimited({"-f 0"}, w.flags({"-once"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(
      hasLine(r.err, "level=ERROR msg=stopped err=\"writing " + w.data() + "/app.json.tmp-"))
      << r.err;
  EXPECT_TRUE(hasLine(r.err, ": File too large\"")) << r.err;
  EXPECT_FALSE(base::Exists(w.data() + "/app.json"));
}

// Temporaries of writes that were killed (in the data folder, an account's folder, both addons'
// folders and the game's Logs, where a zip of the tidying may have stopped halfway, in this
// version's form or an earlier one's) are gone after the next start; young ones, which may be
// another process's write in progress, stay.
TEST(Limits, LeftoverTemporariesAreRemovedAtStart) {
  World w(1, 5);
  Ran first = run(w.flags({"-once"}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string link = w.game() + "/Interface/AddOns/!!OstrelLink";
  const std::string restore = w.game() + "/Interface/AddOns/!!OstrelRestore";
  ASSERT_TRUE(base::Exists(link + "/Catchup.lua"));
  ASSERT_TRUE(base::MakeDirs(restore, 0755));
  const std::string logs = w.game() + "/Logs";
  ASSERT_TRUE(base::MakeDirs(logs, 0755));
  const std::string account = w.data() + "/accounts/ACCOUNT1";
  const std::vector<std::string> stale = {
      w.data() + "/app.json.tmp-0123456789ab",
      account + "/state.json.tmp-a1b2c3d4e5f6",
      link + "/Catchup.lua.tmp-00ff00ff00ff",
      restore + "/OstrelRestore.lua.tmp-123456abcdef",
      logs + "/WoWCombatLog-121726_223709.zip.tmp-0a0b0c0d0e0f",
      logs + "/WoWCombatLog-121626_203000.zip.part-0123456789ab",
  };
  const std::vector<std::string> fresh = {
      account + "/state.json.tmp-ffffffffffff",
      link + "/Catchup.lua.tmp-eeeeeeeeeeee",
      logs + "/WoWCombatLog-121826_101010.zip.tmp-dddddddddddd",
  };
  const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (const std::string& p : stale) {
    ASSERT_TRUE(base::WriteFileAtomic(p, std::string(1 << 20, 'x'), {.sync = false}));
    timespec ts[2] = {{static_cast<time_t>(base::UnixSeconds(hourAgo)), 0},
                      {static_cast<time_t>(base::UnixSeconds(hourAgo)), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }
  for (const std::string& p : fresh) ASSERT_TRUE(base::WriteFileAtomic(p, "{", {.sync = false}));

  Ran second = run(w.flags({"-once"}));
  ASSERT_EQ(second.status, 0) << second.err;
  for (const std::string& p : stale) {
    EXPECT_FALSE(base::Exists(p)) << p;
    EXPECT_TRUE(hasLine(second.err, "msg=\"removed a leftover temporary file\" file=" +
                                        (p.find(' ') == std::string::npos ? p : "\"" + p + "\"")))
        << second.err;
  }
  for (const std::string& p : fresh) EXPECT_TRUE(base::Exists(p)) << p;
  EXPECT_EQ(countLines(second.err, "removed a leftover temporary file"), stale.size());
}

// A data folder that other users may write to is made private at the start, with one warning;
// the next start finds nothing to change.
TEST(Limits, OpenDataFolderIsMadePrivateWithOneWarning) {
  World w(1, 5);
  Ran first = run(w.flags({"-once"}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string account = w.data() + "/accounts/ACCOUNT1";
  const std::vector<std::string> folders = {w.data(), w.data() + "/accounts", account};
  const std::vector<std::string> files = {w.data() + "/app.json", account + "/key.bin",
                                          account + "/state.json", account + "/addon-seed.bin"};
  for (const std::string& f : folders) ASSERT_EQ(::chmod(f.c_str(), 0777), 0) << f;
  for (const std::string& f : files) ASSERT_EQ(::chmod(f.c_str(), 0666), 0) << f;

  Ran second = run(w.flags({"-once"}));
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string warning =
      "level=WARN msg=\"data folder was open to other users; made it private\"";
  EXPECT_EQ(countLines(second.err, warning), 1u) << second.err;
  EXPECT_TRUE(hasLine(second.err, warning + " folder=")) << second.err;
  EXPECT_TRUE(hasLine(second.err, " changed=" + std::to_string(folders.size() + files.size())))
      << second.err;
  for (const std::string& f : folders) EXPECT_EQ(modeOf(f), 0700u) << f;
  for (const std::string& f : files) EXPECT_EQ(modeOf(f), 0600u) << f;

  Ran third = run(w.flags({"-once"}));
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_FALSE(hasLine(third.err, "made it private")) << third.err;
}

// A key.bin linked to the other account's key would make both accounts sign with one key: the
// account is refused with an error that says why, and the other one goes on.
TEST(Limits, LinkedKeyFileIsRefused) {
  World w(2, 5);
  Ran first = run(w.flags({"-once"}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string key = w.data() + "/accounts/ACCOUNT2/key.bin";
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_EQ(::symlink((w.data() + "/accounts/ACCOUNT1/key.bin").c_str(), key.c_str()), 0);

  Ran second = run(w.flags({"-once"}));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(
      hasLine(second.err, "level=ERROR msg=\"skipping a WoW account\" account=ACCOUNT2 err="))
      << second.err;
  EXPECT_TRUE(hasLine(second.err, key + " is a symbolic link; refusing to follow it"))
      << second.err;
  EXPECT_TRUE(hasLine(second.out, "files read 1, sent 0:")) << second.out;
  struct stat st{};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace ostrel::cmd
