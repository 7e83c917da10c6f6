// The link addon's files. The in-game link addon "!!OstrelLink" has no code of its own: it is a
// folder of data files that this program writes and the game loads at the next login or
// interface reload. `Write` keeps its table of contents and Links.lua current (each account's
// link code and addon seed, the running and latest app versions, when the app was last seen,
// how many of the user's apps run, whether the app has stopped); Catchup.lua carries the
// server's catch-up answers to the addon, one entry table per account.
//
// The tables are keyed by the account mark, the addon's own name for a WoW account; a mark is
// used only when ValidMark holds, so an account without a valid mark simply has no row.
//
// Every file is rewritten only when its new bytes differ from those on disk (an unchanged pass
// writes nothing), through a uniquely named temporary file and one rename, so a reader always
// sees a whole file. The game folder may be shared with other users: a write whose way from the
// game folder (Interface, AddOns, the addon's folder, the file) holds a symbolic link of another
// user touches nothing and fails, matching base::ErrForeignLink. Nothing is kept between calls; no
// lock is taken (within one process all writes come from the sync task).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/folder.h"
#include "internal/linkaddon/catchup.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/luasv/luasv.h"

namespace ostrel::linkaddon {

// The addon's folder below the game folder, and its files.
inline constexpr std::string_view kFolder = "Interface/AddOns/!!OstrelLink";
inline constexpr std::string_view kTocFile = "!!OstrelLink.toc";
inline constexpr std::string_view kLinksFile = "Links.lua";
inline constexpr std::string_view kCatchupFile = "Catchup.lua";

// The fixed table of contents (185 bytes).
inline constexpr std::string_view kToc =
    "## Interface: 16001\n"
    "## Title: Ostrel Link\n"
    "## Notes: Written by the Ostrel desktop app: tells the Ostrel addon which app to link your "
    "characters to.\n"
    "## Version: 1\n"
    "\n"
    "Links.lua\n"
    "Catchup.lua\n";

// Modes: the folder, the table of contents and Catchup.lua are the game's ordinary addon files;
// Links.lua carries the addon seeds and account codes, so only the user may read it.
inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kLinksMode = 0600;

// The whole-text tests: an account mark (8 to 40 ASCII letters and digits), a link code (8
// upper-case ASCII letters and digits), an app version ("1.2.3", "10.0.0-beta.2" or "dev").
bool ValidMark(std::string_view mark);
bool ValidCode(std::string_view code);
bool ValidVersion(std::string_view version);

// What a write did (the value): whether any file was created or rewritten.
struct Written {
  bool changed = false;
};
// A write's result: what it did, and the first failure (folder creation, temporary-file write and
// rename errors as the file system gives them). On failure `changed` tells what was already
// written.
using WriteResult = base::Partial<Written>;

// <gameDir>/Interface/AddOns/!!OstrelLink. The writers below take the game folder held (or its
// path, opened under the link rule at each call) and find the way as Wine does.
std::string Folder(const std::string& gameDir);

// Writes the table of contents and Links.lua, and creates Catchup.lua in its empty form when it
// is missing (an existing Catchup.lua is never touched here). Links are mark -> link code,
// seeds mark -> 32-byte addon seed; rows whose mark, code or seed fail their tests are left
// out, as are versions that fail ValidVersion, seen and apps of 0 or less, and stopped false.
WriteResult Write(const base::FolderArg& game, const std::map<std::string, std::string>& links,
                  std::string_view running, std::string_view latest, int64_t seen, bool stopped,
                  int64_t apps, const std::map<std::string, std::string>& seeds);

// Writes Catchup.lua: the single global OstrelAppCatchup, a table from mark to that account's
// entry table, built from ready entry tables (mark -> table; marks that fail ValidMark and null
// tables are left out). An empty map writes the empty form ("OstrelAppCatchup = {\n}\n"). A
// value the Lua writer refuses (a non-finite number, nesting too deep) fails before the folder
// is touched, leaving the file as it was.
WriteResult WriteCatchupEntries(const base::FolderArg& game,
                                const std::map<std::string, luasv::TablePtr>& entries);

// One account's part of Catchup.lua for WriteCatchupParts: its entry table without rows
// (entryWithoutRecords) and the records whose rows make its "records" list, in this order. The
// records are not owned: they must outlive the call.
struct CatchupPart {
  luasv::TablePtr entry;                       // null: the account has no entry
  std::vector<const record::Record*> records;  // none null
};

// Writes Catchup.lua with exactly the bytes, and the outcome, of WriteCatchupEntries for the
// same entries with each one's "records" list holding its records' rows (entryTable's rows), but
// writes the rows straight from the records, without building their tables. (A row that can't
// be written that way, such as one with a non-finite number, sends the whole file through the
// tables, so the writer's refusals are the same.)
WriteResult WriteCatchupParts(const base::FolderArg& game,
                              const std::map<std::string, CatchupPart>& parts);

// Writes Catchup.lua from the accounts' catch-ups (mark -> Catchup): each valid mark's entry
// table (entryTable) under its mark; marks that fail ValidMark get no row. An empty map writes
// the empty form. Otherwise as WriteCatchupEntries.
WriteResult WriteCatchup(const base::FolderArg& game,
                         const std::map<std::string, Catchup>& catchups);

}  // namespace ostrel::linkaddon
