// The page's routes: the home page, sign-in, link codes, the settings form and tip reports, and
// the sign-in waiters. Problems are shown on a page answered directly to the form's post (it
// doesn't reload itself); successes redirect, so reloading the result doesn't post again.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/utf8.h"
#include "internal/platform/gamedirs.h"
#include "internal/release/semver.h"
#include "internal/ui/server_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::ui {

namespace {

// The deadline startWaiter puts on each waiter's context, so that a sign-in nobody completes
// doesn't wait without end.
constexpr auto kWaitLimit = std::chrono::minutes(20);
constexpr auto kWaitPoll = std::chrono::seconds(2);

}  // namespace

// A page that can't be drawn gives a 500 with a general text, and the cause goes only to the log.
// The callers' fill functions capture their locals by reference, so fill must not be kept beyond
// this call.
Answer Server::Impl::render(detail::Page page, bool refresh,
                            const std::function<void(ctemplate::TemplateDictionary&)>& fill) {
  auto html = detail::renderPage(page, refresh, fill);
  if (!html) {
    log->Error("page", {{"err", html.error()}});
    return plainAnswer(500, "the page couldn't be drawn; see the app's log");
  }
  Answer a;
  a.contentType = "text/html; charset=utf-8";
  a.body = std::move(*html);
  return a;
}

// Status and settings are read anew for each page. S has to be filled first, because the update
// check and the duel charts are worked out from that same snapshot. NoRefresh keeps its default
// here; handleHome clears it.
detail::homeData Server::Impl::homeData(std::string notice, std::string problem) {
  detail::homeData d;
  d.S = cfg.Backend->Status();
  d.Settings = cfg.Settings();
  d.Notice = std::move(notice);
  d.Problem = std::move(problem);
  d.Update = release::UpdateAvailable(d.S.Version, d.S.LatestApp);
  d.StartupLabel = std::string(detail::kStartupLabel);
  const auto& dirs = wowpath::DefaultGameDirs();
  // The first usual Windows place, in the words of this system (a Wine prefix's folder).
  if (!dirs.empty()) d.GameDirHint = platform::LocalGameDirExample(dirs.front());
  d.RestartHint = std::string(detail::kRestartHint);
  d.Duels = detail::duelViews(d.S.Duels);
  return d;
}

Answer Server::Impl::home(const detail::homeData& d) {
  // Read once, before drawing, so that everything fillHome works out from the time agrees.
  auto now = base::SystemClock().Now();
  return render(detail::Page::Home, detail::refreshOn(d), [&](ctemplate::TemplateDictionary& dict) {
    detail::fillHome(dict, d, token, cfg.SiteOrigin, now);
  });
}

// Carries no form input over to the new page. A handler that must keep what was typed fills a
// homeData itself and calls home, as handleReportTip does.
Answer Server::Impl::homeWith(std::string notice, std::string problem) {
  return home(homeData(std::move(notice), std::move(problem)));
}

// The notice arrives in the query because the handlers that succeed redirect here with it.
Answer Server::Impl::handleHome(const Request&, const detail::Values& query) {
  detail::homeData d = homeData(query.Get("notice"), "");
  d.NoRefresh = false;
  auto finding = detail::parseInt(query.Get("finding"));
  std::string report = query.Get("report");
  // The report form opens only when both values are there. The test is whether the number parsed,
  // so finding 0 counts.
  if (finding && !report.empty()) {
    d.Reporting = report;
    d.ReportingFinding = *finding;
  }
  return home(d);
}

Answer Server::Impl::handleSignIn(const Request& req, const detail::Values& form) {
  std::string account = form.Get("account");
  auto login = cfg.Backend->StartLogin(req.ctx, account);
  if (!login) return homeWith("", "Couldn't start signing in: " + login.error().Text());
  // Started before the browser is sent anywhere, so the approval is already being waited for when
  // the user gives it.
  startWaiter(account, login->ID);
  // The browser is only ever sent to the site's own approval page, whatever address the
  // server's answer names.
  std::string open = cfg.SiteOrigin + "/app-login?id=" + detail::queryEscape(login->ID);
  // A difference is only logged and doesn't stop the sign-in.
  if (login->URL != open)
    log->Warn("server's sign-in address differs from the expected one", {{"got", login->URL}});
  // Without a code there is nothing to show first, so the browser goes straight on; otherwise a
  // page shows the code together with the link.
  if (login->Code.empty()) return seeOther(open);
  detail::signinData d{account, login->Code, open};
  return render(detail::Page::Signin, false,
                [&](ctemplate::TemplateDictionary& dict) { detail::fillSignin(dict, d, token); });
}

Answer Server::Impl::handleLink(const Request& req, const detail::Values& form) {
  std::string account = form.Get("account");
  auto code = cfg.Backend->Link(req.ctx, account);
  if (!code) {
    // This error has a remedy the user can act on, so it gets its own message instead of the
    // error's text.
    if (base::Is(code.error(), apiclient::ErrSignInFirst))
      return homeWith("", "Sign in for " + account + " first.");
    return homeWith("", "Couldn't get a link code: " + code.error().Text());
  }
  detail::linkData d{account, code->Code,
                     detail::hourMinute(base::FromUnixSeconds(code->ExpiresAt))};
  // The code is held only in this answer, not in the server's state, so the page is drawn without
  // reloading itself.
  return render(detail::Page::Link, false,
                [&](ctemplate::TemplateDictionary& dict) { detail::fillLink(dict, d, token); });
}

