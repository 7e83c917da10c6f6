// The tally upload: the per-minute PvP rows the tail collected go to the server, one request of
// at most 5000 rows at a time per logging character, while the user shares combat statistics.
#include <algorithm>
#include <utility>

#include "internal/desktop/desktop_internal.h"

namespace ostrel::desktop {

std::optional<base::Error> App::Impl::uploadCombatTally(const base::Context& ctx) {
  std::vector<detail::pendingTally>& collected = tail.tally;
  if (!cfg.ShareCombatStats || !cfg.ShareCombatStats()) {
    // Rows are never kept for a later change of mind.
    collected.clear();
    return std::nullopt;
  }
  base::WallTime now = wall().Now();
  std::vector<std::pair<std::string, std::vector<detail::pendingTally>>> byChar;
  std::vector<detail::pendingTally> keep;
  for (detail::pendingTally& t : collected) {
    if (now - t.read >= detail::kTallyWait) continue;
    if (!usableOwner(t.row.Me)) {
      keep.push_back(std::move(t));
      continue;
    }
    auto it = std::find_if(byChar.begin(), byChar.end(),
                           [&](const auto& e) { return e.first == t.row.Me; });
    if (it == byChar.end()) it = byChar.insert(byChar.end(), {t.row.Me, {}});
    it->second.push_back(std::move(t));
  }
  collected = std::move(keep);

  std::vector<base::Error> errs;
  int64_t sent = 0;
  for (auto& [me, rows] : byChar) {
    const detail::identity* id = usableOwner(me);
    if (!id) {  // an earlier character's failure made the account wait for sign-in
      for (auto& r : rows) collected.push_back(std::move(r));
      continue;
    }
    Account::Impl& a = id->acc->impl();
    std::string other = id->faction == "Horde" ? "Alliance" : "Horde";
    for (size_t from = 0; from < rows.size(); from += detail::kTallyBatch) {
      size_t to = std::min(rows.size(), from + detail::kTallyBatch);
      protocol::CombatTallyRequest req;
      req.Character = me;
      req.Rows.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        const combatlog::TallyRow& r = rows[i].row;
        req.Rows.push_back(protocol::CombatTallyRow{r.GUID, r.Name, r.Friendly ? id->faction : other,
                                                    r.Zone, r.Minute, r.Damage, r.Healing});
      }
      auto res = a.client->UploadCombatTally(ctx, req);
      if (!res) {
        if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
          a.needsLogin = true;
          a.publish();
        }
        for (size_t i = from; i < rows.size(); ++i) collected.push_back(std::move(rows[i]));
        errs.push_back(base::Wrap(res.error(), "tally of {}", me));
        break;
      }
      sent += int64_t(to - from);
    }
  }
  if (sent > 0) {
    std::lock_guard l(statusMu);
    status.CombatLog.TallySent += sent;
  }
  return base::Join(std::move(errs));
}

}  // namespace ostrel::desktop
