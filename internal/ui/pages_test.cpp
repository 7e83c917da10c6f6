// The home page's texts for states of the install that need their own words: the game folder
// missing, the public-log check turned off, a first pass still running, a saved file that can't
// be read.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ui/testing_internal.h"
#include "internal/ui/ui_internal.h"

namespace ostrel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Page;

std::string home(Page& p) { return p.server->Handle(p.Get("/?t=" + p.Token())).body; }

// With no game folder, nothing on the page points at playing or at a watch that isn't running;
// with one, the same empty install still says to play a character.
TEST(HomeTexts, GameFolderMissingSaysSoAndNothingElse) {
  struct Case {
    bool missing;
    bool restoreOn;
    std::vector<std::string> shown, notShown;
  } cases[] = {
      {true,
       true,
       {"No Ostrel data yet", "which the app can't find (see above)",
        "<dt>Addon data</dt><dd>waiting for the WoW Razariz folder</dd>",
        "The app can't find WoW Razariz"},
       {"Play a character", "watching"}},
      {true, false, {"<dt>Addon data</dt><dd>off</dd>"}, {"Play a character", "watching"}},
      {false,
       true,
       {"No Ostrel data yet", "Play a character with the Ostrel addon",
        "<dt>Addon data</dt><dd>watching</dd>"},
       {"can't find", "waiting for the WoW Razariz folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "missing " << c.missing << ", restore " << c.restoreOn);
    Page p;
    p.backend->status.GameMissing = c.missing;
    p.backend->status.RestoreOn = c.restoreOn;
    std::string b = home(p);
    for (const auto& s : c.shown) EXPECT_THAT(b, HasSubstr(s));
    for (const auto& s : c.notShown) EXPECT_THAT(b, Not(HasSubstr(s)));
  }
}

// The game-folder field's example is a Linux folder (the first usual Windows place in the
// default Wine prefix), as the other Windows words of the page are the Linux ones.
TEST(HomeTexts, GameFolderExampleIsALinuxFolder) {
  Page p;
  std::string b = home(p);
  EXPECT_THAT(b, HasSubstr("name=\"gameDir\" value=\"\" placeholder=\"~/.wine/drive_c/Program "
                           "Files (x86)/World of Warcraft/_razariz_\""));
  EXPECT_THAT(b, Not(HasSubstr("C:\\")));
  EXPECT_THAT(b, Not(HasSubstr("Start with Windows")));
}

TEST(HomeTexts, PublicLogCheckTurnedOff) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 1, 0);
  p.backend->status.LogChecked = {};
  EXPECT_THAT(home(p), HasSubstr("<dt>Public log</dt><dd>not checked yet</dd>"));
  p.backend->status.LogCheckOff = true;
  std::string b = home(p);
  EXPECT_THAT(b, HasSubstr("<dt>Public log</dt><dd>off</dd>"));
  EXPECT_THAT(b, Not(HasSubstr("not checked yet")));
}

// A first pass at work says what it reads and how many records so far, and the page reloads so
// that its progress and its end show; once a pass ended, the row goes.
TEST(HomeTexts, FirstPassAtWork) {
  const std::string reload = "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>";
  Page p;
  desktop::Status& s = p.backend->status;
  s.Version = "1.4.0";
  std::string before = home(p);
  EXPECT_THAT(before, Not(HasSubstr("First pass")));
  EXPECT_THAT(before, Not(HasSubstr(reload)));

  s.FirstPass = {"reading the saved data of WoW account ACC", 1200, 0};
  std::string b = home(p);
  EXPECT_THAT(b, HasSubstr("<dt>First pass</dt><dd id=\"first-pass\">running: reading the saved "
                           "data of WoW account ACC · 1200 records read so far</dd>"));
  EXPECT_THAT(b, HasSubstr("<dt>Combat log</dt><dd>not read yet: the first pass is running</dd>"));
  EXPECT_THAT(b, Not(HasSubstr("none yet: the game writes one")));
  EXPECT_THAT(b, HasSubstr(reload));
  EXPECT_THAT(b, HasSubstr("<html lang=\"en\" data-reload=\"5\">"));

  // Deaths read from the combat log count as records, and uploads show.
  s.FirstPass = {"reading the combat log", 1200, 500};
  s.CombatLog.File = "WoWCombatLog.txt";
  s.CombatLog.Deaths = 30;
  s.CombatLog.Sent = 10;
  EXPECT_THAT(home(p), HasSubstr("running: reading the combat log · 1230 records read so far, "
                                 "510 sent</dd>"));

  s.LastSync = base::SystemClock().Now();
  std::string after = home(p);
  EXPECT_THAT(after, Not(HasSubstr("First pass")));
  EXPECT_THAT(after, Not(HasSubstr(reload)));
}

// An account whose saved file can't be read says why on its own card (the reason escaped), above
// its count of records; the other account's card says nothing of it.
TEST(HomeTexts, ASavedFileThatCantBeReadShowsOnItsCard) {
  Page p;
  p.backend->status = testing::SampleStatus(2, 1, 0);
  EXPECT_THAT(home(p), Not(HasSubstr("saved file not read")));

  p.backend->status.Accounts[1].Sent = 0;
  p.backend->status.Accounts[1].SavedProblem = "line 2: expected a value, found '<'";
  std::string b = home(p);
  size_t at = b.find("saved file not read: line 2: expected a value, found &#39;&lt;&#39;");
  ASSERT_NE(at, std::string::npos) << b;
  EXPECT_EQ(b.find("saved file not read", at + 1), std::string::npos);
  EXPECT_LT(b.find("<span class=\"account-name\">ACCOUNT2</span>"), at);
  EXPECT_GT(b.find(">0 records sent from this account."), at);
}

}  // namespace
}  // namespace ostrel::ui
