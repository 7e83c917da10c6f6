/*
 * Checks the name lookup against real temporary folders, and the twin store on its own with
 * made-up paths. The lookup tests create entries, open the folder and compare the name and twin
 * that come back. MatchEntry itself notes nothing in the store, so those tests leave it as it was
 * for the store's test.
 */
#include "internal/base/entrycase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::base {
namespace {

TEST(MatchEntry, FindsTheEntryWineTakesForAName) {
  struct Case {
    const char* what;
    std::vector<std::string> folders, files, links;
    std::string want, name, twin;
  };
  // Each row gives the folders, files and links to create, then the name asked for and the name
  // and twin expected.
  const std::vector<Case> cases = {
      {"the exact spelling", {"AddOns"}, {}, {}, "AddOns", "AddOns", ""},
      {"another case", {"Addons"}, {}, {}, "AddOns", "Addons", ""},
      {"upper case", {"INTERFACE"}, {}, {}, "Interface", "INTERFACE", ""},
      {"the exact one beside another case",
       {"Addons", "AddOns"},
       {},
       {},
       "AddOns",
       "AddOns",
       "Addons"},
      {"none of any case", {"AddOn", "AddOnsX"}, {}, {}, "AddOns", "", ""},
      {"a file, matched like a folder", {}, {"logs"}, {}, "Logs", "logs", ""},
      {"a link, matched as itself", {}, {}, {"wtf"}, "WTF", "wtf", ""},
      {"letters beyond ASCII only as they are", {"ÄddOns"}, {}, {}, "äddOns", "", ""},
      {"a name with a slash matches nothing else", {"a"}, {}, {}, "A/b", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmp;
    for (const std::string& f : c.folders) ASSERT_TRUE(MakeDirs(JoinPath(tmp.Path(), f)));
    for (const std::string& f : c.files) ASSERT_TRUE(WriteFileAtomic(JoinPath(tmp.Path(), f), "x"));
    // The target is not meant to exist: the link must match as an entry without being followed.
    for (const std::string& l : c.links)
      ASSERT_EQ(::symlink("/nonexistent", JoinPath(tmp.Path(), l).c_str()), 0);
    UniqueFd dir(::open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    auto m = MatchEntry(dir.get(), c.want);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->twin, c.twin);
  }
}

// The order of a listing is up to the file system, so either spelling may come first; what must
// hold is that one is the name and the other the twin.
TEST(MatchEntry, TwoOtherSpellingsGiveTheFirstListedAndNameTheOther) {
  testsupport::TempDir tmp;
  for (const char* f : {"Addons", "ADDONS"}) ASSERT_TRUE(MakeDirs(JoinPath(tmp.Path(), f)));
  UniqueFd dir(::open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto m = MatchEntry(dir.get(), "AddOns");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((m->name == "Addons" && m->twin == "ADDONS") ||
              (m->name == "ADDONS" && m->twin == "Addons"))
      << m->name << " " << m->twin;
}

TEST(CaseTwins, EachPairIsGivenOnce) {
  EntryMatch m{"AddOns", "Addons"};
  NoteCaseTwin("/g/Interface", m);
  NoteCaseTwin("/g/Interface", m);
  // An empty twin means there is no pair, so this call must add nothing to the single one expected
  // below.
  NoteCaseTwin("/g/Interface", EntryMatch{"AddOns", ""});
  const std::vector<CaseTwin> got = TakeNewCaseTwins();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].used, "/g/Interface/AddOns");
  EXPECT_EQ(got[0].other, "/g/Interface/Addons");
  // The pair was handed out already, yet the store still remembers it.
  NoteCaseTwin("/g/Interface", m);
  EXPECT_TRUE(TakeNewCaseTwins().empty());
}

}  // namespace
}  // namespace ostrel::base
