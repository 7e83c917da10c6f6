// The template data of the three pages: what each shows, under which condition, as dictionary
// values and sections. Every text goes into the dictionary as valid UTF-8 and is escaped by the
// template for the place it lands in; values inside a URL's query are query-escaped here first.

#include <string>

#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include "internal/ui/ui_internal.h"

namespace ostrel::ui::detail {

namespace {

using Dict = ctemplate::TemplateDictionary;

// Goes through a local string because validUTF8 may have to change the text. SetValue copies the
// bytes into the dictionary, so v may end with this call; a non-copying setter here would leave
// the dictionary pointing at freed memory.
void set(Dict& d, const char* name, std::string_view value) {
  std::string v = validUTF8(value);
  d.SetValue(name, ctemplate::TemplateString(v.data(), v.size()));
}

void setNum(Dict& d, const char* name, double v) { set(d, name, shortNumber(v)); }

void setInt(Dict& d, const char* name, int64_t v) { set(d, name, std::to_string(v)); }

// Each call adds one more repetition of the section, so calling it in a loop makes rows and
// calling it once shows a block. A section never added stays hidden. The returned dictionary
// belongs to its parent and must not be deleted.
Dict* section(Dict& d, const char* name) { return d.AddSectionDictionary(name); }

// An empty list adds nothing, so the whole block stays out of the page rather than showing with no
// rows.
void characters(Dict& parent, const char* block, const char* row,
                const std::vector<wowpath::Character>& chars, base::WallTime now, bool withCount) {
  if (chars.empty()) return;
  Dict* b = section(parent, block);
  if (withCount) setInt(*b, "COUNT", static_cast<int64_t>(chars.size()));
  for (const auto& c : chars) {
    Dict* r = section(*b, row);
    set(*r, "CHAR", c.Name);
    set(*r, "PLAYED", played(c.LastPlayed, now));
  }
}

void account(Dict& parent, const desktop::AccountStatus& a, const std::string& token,
             base::WallTime now) {
  Dict* d = section(parent, "ACCOUNT");
  set(*d, "NAME", a.Name);
  set(*d, "T", token);
  // Decided once and used twice below, so the card's heading and its lower part can't disagree
  // about the sign-in.
  bool signedIn = !a.SignedInAs.empty();
  if (signedIn)
    set(*section(*d, "SIGNED_IN"), "AS", a.SignedInAs);
  else
    d->ShowSection("NOT_SIGNED_IN");
  characters(*d, "RECENT_BLOCK", "RECENT", a.Recent, now, false);
  characters(*d, "OLDER_BLOCK", "OLDER", a.Older, now, true);
  if (signedIn) {
    Dict* s = section(*d, "SIGNED_IN_PART");
    // Exactly one of the two sections is added, and only for a signed-in account; linked
    // characters of an account that isn't signed in are not shown.
    if (a.Linked.empty()) {
      s->ShowSection("NO_LINKED");
    } else {
      Dict* b = section(*s, "LINKED_BLOCK");
      for (const auto& c : a.Linked) {
        Dict* r = section(*b, "LINKED");
        set(*r, "CHAR", c.Name);
        set(*r, "STATUS", c.Status);
        set(*r, "PILL", c.Status == "confirmed" ? "ok" : "wait");
      }
    }
  } else {
    // Adding the section is enough to show it; it sets no values of its own.
    section(*d, "SIGN_IN_PART");
  }
  // The three problems are independent of each other and of the sign-in, so a card can show
  // several at once.
  if (!a.SideRefused.empty()) set(*section(*d, "SIDE_REFUSED"), "SIDE", a.SideRefused);
  if (!a.CatchupProblem.empty()) set(*section(*d, "CATCHUP_PROBLEM"), "TEXT", a.CatchupProblem);
  if (!a.SavedProblem.empty()) set(*section(*d, "SAVED_PROBLEM"), "TEXT", a.SavedProblem);
  // Set even when zero, so the card can say that 0 records were sent.
  setInt(*d, "SENT", a.Sent);
}

// One strip of the chart: all its bars share the top and height given by the caller, and only X
// and W come from the bar.
void bars(Dict& chart, const char* name, const std::vector<chartBar>& list, double top, double h) {
  for (const auto& b : list) {
    Dict* r = section(chart, name);
    setNum(*r, "X", b.X);
    setNum(*r, "Y", top);
    setNum(*r, "W", b.W);
    setNum(*r, "H", h);
    set(*r, "TITLE", b.Title);
    set(*r, "ENDED", b.Ended);
  }
}

// i must be a valid index into v.Card.Findings. It also goes into the form and the link as INDEX,
// so it has to stay the finding's position in the card's full list, not a position among those
// shown.
void finding(Dict& list, const homeData& d, const duelView& v, size_t i, const std::string& token) {
  const coach::Finding& f = v.Card.Findings[i];
  Dict* r = section(list, "FINDING");
  set(*r, "TEXT", f.Text);
  if (!f.Tip.empty()) set(*section(*r, "TIP"), "TIP_TEXT", f.Tip);
  if (!f.Evidence.empty()) {
    Dict* e = section(*r, "EVIDENCE_BLOCK");
    for (const auto& line : f.Evidence) set(*section(*e, "EVIDENCE"), "LINE", line);
  }
  auto index = static_cast<int64_t>(i);
  // Opens the form on the one finding being reported; the others keep their link. Without the
  // emptiness test, a card with an empty ID would match an empty Reporting, and with
  // ReportingFinding 0 its first finding would open a form nobody asked for.
  if (!d.Reporting.empty() && d.Reporting == v.Card.ID && d.ReportingFinding == index) {
    Dict* form = section(*r, "REPORT_FORM");
    set(*form, "T", token);
    set(*form, "DUEL_ID", v.Card.ID);
    setInt(*form, "INDEX", index);
    set(*form, "RULE", f.Rule);
    setInt(*form, "MAX", d.ReportMax);
    set(*form, "TYPED", d.ReportText);
  } else {
    // The ID is query-escaped here because it lands in a link's query, while the form above
    // carries it as it is. The token needs no such step: Server::Start encodes it in unpadded
    // URL-safe base64.
    Dict* link = section(*r, "REPORT_LINK");
    set(*link, "T", token);
    set(*link, "DUEL_Q", queryEscape(v.Card.ID));
    setInt(*link, "INDEX", index);
  }
}

// Fills the heading of every duel first, then stops early for one that is waiting or has no log,
// so only the remaining duels get a chart and findings. n is the duel's place in the list, counted
// from 0: the first is anchored as duel-0, and anchors shift if a duel is put in front.
void duel(Dict& parent, const homeData& d, const duelView& v, size_t n, const std::string& token) {
  const desktop::DuelCard& c = v.Card;
  Dict* r = section(parent, "DUEL");
  set(*r, "ANCHOR", fmt::format("duel-{}", n));
  set(*r, "CHARACTER", c.Character);
  set(*r, "OPPONENT", c.Opponent);
  set(*r, "WHEN", v.When);
  if (!c.Zone.empty()) set(*section(*r, "ZONE"), "ZONE_NAME", c.Zone);
  if (!c.Result.empty()) {
    Dict* p = section(*r, "RESULT");
    set(*p, "WORD", c.Result);
    set(*p, "PILL", c.Result == "won" ? "ok" : "wait");
  }
  if (c.Report.Mode == "tournament") r->ShowSection("TOURNAMENT");
  // Waiting is tested before NoLog, so a card with both flags shows only that it is waiting.
  if (c.Waiting) {
    r->ShowSection("WAITING");
    return;
  }
  if (c.NoLog) {
    set(*section(*r, "NOLOG"), "WHY", c.Report.Why);
    return;
  }
  Dict* ch = section(*r, "CHART");
  setNum(*ch, "W", v.W);
  setNum(*ch, "H", v.H);
  setNum(*ch, "PLOT_BOTTOM", v.PlotBottom);
  for (const auto& t : v.Ticks) {
    Dict* tk = section(*ch, "TICK");
    setNum(*tk, "X", t.X);
    set(*tk, "LABEL", t.Label);
  }
  set(*ch, "THEM_LINE", v.ThemLine);
  set(*ch, "ME_LINE", v.MeLine);
  // The text positions are derived from the strips' tops, so labels move along with the bars: a
  // strip at 20 puts its text at 29.
  setNum(*ch, "ME_TEXT_Y", v.StripMe + 9);
  setNum(*ch, "THEM_TEXT_Y", v.StripThem + 9);
  bars(*ch, "ME_BAR", v.MeCC, v.StripMe, v.StripH);
  bars(*ch, "THEM_BAR", v.ThemCC, v.StripThem, v.StripH);
  for (const auto& m : v.Marks) {
    Dict* mk = section(*ch, "MARK");
    setNum(*mk, "X", m.X);
    setNum(*mk, "Y", m.Y);
    set(*mk, "TITLE", m.Title);
    set(*mk, "SIDE", m.Mine ? "me" : "them");
  }
  if (c.Report.Partial) ch->ShowSection("PARTIAL");
  if (c.MyTalentsUnread)
    set(*ch, "ME_BUILD", "not shown (the talents recorded couldn't be read)");
  else
    set(*ch, "ME_BUILD", v.MeBuild);
  // The unread case must come first: with an empty ThemBuild as well, the page would otherwise say
  // the opponent couldn't be inspected although talents were recorded. An empty build of the
  // player's own has no such wording and is set as it is.
  if (c.TheirTalentsUnread)
    set(*ch, "THEM_BUILD", "not shown (the talents recorded couldn't be read)");
  else if (v.ThemBuild.empty())
    set(*ch, "THEM_BUILD", "not seen (the addon couldn't inspect them)");
  else
    set(*ch, "THEM_BUILD", v.ThemBuild);
  if (c.Findings.empty()) {
    ch->ShowSection("NOTHING");
  } else {
    Dict* list = section(*ch, "FINDINGS");
    // c is v.Card, so i stays within the list that finding() indexes.
    for (size_t i = 0; i < c.Findings.size(); ++i) finding(*list, d, v, i, token);
  }
}

// Writes the activity rows straight into the page's dictionary. The combat log, the public-log
// check and the kept addon data each go through their own chain of conditions, which shows exactly
// one section per row; the order of the tests decides which state wins.
void activity(Dict& d, const desktop::Status& s, base::WallTime now) {
  bool firstPass = firstPassRunning(s);
  if (firstPass) {
    Dict* f = section(d, "FIRST_PASS");
    set(*f, "STEP", s.FirstPass.Step);
    // Deaths read from the combat log are records too.
    setInt(*f, "RECORDS", s.FirstPass.Records + s.CombatLog.Deaths);
    // Uploads are added up like the records: 500 sent by the pass and 10 from the combat log show
    // as 510. A sum of zero leaves the sent part out.
    int64_t sent = s.FirstPass.Sent + s.CombatLog.Sent;
    if (sent > 0) setInt(*section(*f, "PASS_SENT"), "COUNT", sent);
  }
  set(d, "LAST_SENT", ago(s.LastSent, now));
  if (!s.LastSyncErr.empty()) set(*section(d, "SYNC_ERR"), "TEXT", s.LastSyncErr);
  setInt(d, "ACCEPTED", s.Totals.Accepted);
  setInt(d, "DUPLICATES", s.Totals.Duplicates);
  setInt(d, "REJECTED", s.Totals.Rejected);
  const auto& cl = s.CombatLog;
  // A known file wins over a running first pass, so its numbers show while the pass is still at
  // work. Only without a file does the pass decide between "later" and "none".
  if (!cl.File.empty()) {
    Dict* c = section(d, "COMBAT_LOG");
    setInt(*c, "DEATHS", cl.Deaths);
    setInt(*c, "LOG_SENT", cl.Sent);
    if (cl.Waiting > 0) setInt(*section(*c, "LOG_WAITING"), "COUNT", cl.Waiting);
    set(*c, "READ_AT", ago(cl.ReadAt, now));
  } else if (firstPass) {
    d.ShowSection("COMBAT_LOG_LATER");
  } else {
    d.ShowSection("NO_COMBAT_LOG");
  }
  // Off is tested before the time of the last check, so a check turned off never reads as one that
  // is still to come. A default WallTime means there was no check yet.
  if (s.LogCheckOff) {
    d.ShowSection("LOG_OFF");
  } else if (s.LogChecked == base::WallTime{}) {
    d.ShowSection("LOG_UNCHECKED");
  } else {
    Dict* c = section(d, "LOG_CHECKED");
    set(*c, "AGO", ago(s.LogChecked, now));
    set(*c, "ENTRIES", fmt::format("{} {}", s.LogEntries, s.LogEntries == 1 ? "entry" : "entries"));
  }
  // Off wins over a missing game folder, and a missing folder wins over copies kept earlier, whose
  // counts then don't show.
  if (!s.RestoreOn) {
    d.ShowSection("RESTORE_OFF");
  } else if (s.GameMissing) {
    // Nothing is watched without the game folder.
    d.ShowSection("RESTORE_NO_GAME");
  } else if (s.RestoreUpdated == base::WallTime{}) {
    d.ShowSection("RESTORE_WATCHING");
  } else {
    Dict* k = section(d, "RESTORE_KEPT");
    setInt(*k, "FILES", s.Restore.Files);
    setInt(*k, "CHARS", s.Restore.Characters);
    if (!s.Restore.Skipped.empty())
      setInt(*section(*k, "SKIPPED"), "COUNT", static_cast<int64_t>(s.Restore.Skipped.size()));
    set(*k, "AGO", ago(s.RestoreUpdated, now));
  }
}

void settingsForm(Dict& d, const homeData& h) {
  const auto& st = h.Settings;
  if (st.StartWithWindows) d.ShowSection("START_ON");
  if (st.KeepAddonData) d.ShowSection("KEEP_ON");
  if (st.AutoUpdate) d.ShowSection("AUTO_ON");
  if (st.ShareCombatStats) d.ShowSection("SHARE_ON");
  if (st.TournamentRules) d.ShowSection("TOURNAMENT_ON");
  if (st.TidyCombatLogs) d.ShowSection("TIDY_ON");
  // Set whether or not tidying is on, so the number of days stays in the form while the option is
  // off.
  setInt(d, "DAYS", st.CombatLogDays);
  set(d, "GAME_DIR", st.GameDir);
  set(d, "GAME_DIR_HINT", h.GameDirHint);
  set(d, "STARTUP_LABEL", h.StartupLabel);
}

}  // namespace

// Both conditions are needed: before the pass names a step there is nothing to show, and once
// LastSync is set the pass counts as over even if FirstPass still holds its last step.
bool firstPassRunning(const desktop::Status& s) {
  return s.LastSync == base::WallTime{} && !s.FirstPass.Step.empty();
}

// One account needing a login or one waiting duel is enough to reload the page. An open report
// form stops reloading, since a reload could lose what is being typed, and NoRefresh stops it
// whatever is waiting.
bool refreshOn(const homeData& d) {
  // A first pass still running reloads too, so its progress and its end show.
  bool waiting = firstPassRunning(d.S);
  for (const auto& a : d.S.Accounts) waiting = waiting || a.NeedsLogin;
  for (const auto& c : d.S.Duels) waiting = waiting || c.Waiting;
  return waiting && d.Reporting.empty() && !d.NoRefresh;
}

// Fills the home page from the top down. ctemplate looks a name up in the enclosing dictionaries
// when a section doesn't set it, so a value set on dict is also seen inside the sections: a new
// name here must not collide with one a section leaves unset.
void fillHome(Dict& dict, const homeData& d, const std::string& token,
              const std::string& siteOrigin, base::WallTime now) {
  const desktop::Status& s = d.S;
  set(dict, "T", token);
  set(dict, "VERSION", s.Version);
  if (!s.GameDir.empty())
    set(*section(dict, "GAME_FOLDER"), "DIR", s.GameDir);
  else
    dict.ShowSection("NO_GAME_FOLDER");
  if (d.Update) {
    Dict* u = section(dict, "UPDATE");
    set(*u, "LATEST", s.LatestApp);
    set(*u, "SITE_APP", siteOrigin + "/app");
  }
  if (!s.LogProblem.empty()) {
    Dict* p = section(dict, "LOG_PROBLEM");
    set(*p, "TEXT", s.LogProblem);
    // Adds one of the two sections inside the problem's own, so neither shows without the problem.
    p->ShowSection(s.LogProblemReported ? "REPORTED" : "NOT_REPORTED");
  }
  if (!d.Problem.empty()) set(*section(dict, "PROBLEM"), "TEXT", d.Problem);
  for (const auto& p : s.AccountProblems) set(*section(dict, "ACCOUNT_PROBLEM"), "TEXT", p);
  if (!s.CombatLog.Unreadable.File.empty())
    set(*section(dict, "COMBAT_LOG_PROBLEM"), "TEXT", s.CombatLog.Unreadable.Text());
  if (s.GameMissing) {
    Dict* g = section(dict, "GAME_MISSING");
    if (!s.GameTried.empty()) set(*section(*g, "TRIED"), "DIR", s.GameTried);
    set(*g, "RESTART_HINT", d.RestartHint);
  }
  if (!d.Notice.empty()) set(*section(dict, "NOTICE"), "TEXT", d.Notice);
  if (s.Accounts.empty()) {
    // Without the game folder there is nothing to play yet: the card points at the folder.
    section(dict, "NO_ACCOUNTS")->ShowSection(s.GameMissing ? "NO_GAME" : "LOOK");
  }
  for (const auto& a : s.Accounts) account(dict, a, token, now);
  if (!d.Duels.empty()) {
    Dict* ds = section(dict, "DUELS");
    // The same i is the duel's anchor number, so anchors follow the order of d.Duels.
    for (size_t i = 0; i < d.Duels.size(); ++i) duel(*ds, d, d.Duels[i], i, token);
  }
  activity(dict, s, now);
  settingsForm(dict, d);
}

// T is needed on this page too: the server refuses every request without the token except the one
// for the icon.
void fillLink(Dict& dict, const linkData& d, const std::string& token) {
  set(dict, "T", token);
  set(dict, "ACCOUNT", d.Account);
  set(dict, "CODE", d.Code);
  set(dict, "UNTIL", d.Until);
}

// The URL goes in whole, without queryEscape, which would also escape the colon and slashes that
// make it an address.
void fillSignin(Dict& dict, const signinData& d, const std::string& token) {
  set(dict, "T", token);
  set(dict, "ACCOUNT", d.Account);
  set(dict, "CODE", d.Code);
  set(dict, "URL", d.URL);
}

}  // namespace ostrel::ui::detail
