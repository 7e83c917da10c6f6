/*
 * Builds the program's messages as strings; nothing here prints, so writing them out is the
 * caller's job. The functions share no state, and the text depends on the arguments alone, except
 * in LinkInstructions, which also depends on the local time zone. Most messages end in their own
 * newline, while UnknownCommand and SignInFirst return bare text without one.
 */
#include "cmd/ostrel-desktop/texts.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace ostrel::cmd {

std::string UnknownCommand(std::string_view word) {
  // Quote escapes the typed word, so a quote mark or newline in it can't break the message over
  // lines.
  return fmt::format("unknown command {} (login, link, status, restore)", base::Quote(word));
}

std::string PassLine(int64_t filesRead, int64_t sent, int64_t accepted, int64_t duplicates,
                     int64_t conflicts, int64_t rejected) {
  // Six counts of one type: the compiler can't notice two swapped arguments, so their order must
  // follow the template.
  return fmt::format(
      "files read {}, sent {}: accepted {}, duplicates {}, conflicts {}, rejected {}\n", filesRead,
      sent, accepted, duplicates, conflicts, rejected);
}

std::string WaitingForSignIn(std::string_view account) {
  return fmt::format("WoW account {} is waiting for you to sign in: ostrel-desktop login {}\n",
                     account, account);
}

std::string LogChecked(int64_t entries) {
  return fmt::format("public log checked: {} entries\n", entries);
}

std::string RestoreLines(int64_t accounts, int64_t characters, int64_t files,
                         const std::vector<std::string>& skipped) {
  // The skipped count is the list's own size, so it always matches the number of reason lines
  // below it.
  std::string out =
      fmt::format("restore: {} account(s), {} character(s), {} saved file(s), {} skipped\n",
                  accounts, characters, files, skipped.size());
  for (const std::string& why : skipped) out += fmt::format("  not restored: {}\n", why);
  return out;
}

std::string SeveralAccounts(std::string_view word) {
  return fmt::format(
      "Several WoW accounts have Ostrel's data. Name one: ostrel-desktop {} <account>\n", word);
}

std::string AccountListLine(std::string_view account, const std::vector<std::string>& characters) {
  // An account with no characters still gets its row, ending in "()".
  return fmt::format("  {}  ({})\n", account, fmt::join(characters, ", "));
}

std::string StatusHeader(std::string_view installID, int64_t accounts) {
  return fmt::format("Install {}, {} WoW account(s) with Ostrel's data.\n", installID, accounts);
}

std::string StatusGameFolder(std::string_view dir) { return fmt::format("Game folder: {}\n", dir); }

std::string AlreadyRunning(int64_t pid, std::string_view dataDir, bool pageUp, bool opened) {
  // Half a record counts as none: if either value is missing, neither is shown, and pageUp and
  // opened are ignored.
  if (pid <= 0 || dataDir.empty())
    return "Ostrel is already running for this user. Its page's address is in page.txt in its "
           "data folder.\n";
  std::string out = fmt::format(
      "Ostrel is already running for this user: process {}, data folder {}.\n", pid, dataDir);
  // Avoids a doubled slash: "/d" and "/d/" both give "/d/page.txt".
  std::string page = dataDir.ends_with('/') ? fmt::format("{}page.txt", dataDir)
                                            : fmt::format("{}/page.txt", dataDir);
  if (!pageUp)
    return out + fmt::format("Its page isn't up yet; its address will be in {}.\n", page);
  return out + fmt::format("Its page's address is in {}{}.\n", page,
                           opened ? " (opened in your browser)" : "");
}

std::string PageAddressRefused(std::string_view why) {
  // The template adds the full stop, so the reason comes without one.
  return fmt::format("Not opening the page address: {}.\n", why);
}

std::string StatusAccount(std::string_view account, std::string_view keyID) {
  // The leading newline sets each account's block apart; the indented status lines belong under
  // it.
  return fmt::format("\n{}  key {}\n", account, keyID);
}

std::string StatusAskFailed(std::string_view err) {
  return fmt::format("  couldn't ask the server: {}\n", err);
}

std::string StatusSavedNotRead(std::string_view reason) {
  return fmt::format("  saved file not read: {}\n", reason);
}

std::string StatusSignedIn(std::string_view user) {
  return fmt::format("  signed in as {}\n", user);
}

std::string StatusNotSignedIn(std::string_view account) {
  return fmt::format("  not signed in (ostrel-desktop login {})\n", account);
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = base::RuneCount(s);
  // The test also guards the unsigned subtraction: with n above width, width - n would wrap to a
  // huge count. "Zoë Realm" has 9 code points, so width 24 adds 15 blanks.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string StatusCharacter(std::string_view name, std::string_view status) {
  // The separate blank keeps a name of 24 or more code points apart from its status.
  return "  " + PadRight(name, 24) + " " + std::string(status) + "\n";
}

std::string LoginInstructions(std::string_view account, std::string_view url,
                              std::string_view code) {
  std::string out = fmt::format("Sign in and approve WoW account {} in your browser:\n\n    {}\n\n",
                                account, url);
  // With an empty code the text ends after the address.
  if (!code.empty()) out += fmt::format("Type this code on the website: {}\n\n", code);
  return out;
}

std::string Connected(std::string_view user, std::string_view account) {
  return fmt::format("Connected to {}. Uploads for {} start now.\n", user, account);
}

std::string LinkInstructions(std::string_view account, std::string_view code, int64_t expiresAt) {
  time_t secs = static_cast<time_t>(expiresAt);
  struct tm tm{};
  localtime_r(&secs, &tm);
  // The "30 minutes" is fixed text, not worked out from expiresAt, so the two must be kept in
  // step. Hours and minutes are zero-padded, as in 09:05.
  return fmt::format(
      "On a character of WoW account {}, type:\n\n    /ostrel link {}\n\nThe code works for 30 "
      "minutes (until {:02}:{:02}).\n",
      account, code, tm.tm_hour, tm.tm_min);
}

std::string SignInFirst(std::string_view account) {
  return "sign in first: ostrel-desktop login " + std::string(account);
}

}  // namespace ostrel::cmd
