// The page's report about one coaching tip: the finding is looked up on the duel card the page
// showed, and a tip report goes to the server through the account's report client at once.
//
// It runs on a page task beside the sync pass and takes no engine lock: the duel card is copied
// under the status mutex (released before anything else), the account's wait for sign-in is read
// from its published view, and the report client's only changing state (its back-off) has a lock
// of its own. Nothing of the account's state is written: a tip sent this way carries no mark.
#include <mutex>
#include <optional>
#include <string>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_upload_internal.h"

namespace ostrel::desktop {

namespace {

// A tip report's ID carries its time in seconds; when the server already holds one of the
// character's reports from that second, the next second is tried, this many times in all.
constexpr int kTipAttempts = 5;

}  // namespace

base::Result<void> detail::cardSteps::reportTip(const base::Context& ctx, std::string_view duelID,
                                                int64_t finding, std::string_view rule,
                                                std::string_view text) {
  std::optional<DuelCard> card;
  {
    base::MutexLock s(app_.statusMu);
    for (const DuelCard& c : app_.status.Duels)
      if (c.ID == duelID) {
        card = c;
        break;
      }
  }
  if (!card || finding < 0 || static_cast<uint64_t>(finding) >= card->Findings.size() ||
      card->Findings[static_cast<size_t>(finding)].Rule != rule)
    return base::Fail(ErrTipGone);
  const coach::Finding& f = card->Findings[static_cast<size_t>(finding)];

  OSTREL_ASSIGN_OR_RETURN(AccountPtr acc, app_.account(card->Account));
  if (acc->NeedsLogin()) return base::Fail(apiclient::ErrSignInFirst);

  const int64_t now = base::UnixSeconds(app_.clock());
  for (int j = 0; j < kTipAttempts; ++j) {
    protocol::Report r;
    r.At = now + j;
    r.ID = card->Character + ":report:" + std::to_string(r.At);
    r.Kind = "tip";
    r.Text = text;
    r.Character = card->Character;
    r.AppVersion = app_.cfg.Version;
    r.DuelID = card->ID;
    r.Rule = f.Rule;
    r.Tip = f.Tip;
    r.Finding = f.Text;
    r.MyClass = card->MyClass;
    r.MySpec = card->MySpec;
    r.TheirClass = card->TheirClass;
    r.TheirSpec = card->TheirSpec;
    r.MyLevel = card->MyLevel;
    apiclient::Outcome<protocol::ReportResult> got =
        acc->impl().reportClient->UploadReports(ctx, {detail::fitReport(std::move(r))});
    if (got.Err()) return base::Fail(*got.Err());
    if (got.Value().size() != 1) return base::Failf("the server didn't answer the report");
    const protocol::ReportResult& res = got.Value().front();
    if (res.Result == "refused") return base::Failf("the server refused it: {}", res.Reason);
    if (res.Result != "duplicate") return {};
  }
  return base::Failf(
      "the server holds another report from {} at that time; try again in a few seconds",
      card->Character);
}

}  // namespace ostrel::desktop
