// Calling cards and posters: after each read of an account's saved file the sync pass saves the
// cards its characters put together and uploads the portraits cut from the screenshots the addon
// asked for, each once. A card or poster is marked in the account's state when the server took
// it or refused it for good (or, for a poster, when its screenshot can't make one); anything
// else leaves it unmarked, to be tried at the next read of the saved file. A request to slow down
// keeps the rest in the account's waiting lists instead, so it goes at the next pass after the
// wait, as the records do, not only once the game rewrites the file. The user hears of each
// outcome through a notification.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "internal/apiclient/pathescape.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_upload_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

namespace detail {

std::string cardMark(const cardPick& p) { return "card:" + p.Who + ":" + std::to_string(p.T); }
std::string posterMark(const posterShot& s) {
  return "poster:" + s.Who + ":" + std::to_string(s.T);
}

bool shotGap(base::WallTime a, base::WallTime b) {
  auto d = a - b;
  return d >= -std::chrono::seconds(10) && d <= std::chrono::seconds(120);
}

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "WoWScrnShot_" MMDDYY "_" HHMMSS ".png", any letter case: the date and time part.
std::optional<std::string_view> shotStamp(std::string_view name) {
  constexpr std::string_view kPrefix = "wowscrnshot_", kExt = ".png";
  if (name.size() != kPrefix.size() + 13 + kExt.size()) return std::nullopt;
  auto foldEq = [](std::string_view a, std::string_view lower) {
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  std::string_view stamp = name.substr(kPrefix.size(), 13);
  if (!foldEq(name.substr(0, kPrefix.size()), kPrefix) ||
      !foldEq(name.substr(name.size() - kExt.size()), kExt))
    return std::nullopt;
  if (!digits(stamp.substr(0, 6)) || stamp[6] != '_' || !digits(stamp.substr(7)))
    return std::nullopt;
  return stamp;
}

int two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads MMDDYY_HHMMSS as a time in the local zone or in UTC; absent when a field is out of
// range. A two-digit year from 69 on is of the 1900s, below it of the 2000s.
std::optional<base::WallTime> stampTime(std::string_view s, bool local) {
  int mon = two(s, 0), day = two(s, 2), yy = two(s, 4);
  int hour = two(s, 7), min = two(s, 9), sec = two(s, 11);
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  int last = kDays[mon - 1] + (mon == 2 && leapYear(year) ? 1 : 0);
  if (day < 1 || day > last) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::time_t t = local ? ::mktime(&tm) : ::timegm(&tm);
  return base::FromUnixSeconds(int64_t(t));
}

}  // namespace

base::Result<std::string> findScreenshot(const base::FolderArg& where, base::WallTime t) {
  auto folder = where.Open();
  if (!folder) return base::Fail(folder.error());
  std::vector<std::string> names;
  for (std::string& name : folder->List())
    if (shotStamp(name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());

  std::optional<std::string> best;
  std::chrono::nanoseconds bestGap{};
  for (const std::string& name : names) {
    std::string_view stamp = *shotStamp(name);
    auto fits = [&](bool local) {
      auto at = stampTime(stamp, local);
      return at && shotGap(*at, t);
    };
    if (!fits(true) && !fits(false)) continue;
    // Only looked at here (a link followed for its time); the shot chosen is opened under the link
    // rule when it is read.
    std::string path = folder->PathOf(name);
    struct stat st{};
    if (::fstatat(folder->Fd(), name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    base::WallTime mod{std::chrono::duration_cast<base::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (!shotGap(mod, t)) continue;
    auto gap = std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(mod - t));
    if (!best || gap < bestGap) {
      best = path;
      bestGap = gap;
    }
  }
  if (!best) return base::Failf("no screenshot from that moment");
  return *best;
}

std::string serviceDomain(std::string_view server) {
  std::string_view s = server;
  if (size_t at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (s.starts_with('[')) {
    s = s.substr(0, s.find(']') + 1);
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  return s.empty() ? std::string(apiclient::kServiceDomain) : std::string(s);
}

}  // namespace detail

namespace {

// How a failed card or poster upload is handled.
enum class failure {
  slowDown,  // the server asked us to slow down: no mark, no word
  passing,   // no answer, or the server's own trouble: no mark, tried again later
  refused,   // the server refused it (a 4xx answer): marked for good
};

failure classify(const base::Error& err, std::string& message) {
  if (base::Is(err, apiclient::ErrSlowDown)) return failure::slowDown;
  const apiclient::HTTPError* he = base::As<apiclient::HTTPError>(err);
  if (!he || he->Status < 400 || he->Status >= 500) return failure::passing;
  message = he->Message;
  return failure::refused;
}

}  // namespace

void detail::appCore::notify(std::string_view title, std::string_view body, std::string_view url) {
  if (cfg.Notify) cfg.Notify(title, body, url);
}

std::string detail::appCore::serverURL(std::string_view path) const {
  std::string s = cfg.Server;
  if (s.ends_with('/')) s.pop_back();
  return s + std::string(path);
}

void detail::appCore::saveMarks(Account& acc) {
  Account::Impl& a = acc.impl();
  if (auto s = a.st.Save(); !s)
    log->Warn("saving state", {{"account", a.name}, {"err", s.error()}});
  a.publish();
}

namespace {

// The words of one kind of upload (calling cards, posters): its log lines, its marks and its
// notifications.
struct uploadKind {
  const char* done;          // logged when it went up
  const char* doneMark;      // the mark it then gets
  const char* doneTitle;     // the notification's title; its text names the character and
  const char* doneWhat;      // says what of theirs is on the service now
  const char* failed;        // logged when it may go up later
  const char* refused;       // logged when the server refused it
  const char* refusedTitle;  // the refusal's notification, which opens
  const char* refusedPage;   // this page of the service
};

constexpr uploadKind kCardUpload{"calling card saved",
                                 "saved",
                                 "Your calling card is saved",
                                 "'s calling card is on ",
                                 "calling card upload",
                                 "calling card refused",
                                 "Your calling card couldn't be saved",
                                 "/me/characters#card"};
constexpr uploadKind kPosterUpload{
    "poster uploaded", "uploaded",       "Your ostrel poster is up",          "'s picture is on ",
    "poster upload",   "poster refused", "Your ostrel poster couldn't go up", "/account"};

// Logs, marks (through the batch) and tells the user what came of one upload for the character
// `who`. Stops when the server asked to slow down: every further call would be refused while the
// back-off runs.
template <class T>
detail::batchEnd settleUpload(detail::appCore& app, Account& acc, const uploadKind& k,
                              detail::uploadBatch<T>& b, const std::string& who,
                              const std::string& mark, const base::Result<void>& r)
    REQUIRES(detail::theEngine) {
  if (r) {
    app.log->Info(k.done, {{"character", who}});
    b.Mark(mark, k.doneMark);
    app.notify(k.doneTitle,
               who + k.doneWhat + detail::serviceDomain(app.cfg.Server) + ". Click to see it.",
               app.serverURL("/player/" + apiclient::PathEscape(who)));
    app.saveMarks(acc);
    return detail::batchEnd::next;
  }
  std::string message;
  switch (classify(r.error(), message)) {
    case failure::slowDown:
      return detail::batchEnd::stop;
    case failure::passing:
      app.log->Warn(k.failed, {{"character", who}, {"err", r.error()}});
      break;
    case failure::refused:
      app.log->Warn(k.refused, {{"character", who}, {"err", r.error()}});
      b.Mark(mark, "refused");
      app.notify(k.refusedTitle, who + ": " + message, app.serverURL(k.refusedPage));
      app.saveMarks(acc);
      break;
  }
  return detail::batchEnd::next;
}

}  // namespace

void detail::cardSteps::uploadCards(const base::Context& ctx, Account& acc,
                                    const std::vector<detail::cardPick>& picks) {
  Account::Impl& a = acc.impl();
  if (a.needsLogin) return;
  // One pick a call, under the account's turn (upload_internal.h).
  auto turn = detail::uploadMarked(
      a.st, picks, 1, detail::cardMark,
      [&](detail::uploadBatch<detail::cardPick>& b) REQUIRES(detail::theEngine) {
        if (ctx.Done()) return detail::batchEnd::stop;
        const detail::cardPick& p = b.items.front();
        auto r = a.client->SaveCard(ctx, p.Who, p.Card);
        detail::batchEnd end =
            settleUpload(app_, acc, kCardUpload, b, p.Who, detail::cardMark(p), r);
        if (end == detail::batchEnd::stop)
          a.pending.cards.assign(picks.begin() + static_cast<ptrdiff_t>(b.first), picks.end());
        return end;
      });
  if (!turn) app_.log->Warn("upload lock", {{"account", a.name}, {"err", turn.error()}});
}

void detail::cardSteps::uploadPosters(const base::Context& ctx, Account& acc,
                                      const std::vector<detail::posterShot>& shots) {
  Account::Impl& a = acc.impl();
  if (app_.cfg.GameDir.empty() || a.needsLogin) return;
  // Only a shot young enough is looked for.
  int64_t now = base::UnixSeconds(app_.clock());
  std::vector<detail::posterShot> young;
  for (const detail::posterShot& s : shots)
    if (now - s.T <= detail::kShotMaxAge) young.push_back(s);
  // The game's Screenshots folder in whatever case it has on disk, held below the game folder held
  // (a link in its place that the link rule refuses is not followed: the shot is then not found).
  base::Result<base::Folder> folder = app_.gameSub("Screenshots");
  // One shot a call, under the account's turn (upload_internal.h).
  auto turn = detail::uploadMarked(
      a.st, young, 1, detail::posterMark,
      [&](detail::uploadBatch<detail::posterShot>& b) REQUIRES(detail::theEngine) {
        if (ctx.Done()) return detail::batchEnd::stop;
        const detail::posterShot& s = b.items.front();
        auto file = folder ? detail::findScreenshot(*folder, base::FromUnixSeconds(s.T))
                           : base::Result<std::string>(base::Fail(folder.error()));
        // Read through the folder held, each shot opened under the link rule.
        const std::string name = file ? file->substr(file->rfind('/') + 1) : std::string();
        if (!file) {
          app_.log->Info("poster shot not found yet",
                         {{"character", s.Who}, {"err", file.error()}});
          return detail::batchEnd::next;
        }
        auto jpeg = detail::cropShot(*folder, name, s);
        if (!jpeg) {
          if (base::Is(jpeg.error(), detail::ErrShotUnusable)) {
            app_.log->Warn("poster shot unreadable", {{"file", *file}, {"err", jpeg.error()}});
            b.Mark(detail::posterMark(s), "unreadable");
            app_.saveMarks(acc);
          } else {
            // The game may still be writing the file, or the disk failed once: not marked, the
            // shot is tried again at the next read of the saved file while it is young enough.
            app_.log->Warn("poster shot unreadable; will retry",
                           {{"file", *file}, {"err", jpeg.error()}});
          }
          return detail::batchEnd::next;
        }
        auto r = a.client->UploadPortrait(ctx, s.Who, *jpeg);
        detail::batchEnd end =
            settleUpload(app_, acc, kPosterUpload, b, s.Who, detail::posterMark(s), r);
        if (end == detail::batchEnd::stop)
          a.pending.posters.assign(young.begin() + static_cast<ptrdiff_t>(b.first), young.end());
        return end;
      });
  if (!turn) app_.log->Warn("upload lock", {{"account", a.name}, {"err", turn.error()}});
}

}  // namespace ostrel::desktop
