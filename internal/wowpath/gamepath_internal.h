// Walking the client folder as the game under Wine does: folders opened one part at a time
// relative to the folder above, each name matched as Wine matches it. The account listing and
// the character walk step through these; InGameDir (wowpath.h) gives the same walk as a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/folder.h"

namespace ostrel::wowpath::detail {

// A folder inside the client folder: its path as it lies on disk and, when it could be opened
// as a folder, the folder held (base::Folder: names below it opened relative to it, under its
// link rule); else dir is empty and the path names what is missing or no folder, in the spelling
// asked for where nothing of any case exists.
struct gameFolder {
  std::string path;
  std::optional<base::Folder> dir;
};

// The client folder the program holds (or a path opened under the link rule), a descriptor of
// its own.
gameFolder openClient(base::FolderArg client);
// A folder the search for the client folder looks at, opened as given (the user's choice of
// folder, or a usual place; a link there is followed whoever owns it).
gameFolder openCandidate(const std::string& dir);

// The entry of the open folder dir that the game takes for want: the exact name, else the first
// listed entry equal to it without regard to ASCII case (a second such entry noted as a case
// twin); empty when none exists. A folder that can't be listed gives want itself when an entry
// of that exact name is there.
std::string entryOf(const gameFolder& dir, std::string_view want);

// Opens the entry `name` (taken as it is spelt) of the open folder dir as a folder under the link
// rule. An entry that is missing, no folder or can't be opened gives a gameFolder without dir.
// Fails, matching base::ErrForeignLink, at a link the rule refuses.
base::Result<gameFolder> openEntry(const gameFolder& dir, const std::string& name);

// entryOf, then openEntry of what it found (want itself when nothing of any case exists: then
// the result has no dir).
base::Result<gameFolder> openMatch(const gameFolder& dir, std::string_view want);

// Fails, matching base::ErrForeignLink, when the entry `name` of dir is a symbolic link that
// neither the player nor root owns.
base::Result<void> checkOwnEntry(const gameFolder& dir, const std::string& name);

// The names in the open folder, "." and ".." left out, in byte order (empty when it can't be
// listed).
std::vector<std::string> listSorted(const gameFolder& dir);

}  // namespace ostrel::wowpath::detail
