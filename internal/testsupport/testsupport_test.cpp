#include "internal/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrel::testsupport {
namespace {

TEST(TestSupport, BuildsAGameFolder) {
  std::string kept;
  {
    TempDir tmp("odd [dir] 'q'");
    kept = tmp.Path();
    EXPECT_NE(tmp.Path().find("odd [dir] 'q'"), std::string::npos);
    GameFolder wow(tmp.Join("World of Warcraft"));
    Client c = wow.AddClient("_razariz_", {"Interface", "WTF"});
    EXPECT_EQ(c.Dir(), wow.Root() + "/_razariz_");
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
  EXPECT_NE(bad.output.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testsupport
