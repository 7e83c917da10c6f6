/*
 * Checks loading, saving and the live switches against real files in temporary folders. Saved
 * files are compared as text where the format matters and otherwise by loading them back. Failures
 * are provoked with bad text, a folder in the file's place or a folder without write permission.
 * The LiveSwitches test takes one object through a missing, a good, a torn and a mended file, and
 * its log counts depend on that order.
 */
#include "internal/settings/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::settings {
namespace {

using testsupport::TempDir;

TEST(Settings, MissingFileGivesDefaultsAndSaveWritesTheKeysInOrder) {
  TempDir tmp;
  auto s = Load(tmp.Path());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, Defaults());
  // The values are spelled out as well, because the comparison with Defaults() alone would still
  // pass if a default were changed by mistake.
  EXPECT_TRUE(s->StartWithWindows);
  EXPECT_TRUE(s->KeepAddonData);
  EXPECT_FALSE(s->TidyCombatLogs);
  EXPECT_EQ(s->CombatLogDays, 30);
  EXPECT_TRUE(s->AutoUpdate);
  EXPECT_TRUE(s->ShareCombatStats);
  EXPECT_FALSE(s->TournamentRules);

  // Neither "new" nor "new/data" exists yet, so Save has to create the parent too.
  std::string data = tmp.Join("new/data");
  ASSERT_TRUE(Save(data, *s));
  // The whole text is compared, which fixes the key order, the indent and the missing final line
  // feed; gameDir and server are absent because they are empty.
  EXPECT_EQ(testsupport::ReadFile(data + "/settings.json"),
            "{\n"
            "  \"startWithWindows\": true,\n"
            "  \"keepAddonData\": true,\n"
            "  \"tidyCombatLogs\": false,\n"
            "  \"combatLogDays\": 30,\n"
            "  \"autoUpdate\": true,\n"
            "  \"shareCombatStats\": true,\n"
            "  \"tournamentRules\": false\n"
            "}");
  EXPECT_EQ(testsupport::FileMode(data + "/settings.json"), 0600);
  EXPECT_EQ(testsupport::FileMode(data), 0700);
  // Nothing but the file itself is left in the folder (no temporary).
  EXPECT_EQ(testsupport::List(data), std::vector<std::string>{"settings.json"});
}

// Each row is a file's text and what Load must make of it. In rows with ok false, want is never
// looked at and d only fills the place.
TEST(Settings, LoadTable) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    Settings want;
  };
  Settings d = Defaults();
  // Copies the defaults and applies f, so a row states only the fields that differ from them.
  auto with = [&](auto f) {
    Settings s = d;
    f(s);
    return s;
  };
  // The rows for 0 and -5 expect d because values below 1 load as 30. In the duplicate row
  // autoUpdate ends as true, its default, so d matches only if the later member wins. The "every
  // field" row gives each field a value other than its default, so a key that is not decoded shows
  // up; its Settings is filled by position and must follow the order of the struct's fields.
  const Case cases[] = {
      {"days zero", R"({"combatLogDays": 0})", true, d},
      {"days negative", R"({"combatLogDays": -5})", true, d},
      {"days seven", R"({"combatLogDays": 7})", true,
       with([](Settings& s) { s.CombatLogDays = 7; })},
      {"only gameDir", R"({"gameDir": "/g/_razariz_"})", true,
       with([](Settings& s) { s.GameDir = "/g/_razariz_"; })},
      {"unknown key", R"({"colour": "blue", "nested": {"a": [1, 2]}})", true, d},
      {"null value keeps the default", R"({"autoUpdate": null})", true, d},
      {"null document", "null", true, d},
      {"key case ignored", R"({"AUTOUPDATE": false})", true,
       with([](Settings& s) { s.AutoUpdate = false; })},
      {"later duplicate wins", R"({"autoUpdate": false, "autoUpdate": true})", true, d},
      {"every field",
       R"({"startWithWindows":false,"keepAddonData":false,"gameDir":"g","server":"http://s",)"
       R"("tidyCombatLogs":true,"combatLogDays":9,"autoUpdate":false,"shareCombatStats":false,)"
       R"("tournamentRules":true})",
       true, Settings{false, false, "g", "http://s", true, 9, false, false, true}},
      {"empty file", "", false, d},
      {"torn file", "{\n  \"startWithWindows\": true,\n  \"keepAdd", false, d},
      {"text for a boolean", R"({"autoUpdate": "yes"})", false, d},
      {"fraction for days", R"({"combatLogDays": 7.5})", false, d},
      {"days beyond 64 bits", R"({"combatLogDays": 9223372036854775808})", false, d},
      {"number for a text", R"({"gameDir": 3})", false, d},
      {"array document", "[]", false, d},
      {"trailing garbage", R"({"autoUpdate": false} x)", false, d},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since the assertions are the same for all of them.
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testsupport::WriteFile(tmp.Join("settings.json"), c.text);
    auto s = Load(tmp.Path());
    // An assertion that ends the test, because the lines below read either the value or the error,
    // and which one exists depends on this result.
    ASSERT_EQ(bool(s), c.ok) << (s ? "" : s.error().Text());
    if (c.ok) {
      EXPECT_EQ(*s, c.want);
    } else {
      // The error names the file so the user can find it.
      EXPECT_NE(s.error().Text().find(tmp.Join("settings.json")), std::string::npos)
          << s.error().Text();
    }
  }
}

