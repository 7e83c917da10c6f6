// Reports written in game (bugs, ideas, reports about a coaching tip): every pass sends the
// account's unmarked reports of the last read through its report client, at most 20 a call, and
// marks each report the server answered for good. The IDs of the marked reports go back to the
// addon through the catch-up file (reportsReceived), so it can forget them.
#include <algorithm>
#include <set>
#include <string>

#include "internal/desktop/cards_internal.h"
#include "internal/desktop/desktop_internal.h"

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

bool App::Impl::uploadReports(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  std::vector<protocol::Report> todo;
  std::set<std::string> seen;
  for (const protocol::Report& r : a.reports) {
    if (a.st.Done(r.ID) || !seen.insert(r.ID).second) continue;
    todo.push_back(r);
    todo.back().AppVersion = cfg.Version;
  }

  // Walked by position, each report offered once in a pass: a report whose answer carries a word
  // we don't know stays unmarked and goes again in a later pass, never again in this one.
  for (size_t at = 0; at < todo.size() && !a.needsLogin && !ctx.Done(); at += detail::kReportBatch) {
    size_t n = std::min(detail::kReportBatch, todo.size() - at);
    std::vector<protocol::Report> batch(todo.begin() + static_cast<ptrdiff_t>(at),
                                        todo.begin() + static_cast<ptrdiff_t>(at + n));
    std::set<std::string_view> sent;
    for (const protocol::Report& r : batch) sent.insert(r.ID);
    apiclient::Outcome<protocol::ReportResult> got = a.reportClient->UploadReports(ctx, batch);
    // Results that came back before a fault still mark their reports; an answer marks only
    // reports of this call.
    bool stranger = false;
    int marked = 0;
    for (const protocol::ReportResult& res : got.Results) {
      if (!sent.contains(res.ID)) {
        stranger = true;
        continue;
      }
      if (res.Result == "saved" || res.Result == "duplicate") {
        a.st.MarkDone(res.ID, res.Result);
        ++marked;
      } else if (res.Result == "refused") {
        log->Warn("report refused", {{"id", res.ID}, {"reason", res.Reason}});
        a.st.MarkDone(res.ID, "refused");
        ++marked;
      }
    }
    if (stranger)
      log->Warn("the server answered for a report that was not sent", {{"account", a.name}});
    if (got.Err) {
      if (marked > 0) saveMarks(acc);
      if (base::Is(*got.Err, apiclient::ErrSlowDown)) break;
      log->Warn("report upload", {{"account", a.name}, {"err", *got.Err}});
      break;
    }
    log->Info("reports uploaded", {{"account", a.name}, {"sent", n}});
    saveMarks(acc);
  }

  if (!a.catchup) return false;
  std::vector<std::string> received = detail::reportsReceived(acc);
  if (received == a.catchup->ReportsReceived) return false;
  a.catchup->ReportsReceived = std::move(received);
  return true;
}

}  // namespace ostrel::desktop
