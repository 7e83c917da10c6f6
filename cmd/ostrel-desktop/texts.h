// The texts the program prints and the errors it makes itself, byte for byte. Pure functions, so
// every text is tested apart from the commands that print it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::cmd {

inline constexpr std::string_view kVersion = "0.2.61";

inline constexpr std::string_view kGameNotFound =
    "WoW Razariz folder not found; set it in the app's settings or pass -game";

// "unknown command %q (login, link, status, restore)".
std::string UnknownCommand(std::string_view word);

// The -once pass.
std::string PassLine(int64_t filesRead, int64_t sent, int64_t accepted, int64_t duplicates,
                     int64_t conflicts, int64_t rejected);
std::string WaitingForSignIn(std::string_view account);
std::string LogChecked(int64_t entries);

// The restore lines (command restore, and the -once pass).
std::string RestoreLines(int64_t accounts, int64_t characters, int64_t files,
                         const std::vector<std::string>& skipped);

// The account picker's list.
std::string SeveralAccounts(std::string_view word);
std::string AccountListLine(std::string_view account, const std::vector<std::string>& characters);

// Command status.
std::string StatusHeader(std::string_view installID, int64_t accounts);
// "Game folder: %s\n": the WoW Razariz folder in use, printed after the header.
std::string StatusGameFolder(std::string_view dir);
std::string StatusAccount(std::string_view account, std::string_view keyID);
std::string StatusAskFailed(std::string_view err);
// An account whose saved file can't be read, with the reader's reason.
std::string StatusSavedNotRead(std::string_view reason);
std::string StatusSignedIn(std::string_view user);
std::string StatusNotSignedIn(std::string_view account);
inline constexpr std::string_view kStatusNoCharacters =
    "  no linked characters (ostrel-desktop link)\n";
// "  %-24s %s\n": the name padded with blanks to 24 code points (never cut when longer).
std::string StatusCharacter(std::string_view name, std::string_view status);
inline constexpr std::string_view kStatusNotRegistered =
    "  not registered yet (the app registers on its next upload)\n";

// Command login.
std::string LoginInstructions(std::string_view account, std::string_view url,
                              std::string_view code);

inline constexpr std::string_view kOpenItYourself = "(Open that address yourself.)\n";
inline constexpr std::string_view kWaitingForApproval = "Waiting for you to approve...\n";
// "Connected to %s. Uploads for %s start now.\n"
std::string Connected(std::string_view user, std::string_view account);

// Command link: the code with its expiry (Unix seconds, shown as local hours and minutes), the
// line after it, and the error for an account that waits for sign-in.
std::string LinkInstructions(std::string_view account, std::string_view code, int64_t expiresAt);
inline constexpr std::string_view kLinkAfter =
    "The character shows as linked once the app uploads again, and confirmed once another Ostrel "
    "player's app has seen it.\n";
std::string SignInFirst(std::string_view account);

// A second tray start: which instance runs (its process ID and data folder, when it recorded
// them; 0 and empty when not) and where its page's address is; `opened`: that address was handed
// to the browser.
std::string AlreadyRunning(int64_t pid, std::string_view dataDir, bool pageUp, bool opened);

// A second tray start that doesn't open the page address it found, and why.
std::string PageAddressRefused(std::string_view why);

// Pads a text on the right with blanks to width code points; a longer text stays as it is.
std::string PadRight(std::string_view s, size_t width);

}  // namespace ostrel::cmd
