// The program as a process on a saved file as the game client writes it after values it cannot
// save: `nil --[[ skipped inline function ]]` and its kin among the addon's data. A -once pass
// against the devserver reads the file and sends every record of the account.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"

namespace ostrel::cmd {
namespace {

using namespace proctest;

TEST(LongComments, OnceSendsEveryRecordOfASavedFileWithThem) {
  constexpr int kRecords = 30;
  World w(1, kRecords);
  const std::string saved = w.game() + "/WTF/Account/ACCOUNT1/SavedVariables/OstrelHollowmere.lua";
  auto text = base::ReadFile(saved, 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  // The client's forms: one in the addon's table, one in every record (each of the four in
  // turn), and a long comment over several lines.
  const std::string top = "\nOstrelDB = {\n";
  ASSERT_EQ(text->rfind(top, 0), 0u) << text->substr(0, 40);
  std::string edited = top +
                       "\t[\"onEvent\"] = nil --[[ skipped inline function ]],\n"
                       "\t--[==[ kept by an older version,\n\tsee ]] and ]=]\n\t]==]\n" +
                       text->substr(top.size());
  const std::vector<std::string> forms = {"nil --[[ skipped inline function ]]",
                                          "nil --[[ skipped userdata ]]",
                                          "nil --[[ skipped recursive table ]]", "nil --[[ nan ]]"};
  const std::string kind = "\t\t\t[\"kind\"] = ";
  size_t inserted = 0;
  for (size_t at = edited.find(kind); at != std::string::npos; at = edited.find(kind, at + 1)) {
    const std::string field = "\t\t\t[\"extra\"] = " + forms[inserted++ % forms.size()] + ",\n";
    edited.insert(at, field);
    at += field.size();
  }
  ASSERT_EQ(inserted, static_cast<size_t>(kRecords));
  ASSERT_TRUE(base::WriteFileAtomic(saved, edited, {.mode = 0644, .sync = false}));

  Ran r = run(w.flags({"-once"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(hasLine(r.err, "skipping saved file")) << r.err;
  EXPECT_TRUE(hasLine(r.out, "files read 1, sent " + std::to_string(kRecords) + ": accepted " +
                                 std::to_string(kRecords) + ","))
      << r.out;
  EXPECT_EQ(w.server().Counts().records, static_cast<size_t>(kRecords));
  EXPECT_EQ(w.marks("ACCOUNT1"), static_cast<size_t>(kRecords));
}

}  // namespace
}  // namespace ostrel::cmd
