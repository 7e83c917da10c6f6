/*
 * Pins the program's messages to their exact bytes, then checks how PickAccount chooses an
 * account. Expected texts are written out in full, so any change of wording, spacing or newline
 * has to be made here too. The picker runs on a PickSource made of lambdas, which supplies fixed
 * accounts and characters and counts how often the accounts are listed.
 */
#include "cmd/ostrel-desktop/texts.h"

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/pick.h"

namespace ostrel::cmd {
namespace {

TEST(Texts, AlreadyRunning) {
  EXPECT_EQ(AlreadyRunning(42, "/d", true, true),
            "Ostrel is already running for this user: process 42, data folder /d.\n"
            "Its page's address is in /d/page.txt (opened in your browser).\n");
  // The trailing slash stays in the folder as shown, but the page's path gets no second one.
  EXPECT_EQ(AlreadyRunning(42, "/d/", true, false),
            "Ostrel is already running for this user: process 42, data folder /d/.\n"
            "Its page's address is in /d/page.txt.\n");
  // Differs from the first call in both flags; with the page not up, the wording turns to "will
  // be" and names no browser.
  EXPECT_EQ(AlreadyRunning(42, "/d", false, false),
            "Ostrel is already running for this user: process 42, data folder /d.\n"
            "Its page isn't up yet; its address will be in /d/page.txt.\n");
  EXPECT_EQ(AlreadyRunning(0, "", false, false),
            "Ostrel is already running for this user. Its page's address is in page.txt in its "
            "data folder.\n");
}

TEST(Texts, PageAddressRefused) {
  EXPECT_EQ(PageAddressRefused("/d/page.txt is a symbolic link"),
            "Not opening the page address: /d/page.txt is a symbolic link.\n");
}

TEST(Texts, ByteForByte) {
  EXPECT_EQ(UnknownCommand("bogus"), "unknown command \"bogus\" (login, link, status, restore)");
  // The input holds a real quote mark and a real newline; the message must show both as backslash
  // escapes and stay on one line.
  EXPECT_EQ(UnknownCommand("a\"b\n"),
            "unknown command \"a\\\"b\\n\" (login, link, status, restore)");
  // The four outcomes add up to the number sent: 18 + 1 + 0 + 1 = 20.
  EXPECT_EQ(PassLine(1, 20, 18, 1, 0, 1),
            "files read 1, sent 20: accepted 18, duplicates 1, conflicts 0, rejected 1\n");
  EXPECT_EQ(WaitingForSignIn("ACC"),
            "WoW account ACC is waiting for you to sign in: ostrel-desktop login ACC\n");
  EXPECT_EQ(LogChecked(42), "public log checked: 42 entries\n");
  // No skipped count is passed in; the 2 comes from the two reasons.
  EXPECT_EQ(RestoreLines(2, 5, 3, {"a reason", "another"}),
            "restore: 2 account(s), 5 character(s), 3 saved file(s), 2 skipped\n"
            "  not restored: a reason\n"
            "  not restored: another\n");
  EXPECT_EQ(StatusHeader("00ff", 2), "Install 00ff, 2 WoW account(s) with Ostrel's data.\n");
  EXPECT_EQ(StatusGameFolder("/g/_razariz_"), "Game folder: /g/_razariz_\n");
  EXPECT_EQ(StatusAccount("ACC", "abcd"), "\nACC  key abcd\n");
  EXPECT_EQ(StatusAskFailed("boom"), "  couldn't ask the server: boom\n");
  EXPECT_EQ(StatusSavedNotRead("line 3: x"), "  saved file not read: line 3: x\n");
  EXPECT_EQ(StatusSignedIn("ann"), "  signed in as ann\n");
  EXPECT_EQ(StatusNotSignedIn("ACC"), "  not signed in (ostrel-desktop login ACC)\n");
  // The name has 9 characters, so 15 blanks of padding and the separating one make 16.
  EXPECT_EQ(StatusCharacter("Bob Realm", "confirmed"), "  Bob Realm                confirmed\n");
  // Padding counts code points: "Zoë Realm" is 9 of them in 10 bytes.
  EXPECT_EQ(StatusCharacter("Zo\xc3\xab Realm", "linked"),
            "  Zo\xc3\xab Realm                linked\n");
  // At 31 characters the name is over the 24 of the column: it is kept whole, with just the
  // separating blank after it.
  EXPECT_EQ(StatusCharacter("A very long character name here", "x"),
            "  A very long character name here x\n");
  // An empty code must leave out the whole code paragraph, not print an empty one.
  EXPECT_EQ(LoginInstructions("ACC", "https://s/a", ""),
            "Sign in and approve WoW account ACC in your browser:\n\n    https://s/a\n\n");
  EXPECT_EQ(LoginInstructions("ACC", "https://s/a", "XY12"),
            "Sign in and approve WoW account ACC in your browser:\n\n    https://s/a\n\n"
            "Type this code on the website: XY12\n\n");
  EXPECT_EQ(std::string(kStatusNoCharacters), "  no linked characters (ostrel-desktop link)\n");
  EXPECT_EQ(std::string(kStatusNotRegistered),
            "  not registered yet (the app registers on its next upload)\n");
}

// The rows are a given name, a single account, several accounts and none. With several, the pick
// succeeds but returns an empty name after printing the list, so a caller has to check for that as
// well as for failure. With none it fails and prints nothing.
TEST(PickAccount, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    bool ok;
    std::string want, printed;
  } cases[] = {
      {"GIVEN", {}, true, "GIVEN", ""},
      {"", {"ONLY"}, true, "ONLY", ""},
      {"",
       {"A", "B"},
       true,
       "",
       "Several WoW accounts have Ostrel's data. Name one: ostrel-desktop link <account>\n"
       "  A  (Bob Realm, Cid Realm)\n"
       "  B  ()\n"},
      {"", {}, false, "", ""},
  };
  for (const Case& c : cases) {
    PickSource src;
    // Starts at zero for each row, since the check at the end of the loop expects one listing at
    // most.
    int listed = 0;
    src.accounts = [&]() -> base::Result<std::vector<std::string>> {
      listed++;
      return c.accounts;
    };
    // Only A has characters, which makes B's row in the printed list end in "()".
    src.characters = [](const std::string& n) {
      return n == "A" ? std::vector<std::string>{"Bob Realm", "Cid Realm"}
                      : std::vector<std::string>{};
    };
    std::string out;
    auto got = PickAccount(c.name, "link", src, out);
    // Must be an ASSERT: it leaves the test on a mismatch, before *got is read from a failed
    // result.
    ASSERT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
    // Checked for the failing row too, where the output must stay empty.
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(listed, std::string(c.name).empty() ? 1 : 0);  // a given name lists nothing
  }
  // An error from the listing must come back as a failed pick. The characters source is null here,
  // so the picker has to stop before asking for any.
  PickSource failing{
      []() -> base::Result<std::vector<std::string>> { return base::Failf("listing failed"); },
      nullptr};
  std::string out;
  EXPECT_FALSE(PickAccount("", "login", failing, out));
}

}  // namespace
}  // namespace ostrel::cmd