Answer Server::Impl::handleSettings(const Request&, const detail::Values& form) {
  // Starting from the current settings keeps the values that this form doesn't carry.
  settings::Settings s = cfg.Settings();
  // Browsers leave an unticked box out of the post, so a missing key means off. A form that lacks
  // one of these boxes would therefore switch its setting off.
  auto on = [&](const char* key) { return form.Get(key) == "on"; };
  s.StartWithWindows = on("startWithWindows");
  s.KeepAddonData = on("keepAddonData");
  s.AutoUpdate = on("autoUpdate");
  s.TidyCombatLogs = on("tidyCombatLogs");
  s.ShareCombatStats = on("shareCombatStats");
  s.TournamentRules = on("tournamentRules");
  std::string note;
  std::string typed(base::TrimSpace(form.Get("gameDir")));
  s.GameDir = typed;
  // An empty field clears the folder without a lookup, and with no resolver set the typed text is
  // stored as it is.
  if (!typed.empty() && cfg.ResolveGameDir) {
    std::string found = cfg.ResolveGameDir(typed);
    if (found.empty())
      return homeWith("", "Nothing saved: no WoW Razariz client at " + typed +
                              ". The folder is the one ending in _razariz_ or _classic_beta_, "
                              "with Interface, WTF and Data inside it; its World of Warcraft "
                              "folder above, or a folder inside it, would do too.");
    // The resolver may settle on another folder than the one typed, say one inside it. That one is
    // stored, and the notice names it.
    if (found != typed) note = " Using " + found + ".";
    s.GameDir = found;
  }
  // Text that isn't a number, or a number outside 1 to 3650, leaves the stored value alone while
  // the other settings are still saved: 0 and 3651 are both ignored.
  if (auto days = detail::parseInt(base::TrimSpace(form.Get("combatLogDays")));
      days && *days >= 1 && *days <= 3650)
    s.CombatLogDays = *days;
  if (!cfg.SaveSettings) return homeWith("", "Couldn't save: the settings can't be saved here");
  auto restart = cfg.SaveSettings(s);
  if (!restart) return homeWith("", "Couldn't save: " + restart.error().Text());
  std::string notice = "Saved." + note;
  // The value inside a successful result says whether a restart is needed; failure was handled
  // above.
  if (*restart) notice += detail::kRestartNote;
  return seeOther("/?t=" + detail::queryEscape(token) + "&notice=" + detail::queryEscape(notice));
}

Answer Server::Impl::handleReportTip(const Request& req, const detail::Values& form) {
  std::string duel = form.Get("duel");
  std::string rule = form.Get("rule");
  std::string text(base::TrimSpace(form.Get("text")));
  auto finding = detail::parseInt(form.Get("finding"));
  // Only the duel and the finding's number are required here; the rule and the text go to the
  // backend even when empty.
  if (!finding || duel.empty())
    return homeWith("",
                    "Couldn't send the report: the form was incomplete. Refresh the page and "
                    "try again.");
  auto sent = cfg.Backend->ReportTip(req.ctx, duel, *finding, rule, text);
  if (!sent) {
    detail::homeData d = homeData("", "Couldn't send the report: " + sent.error().Text());
    // After a failure the form is opened again with the user's text so that it can be resent,
    // except when the tip itself is gone and there is no finding left to report on.
    if (!base::Is(sent.error(), desktop::ErrTipGone)) {
      d.Reporting = duel;
      d.ReportingFinding = *finding;
      d.ReportText = text;
    }
    return home(d);
  }
  return seeOther("/?t=" + detail::queryEscape(token) +
                  "&notice=" + detail::queryEscape("Sent, thanks."));
}

// Runs under mu from start to end, so the clean-up, the check of closed and the new entry can't
// interleave with joinWaiters taking the list.
void Server::Impl::startWaiter(const std::string& account, const std::string& id) {
  base::MutexLock l(mu);
  // Forget the waiters that have ended.
  for (auto it = waiterList.begin(); it != waiterList.end();) {
    // done is the last thing a waiter's thread sets, so this join returns almost at once and
    // doesn't hold the lock for long.
    if (it->done->load()) {
      it->thread.join();
      it = waiterList.erase(it);
    } else {
      ++it;
    }
  }
  // joinWaiters takes the list only once, so a thread added after that would never be joined.
  if (closed) return;
  // Shared by the thread and its list entry, so the flag stays valid whichever of them goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Made from waiters, so that cancelling waiters in joinWaiters also ends this wait before its
  // deadline.
  base::Context ctx = waiters.WithTimeout(kWaitLimit);
  Backend* backend = cfg.Backend;
  auto logger = log;
  // Everything is captured by value because the thread outlives this call. The backend is a plain
  // pointer, though, and must live until the thread has been joined.
  std::thread t([ctx, backend, logger, account, id, done] {
    auto who = backend->WaitLogin(ctx, account, id, kWaitPoll);
    if (who)
      logger->Info("signed in", {{"account", account}, {"as", *who}});
    else
      logger->Warn("sign-in not completed", {{"account", account}, {"err", who.error()}});
    ctx.Cancel();  // releases the deadline's resources
    done->store(true);
  });
  waiterList.push_back({std::move(t), done});
}

// Ends all sign-in waits and returns when their threads have finished. A second call finds an
// empty list and has nothing to join.
void Server::Impl::joinWaiters() {
  std::vector<Waiter> list;
  {
    base::MutexLock l(mu);
    // The list is taken out under the lock and joined outside it, so a slow thread doesn't block
    // others that need mu.
    list.swap(waiterList);
  }
  // Must come before the joins, which could otherwise last until a waiter's 20 minutes are over.
  waiters.Cancel();
  for (auto& w : list)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace ostrel::ui
