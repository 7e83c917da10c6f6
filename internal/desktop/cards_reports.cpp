// Reports written in game (bugs, ideas, reports about a coaching tip): every pass sends the
// account's unmarked reports of the last read through its report client, at most 20 a call, and
// marks each report the server answered for good. The IDs of the marked reports go back to the
// addon through the catch-up file (reportsReceived), so it can forget them.
#include <algorithm>
#include <set>
#include <string>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_upload_internal.h"
#include "internal/desktop/upload_internal.h"

namespace ostrel::desktop {

namespace detail {

std::vector<std::string> reportsReceived(const Account& acc) {
  const Account::Impl& a = acc.impl();
  std::vector<std::string> out;
  for (const protocol::Report& r : a.reports)
    if (a.st.Done(r.ID)) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail

detail::receivedChange detail::cardSteps::uploadReports(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  std::vector<protocol::Report> todo;
  std::set<std::string> seen;
  for (const protocol::Report& r : a.reports) {
    if (a.st.Done(r.ID) || !seen.insert(r.ID).second) continue;
    todo.push_back(r);
    todo.back().AppVersion = app_.cfg.Version;
  }

  // Walked by position, each report offered once in a pass: a report whose answer carries a word
  // we don't know stays unmarked and goes again in a later pass, never again in this one. Another
  // process on the same data folder may be sending this account's reports too: the two take
  // turns (upload_internal.h), so a report the other one sent is left out.
  auto reportKey = [](const protocol::Report& r) -> const std::string& { return r.ID; };
  if (!a.needsLogin && !ctx.Done()) {
    auto turn = detail::uploadMarked(
        a.st, todo, detail::kReportBatch, reportKey,
        [&](detail::uploadBatch<protocol::Report>& b) REQUIRES(detail::theEngine) {
          if (a.needsLogin || ctx.Done()) return detail::batchEnd::stop;
          apiclient::Outcome<protocol::ReportResult> got =
              a.reportClient->UploadReports(ctx, b.items);
          // Results that came back before a fault still mark their reports; an answer marks
          // only reports of this call.
          detail::resultMarks m = detail::markResults(b, got.Value(), *app_.log, "report refused");
          if (m.stranger)
            app_.log->Warn("the server answered for a report that was not sent",
                           {{"account", a.name}});
          if (got.Err()) {
            if (m.marked > 0) app_.saveMarks(acc);
            if (!base::Is(*got.Err(), apiclient::ErrSlowDown))
              app_.log->Warn("report upload", {{"account", a.name}, {"err", *got.Err()}});
            return detail::batchEnd::stop;
          }
          app_.log->Info("reports uploaded", {{"account", a.name}, {"sent", b.items.size()}});
          app_.saveMarks(acc);
          return detail::batchEnd::next;
        });
    if (!turn) app_.log->Warn("upload lock", {{"account", a.name}, {"err", turn.error()}});
  }

  if (!a.catchup) return detail::receivedChange::unchanged;
  std::vector<std::string> received = detail::reportsReceived(acc);
  if (received == a.catchup->ReportsReceived) return detail::receivedChange::unchanged;
  a.catchup->ReportsReceived = std::move(received);
  return detail::receivedChange::changed;
}

}  // namespace ostrel::desktop
