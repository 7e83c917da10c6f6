// The layout of a World of Warcraft installation as the "WoW Razariz" client uses it: finding
// the client folder (one flavour of the game, such as "_razariz_" inside the World of Warcraft
// folder), turning whatever folder a user types into that client folder, and listing the WoW
// accounts that hold the main addon's saved file and the characters of one account with the
// time each was last played. It only looks at the file system and never writes.
//
// Names handed in (the client folder, an account's name, a file name) are taken literally: a
// client folder whose path holds "[", "*" or "?" works like any other. Folder listings are
// taken in byte order. Inside the client folder every name is found as the game under Wine finds
// it (InGameDir): the exact spelling first, else the first listed entry equal to it without
// regard to ASCII letter case, so a player's "wtf/account" is the game's WTF/Account. The search
// for the client folder looks at the folders it is given by path; the listings of accounts and
// characters go below the client folder handed in as a base::FolderArg (the folder the start
// holds, or a path opened then with base::Folder::OpenShared), each folder opened relative to the
// one above it under base::Folder's link rule. Missing or unreadable folders give empty results;
// only a malformed wildcard pattern is an error.
//
// On Linux the Windows places of DefaultGameDirs are looked for inside the Wine prefixes (see
// internal/platform/gamedirs.h). Every call may run on any thread; nothing is cached.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/folder.h"

