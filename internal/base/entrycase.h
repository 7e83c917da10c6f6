// Finding an entry of a folder the way Wine finds it. Windows programs, and the game under Wine,
// name files without regard to letter case; the Linux folder beneath them keeps whatever case a
// player or a copy from Windows gave each name. Wine looks a name up as written first and, when no
// entry has that exact name, takes the first entry of the folder's listing that equals it without
// regard to ASCII letter case. Reading and writing inside the game folder the same way keeps us
// on the entries the game itself uses (a player's "Interface/Addons" is the game's AddOns).
//
//   auto m = base::MatchEntry(dir.get(), "AddOns");
//   if (!m) return Fail(m.error());
//   if (m->name.empty()) ...;        // none of any case: create it as "AddOns"
//   if (!m->twin.empty()) ...;       // two entries differ only in case: say so once
//
// Cost: one fstatat; a listing of the folder only when the exact name is missing or to find a
// twin (the listing is read once per call). Threads: any; the descriptor is only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::base {

struct EntryMatch {
  // The entry's own name: want itself, another spelling of it, or empty when none matches.
  std::string name;
  // Another entry equal to want without regard to case, beside the one found (empty: none); the
  // game sees only name.
  std::string twin;
};

// The entry of the open folder dirfd that Wine takes for want. The exact name first; else the
// first entry in the folder's listing order equal to want without regard to ASCII letter case.
// Any kind of entry matches (file, folder, link): the caller checks what it found. Fails only
// when the folder can't be listed. "." and ".." match only themselves; an empty want, or one
// holding '/', matches nothing.
Result<EntryMatch> MatchEntry(int dirfd, std::string_view want);

// Two entries of one folder that differ only in case: the one used and the one the game can't see.
struct CaseTwin {
  std::string used;   // the path of the entry taken
  std::string other;  // the path of the entry beside it that differs from it only in case
};

// Notes a twin that MatchEntry found in the folder at path `folder` (nothing when m has none),
// for the program to say once; any thread.
void NoteCaseTwin(std::string_view folder, const EntryMatch& m);
// The twins noted since the process started that no earlier call gave, each pair once per
// process: the caller logs them.
std::vector<CaseTwin> TakeNewCaseTwins();

}  // namespace ostrel::base