TEST(Settings, EscapedTextsReadBackUnchanged) {
  TempDir tmp;
  Settings s = Defaults();
  s.GameDir = "/home/a & b/<WoW>/\"_razariz_\"";
  s.Server = "http://127.0.0.1:8080";
  ASSERT_TRUE(Save(tmp.Path(), s));
  std::string text = testsupport::ReadFile(tmp.Join("settings.json"));
  EXPECT_NE(text.find(R"("gameDir": "/home/a \u0026 b/\u003cWoW\u003e/\"_razariz_\"")"),
            std::string::npos)
      << text;
  auto back = Load(tmp.Path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(Settings, SaveReplacesTheFileWhole) {
  TempDir tmp;
  Settings a = Defaults();
  // The second save leaves the days at 30, so a 12 surviving from this one would make the final
  // comparison fail.
  a.CombatLogDays = 12;
  ASSERT_TRUE(Save(tmp.Path(), a));
  Settings b = Defaults();
  b.TidyCombatLogs = true;
  ASSERT_TRUE(Save(tmp.Path(), b));
  auto back = Load(tmp.Path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  EXPECT_EQ(testsupport::List(tmp.Path()), std::vector<std::string>{"settings.json"});
}

TEST(Settings, SaveFailureLeavesTheOldFile) {
  // Root is not held back by the permission bits, so the save below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir tmp;
  Settings a = Defaults();
  a.CombatLogDays = 3;
  ASSERT_TRUE(Save(tmp.Path(), a));
  // Without write permission no temporary can be created in the folder, while the old file can
  // still be read.
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0500), 0);
  Settings b = Defaults();
  // The result is checked only after the mode is restored: a failed ASSERT returns at once and
  // would leave the folder read-only.
  auto r = Save(tmp.Path(), b);
  ::chmod(tmp.Path().c_str(), 0700);
  ASSERT_FALSE(r);
  auto back = Load(tmp.Path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CombatLogDays, 3);
}

TEST(Settings, FailedRenameLeavesNoTemporary) {
  TempDir tmp;
  // A non-empty folder in the file's place makes the final rename fail.
  testsupport::WriteFile(tmp.Join("settings.json/keep"), "x");
  auto r = Save(tmp.Path(), Defaults());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("settings.json"), std::string::npos) << r.error().Text();
  // The one entry is the folder set up above; a leftover temporary would be a second.
  EXPECT_EQ(testsupport::List(tmp.Path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(testsupport::ReadFile(tmp.Join("settings.json/keep")), "x");
}

TEST(Settings, UnreadableFileIsAnErrorWithItsPath) {
  TempDir tmp;
  // A folder where the file should be can't be read as one.
  testsupport::MakeDir(tmp.Join("settings.json"));
  // This failure is not ErrNotExist, so Load must not answer with the defaults as it does for a
  // missing file.
  auto s = Load(tmp.Path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find(tmp.Join("settings.json")), std::string::npos)
      << s.error().Text();
}

TEST(LiveSwitches, MissingDamagedAndGoodFiles) {
  TempDir tmp;
  auto sink = std::make_shared<base::CaptureSink>();
  auto log = std::make_shared<base::Logger>(sink);
  LiveSwitches live(tmp.Path(), log);

  // Missing: the defaults.
  EXPECT_EQ(live.CombatLogTidy(), (std::pair<bool, int64_t>{false, 30}));
  // On by default, so this answer tells a missing file from an unusable one, for which it is
  // false.
  EXPECT_TRUE(live.ShareCombatStats());
  EXPECT_FALSE(live.TournamentRules());

  Settings s = Defaults();
  s.TidyCombatLogs = true;
  s.CombatLogDays = 5;
  s.TournamentRules = true;
  ASSERT_TRUE(Save(tmp.Path(), s));
  EXPECT_EQ(live.CombatLogTidy(), (std::pair<bool, int64_t>{true, 5}));
  EXPECT_TRUE(live.ShareCombatStats());
  EXPECT_TRUE(live.TournamentRules());
  // Every load so far succeeded, and going from missing to present is no change of error text, so
  // nothing is logged.
  EXPECT_TRUE(sink->Lines().empty());

  // Torn: every switch off, logged once with the path however often it is asked.
  testsupport::WriteFile(tmp.Join("settings.json"), "{\"tidyCombatLogs\": tr");
  // Nine queries in all meet the same error text, and only the first of them logs.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(live.CombatLogTidy(), (std::pair<bool, int64_t>{false, 30}));
    EXPECT_FALSE(live.ShareCombatStats());
    EXPECT_FALSE(live.TournamentRules());
  }
  ASSERT_EQ(sink->Lines().size(), 1u) << sink->Text();
  EXPECT_TRUE(sink->Has({"level=WARN", tmp.Join("settings.json")})) << sink->Text();

  // Mended: the switches come back.
  ASSERT_TRUE(Save(tmp.Path(), s));
  EXPECT_TRUE(live.TournamentRules());
  // The second line is the notice that the settings can be read again, logged by the single query
  // above.
  EXPECT_EQ(sink->Lines().size(), 2u) << sink->Text();
}

}  // namespace
}  // namespace ostrel::settings
