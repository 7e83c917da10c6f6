// A state.json that is a link (to a device, a pipe or another account's state) or a pipe is
// refused at once, neither read without end, waited on nor followed, and never replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/state/state.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::state {
namespace {

TEST(StateFile, NotARegularFileIsRefusedAndKept) {
  testsupport::TempDir tmp;
  std::string dir = testsupport::MakeDir(tmp.Join("accounts/Main"));
  std::string path = dir + "/state.json";
  std::string fifo = tmp.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string other = testsupport::MakeDir(tmp.Join("accounts/Other")) + "/state.json";
  State theirs(other);
  theirs.MarkDone("theirs", "sent");
  ASSERT_TRUE(theirs.Save().has_value());
  struct Case {
    std::string target;  // linked to; empty: the path itself is a pipe
    std::string want;
  };
  const std::string isLink = " is a symbolic link; refusing to follow it";
  for (const Case& c : {Case{"/dev/zero", isLink}, Case{fifo, isLink}, Case{other, isLink},
                        Case{"", " is not a regular file (a pipe)"}}) {
    SCOPED_TRACE(c.target);
    ::unlink(path.c_str());
    if (c.target.empty())
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
      ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
    std::string want = path + c.want;
    Loaded l = Load(path);
    EXPECT_FALSE(l.state);
    ASSERT_TRUE(l.err);
    EXPECT_EQ(l.err->Text(), want);

    State s(path);
    s.MarkDone("k", "sent");
    auto saved = s.Save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Text(), want);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(c.target.empty() ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(Load(other).state->Sent, (SentMap{{"theirs", "sent"}}));
}

}  // namespace
}  // namespace ostrel::state
