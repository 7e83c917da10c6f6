// A state.json that is a link to a device or a pipe is refused at once, neither read without end
// nor waited on, and never replaced.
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
  struct Case {
    std::string target, kind;
  };
  for (const Case& c : {Case{"/dev/zero", "a device"}, Case{fifo, "a pipe"}}) {
    SCOPED_TRACE(c.target);
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
    std::string want = path + " is not a regular file (" + c.kind + ")";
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
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

}  // namespace
}  // namespace ostrel::state