namespace ostrel::wowpath {

// One WoW account that holds a given saved file.
struct Account {
  std::string Name;       // the account folder's name under WTF/Account
  std::string SavedFile;  // the full path of the saved file in its SavedVariables folder
};

// One character of a WoW account.
struct Character {
  std::string Name;           // the character folder's name, every "-" turned into a blank
  base::WallTime LastPlayed;  // newest modification time in its folder tree (WallTime{} if none)
};

// The client flavours, best first on a tie.
inline constexpr std::array<std::string_view, 2> kFlavors = {"_razariz_", "_classic_beta_"};

// The usual World of Warcraft folders below a Windows drive, in search order.
inline constexpr std::array<std::string_view, 4> kBaseDirs = {
    "Program Files (x86)\\World of Warcraft", "Program Files\\World of Warcraft",
    "World of Warcraft", "Games\\World of Warcraft"};

// The main addon's saved file.
inline constexpr std::string_view kSavedFile = "OstrelHollowmere.lua";

// The usual Windows places of a client folder: for each drive letter C to Z, each base folder,
// each flavour, "<letter>:\<base>\<flavour>" (192 entries). Built once; read-only.
const std::vector<std::string>& DefaultGameDirs();

// How many of Interface, WTF and Data exist in the folder as folders (0 to 3).
int played(const std::string& dir);

// Whether the folder is a client folder: an empty text is not; two of Interface, WTF and Data
// make one; so does a file (not a folder) Wow.exe, WowB.exe or WowClassic.exe, or an entry
// matching "World of Warcraft*.app".
bool IsGameDir(const std::string& dir);

// The best flavour folder inside a World of Warcraft folder, or empty: a flavour that holds the
// main addon's saved file beats one that doesn't, then more of Interface, WTF and Data, then a
// newer WTF/Config.wtf; on a full tie the earlier flavour.
std::string BestFlavor(const std::string& root);

// The client folder a user's text names (the World of Warcraft folder, the client folder, or a
// folder or file up to four levels inside it), or empty. Blanks and quotes around the text are
// dropped; a text that is "~" or starts with "~/" is read from the user's home folder (as a shell
// would, since the page's form and a saved setting have no shell to do it); a relative path is
// taken against the current folder. On Linux a Windows drive path ("C:\...") is looked for in the
// Wine prefixes, the first prefix that resolves winning.
std::string Resolve(std::string_view text);
std::string Resolve(std::string_view text, const std::vector<std::string>& winePrefixes);

// The first candidate that is a client folder decides: the best flavour beside it when there is
// one, else the candidate itself; empty when none is. Windows drive paths are looked for in the
// Wine prefixes (after the candidates that are not Windows paths).
std::string FindGameDir(const std::vector<std::string>& candidates);
std::string FindGameDir(const std::vector<std::string>& candidates,
                        const std::vector<std::string>& winePrefixes);

// Every client folder the candidates lead to, in FindGameDir's order and each once: for each
// candidate that is a client folder, the best flavour beside it, else the candidate itself. The
// first is FindGameDir's answer; the others are the places the game was also found.
std::vector<std::string> FindGameDirs(const std::vector<std::string>& candidates);
std::vector<std::string> FindGameDirs(const std::vector<std::string>& candidates,
                                      const std::vector<std::string>& winePrefixes);

// The path of rel ("Logs/General.log") inside the client folder as it lies on disk, each part
// found as the game under Wine finds it: the entry of that exact name, else the first entry of
// the folder's listing equal to it without regard to ASCII letter case (where two entries differ
// only in case, the other is noted for base::TakeNewCaseTwins). From the first part that has no
// entry of any case, or that is no folder where one is wanted, the rest follows in rel's
// spelling; so does all of rel when the client folder can't be opened. Each folder is opened
// relative to the one above it under base::Folder's link rule (a link the rule refuses on the way
// fails the call, matching base::ErrForeignLink, naming the link; the last part fails only as a
// link of another user); the client folder itself is opened as the search was given it. Empty and
// "." parts are dropped. For the search of the client folder; what the program reads below the
// folder it holds goes through that folder. Cost: a listing of each folder on the way; nothing is
// cached.
base::Result<std::string> InGameDir(const std::string& clientDir, std::string_view rel);

// Every <client>/WTF/Account/<any account>/SavedVariables/<fileName>, in byte order, each part
// below the account found as InGameDir finds it (an account whose way there meets a link the rule
// refuses, or whose saved file is another user's link, is left out; the sync pass's opening of
// the file applies the whole rule). The paths name the files for messages and for their accounts;
// the files are opened below the held client folder, never by these paths.
base::Result<std::vector<std::string>> SavedFiles(base::FolderArg client,
                                                  const std::string& fileName);

// One Account per SavedFiles path, in that order.
base::Result<std::vector<Account>> Accounts(base::FolderArg client, const std::string& fileName);

// The characters of an account, most recently played first (equal times by name in byte
// order). A bare "Name" folder beside a "Name-Realm" folder counts once, as "Name Realm"; a
// name found under two realms is kept with its later time.
base::Result<std::vector<Character>> CharactersPlayed(base::FolderArg client,
                                                      const std::string& account);

// The names of CharactersPlayed in byte order.
base::Result<std::vector<std::string>> Characters(base::FolderArg client,
                                                  const std::string& account);

// Wildcard helpers (exposed for tests). Patterns use "*" (any run of bytes), "?" (one
// character) and "[...]" classes ("[^...]" negated, "a-z" ranges); there is no escape
// character, so "\" is an ordinary byte.

// Puts every "*", "?" and "[" between brackets so the text matches only itself.
std::string escapeGlob(std::string_view text);

// Whether a name matches a one-level pattern; an error for a malformed pattern.
base::Result<bool> match(std::string_view pattern, std::string_view name);

// The paths matching a "/"-separated pattern. Levels before the first wildcard level are taken
// as a plain path; from there on each level is matched against the byte-ordered listing of the
// folder above. Folders that can't be listed give no matches.
base::Result<std::vector<std::string>> glob(std::string_view pattern);

// The newest modification time of the folder and everything under it, each folder opened
// relative to the one above it and links never followed; entries that can't be examined are
// skipped, and so is what lies more than kNewestChangeDepth folders down; WallTime{} when nothing
// could be.
inline constexpr int kNewestChangeDepth = 32;
base::WallTime newestChange(base::FolderArg dir);

// Lexical path helpers for "/" paths. cleanPath: repeated slashes and "." elements dropped, each
// ".." taking away the element before it (a ".." at the root is dropped, one that leads a relative
// path stays), no slash at the end but the root's, "." for what comes out empty. dirName: the
// parent folder, cleaned. baseName: the last element.
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace ostrel::wowpath
