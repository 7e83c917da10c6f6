// The steps that send calling cards, posters and reports (cards.cpp, cards_reports.cpp,
// reporttip.cpp), in detail::cardSteps, which reaches the App only through its appCore. They are
// apart from cards_internal.h, which the saved-file readers include (appcore_internal.h among
// them) and which so knows nothing of the App.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/upload_internal.h"

namespace ostrel::desktop::detail {

// The uploads of the accounts' calling cards, posters and reports (App::Impl::cards).
class cardSteps {
 public:
  explicit cardSteps(appCore& app) : app_(app) {}

  // cards.cpp, cards_reports.cpp (engineMu held): the calling cards and posters of a read, and
  // the account's unmarked reports (whether its catch-up's received reports changed); the user
  // hears of each card's and poster's outcome through the App's notify, and each mark is saved
  // with saveMarks. When the server asks to slow down, the picks or shots not yet tried wait in
  // the account's pending.cards or pending.posters for the next pass.
  void uploadCards(const base::Context& ctx, Account& acc, const std::vector<cardPick>& picks)
      REQUIRES(theEngine);
  void uploadPosters(const base::Context& ctx, Account& acc, const std::vector<posterShot>& shots)
      REQUIRES(theEngine);
  receivedChange uploadReports(const base::Context& ctx, Account& acc) REQUIRES(theEngine);

  // reporttip.cpp: App::ReportTip, the page's report about one coaching finding of a duel card
  // (a page task; no engine lock).
  base::Result<void> reportTip(const base::Context& ctx, std::string_view duelID, int64_t finding,
                               std::string_view rule, std::string_view text);

 private:
  appCore& app_;
};

}  // namespace ostrel::desktop::detail
