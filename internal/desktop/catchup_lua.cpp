// Writing Catchup.lua: every account's Catchup (catchup.cpp) as one entry of the link addon's
// file, within what the game's Lua loads.
//
// Catchup.lua is one Lua chunk, and Lua 5.1 compiles at most 262,143 distinct constants into
// one function: every distinct string and number the file holds, as a key or a value, is one
// (the compiler keeps each once). A file with more does not load at all ("constant table
// overflow") and the game gets nothing. So writeCatchups bounds what one file carries, in two
// steps:
//   - records: at most kCatchupRecords (40,000) over all accounts, shared fairly (fairShares).
//     A record row brings about four constants of its own (its list index or sequence number,
//     its ID, its hash and its time; its kind, origin and data keys repeat from row to row, its
//     prev is the hash of the row before): 40,000 records are about 160,000 constants, which
//     leaves some 90,000 below kCatchupConstants for data values that differ from record to
//     record and for the other sections (notices, requests, feeds, duel reports...). At that
//     rate the limit itself lies near 65,000 records, so the budget keeps a wide margin.
//   - constants: the rows are then counted exactly (catchup_fit.cpp: fitParts counts every
//     distinct string and number of the file as it will be written, the rows' values straight
//     from the records; fitConstants is the same count over the entry tables with their rows),
//     and records are cut further, fairly, where they carry more distinct values than that.
//     kCatchupConstants (250,000) stays below the limit although the count is exact, so even an
//     error in it would have room.
// The entries are built without their rows, and the rows are written straight from the records
// (linkaddon::WriteCatchupParts): 40,000 rows as tables cost more than their text.
// Records left out are not lost: the catch-up asks for what lies above the chain heads of the
// account's saved file, so they come again once the game has taken the first ones in. And a
// catch-up stops asking for more pages once its account has what its share of the file can
// hold, so a pass doesn't fetch records only to leave them out.
#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/linkaddon/linkaddon.h"

namespace ostrel::desktop {

namespace detail {

std::vector<size_t> fairShares(const std::vector<size_t>& counts, size_t budget) {
  std::vector<size_t> order(counts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return counts[x] < counts[y]; });
  std::vector<size_t> out(counts.size());
  size_t left = budget;
  for (size_t i = 0; i < order.size(); ++i) {
    size_t give = std::min(counts[order[i]], left / (order.size() - i));
    out[order[i]] = give;
    left -= give;
  }
  return out;
}

}  // namespace detail

void detail::catchupSteps::writeCatchups(const std::vector<AccountPtr>& accounts) {
  if (app_.cfg.GameDir.empty()) return;
  std::map<std::string, const linkaddon::Catchup*> byMark;
  for (const AccountPtr& acc : accounts) {
    const Account::Impl& a = acc->impl();
    if (a.catchup && linkaddon::ValidMark(a.mark)) byMark.insert_or_assign(a.mark, &*a.catchup);
  }

  // Each account's fair share of the file's records: the first ones of its list.
  std::vector<size_t> counts;
  for (const auto& [mark, c] : byMark) counts.push_back(c->Records.size());
  std::vector<size_t> shares = detail::fairShares(counts, mem.records);
  // Each entry without its rows, and the records of its rows (the records stay the catch-ups').
  std::map<std::string, linkaddon::CatchupPart> parts;
  size_t i = 0, had = 0;
  for (const auto& [mark, c] : byMark) {
    size_t share = shares[i++];
    had += c->Records.size();
    linkaddon::CatchupPart& p = parts[mark];
    p.entry = linkaddon::entryWithoutRecords(*c);
    p.records.reserve(share);
    for (size_t k = 0; k < share; ++k)
      if (c->Records[k]) p.records.push_back(c->Records[k].get());
  }

  // And no more distinct values than the game's Lua loads in one file.
  detail::catchupFit fit = detail::fitParts(parts, detail::kCatchupConstants);
  if (!fit.fits) {
    app_.log->Warn(
        "Catchup.lua not written: it would hold more distinct values than the game loads",
        {{"constants", fit.constants}, {"limit", detail::kCatchupConstants}});
    return;
  }
  size_t written = 0;
  for (const auto& [mark, n] : fit.kept) written += n;
  // Records stay left out until the game takes the first ones in, so every rewrite until then
  // would say the same: said once for each change of the counts.
  const std::array<size_t, 3> leftOut =
      written < had ? std::array<size_t, 3>{had, written, byMark.size()} : std::array<size_t, 3>{};
  if (mem.noteLeftOut(leftOut) && written < had)
    app_.log->Warn(
        "catch-up records left out of Catchup.lua until the game has taken in the first ones",
        {{"records", had}, {"written", written}, {"accounts", byMark.size()}});
  linkaddon::WriteResult w = linkaddon::WriteCatchupParts(app_.game(), parts);
  if (w.Err() && !app_.leftAlone(linkaddon::Folder(app_.cfg.GameDir), *w.Err()))
    app_.log->Warn("writing the catch-up", {{"err", *w.Err()}});
}

}  // namespace ostrel::desktop
