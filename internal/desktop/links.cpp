// What ties each WoW account to the user's account on the service and to the in-game addons:
// the link addon's Links.lua (account codes, addon seeds, the app's versions, a heartbeat and the
// stopped flag) and the in-game addon's per-character keys (bound on the server; a key reset in
// the game renews the addon seed). The sign-in through the browser and one-off link codes, which
// the App's callers ask for: signin.cpp.
#include <algorithm>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/number.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/links_internal.h"
#include "internal/desktop/saved_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/keystore/keystore.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/luasv/luasv.h"
#include "internal/platform/services.h"
#include "internal/sign/sign.h"

namespace ostrel::desktop {

namespace detail {

std::vector<protocol::AddonKey> readAddonKeys(const luasv::Table& db) {
  std::vector<protocol::AddonKey> out;
  const luasv::Table* signing = tableOf(db, "signing");
  if (!signing) return out;
  const luasv::Table* pub = tableOf(*signing, "pub");
  if (!pub) return out;
  int64_t resetAt = 0;
  double r = num(*signing, "resetAt");
  if (r >= 1 && r <= 1099511627776.0) resetAt = *base::ToInt64Trunc(r);
  for (const auto& [k, v] : *pub) {  // strings in byte order
    const luasv::Table* row = v.TableOrNull();
    if (!k.IsString() || k.AsString().empty() || k.AsString().size() > 64 || !row) continue;
    std::string_view pk = str(*row, "k"), guid = str(*row, "g");
    if (!sign::ParseAddonKey(pk) || !isPlayerGUID(guid, 64)) continue;
    out.push_back(
        protocol::AddonKey{std::string(k.AsString()), std::string(guid), std::string(pk), resetAt});
  }
  return out;
}

std::string addonKeyMark(const protocol::AddonKey& k) {
  return "addon-key:" + k.Name + ":" + k.GUID + ":" + k.PK + ":" + std::to_string(k.ResetAt);
}

}  // namespace detail

void detail::linkSteps::renewAddonSeed(Account& acc, int64_t resetAt) {
  Account::Impl& a = acc.impl();
  if (!a.seed || a.st.AddonSeedAt >= resetAt) return;
  int64_t now = base::UnixSeconds(app_.clock());
  // The game runs on this machine, so a reset can't lie ahead of the App clock by more than a
  // clock's wobble. A time further ahead is not believed: taken as AddonSeedAt (which only grows)
  // it would let no later reset renew the seed until that time came.
  if (resetAt > now + std::chrono::duration_cast<std::chrono::seconds>(detail::kResetAhead).count())
    return;
  auto seed = keystore::ReplaceSeed(base::JoinPath(a.dir, "addon-seed.bin"), *a.seed);
  if (!seed) {
    app_.log->Warn("no new addon seed after a key reset",
                   {{"account", a.name}, {"err", seed.error()}});
    return;
  }
  a.seed = std::move(*seed);
  a.st.AddonSeedAt = std::max(now, resetAt);
  if (auto s = a.st.Save(); !s) app_.log->Warn("saving state", {{"err", s.error()}});
  app_.log->Info("made a new addon seed after a key reset", {{"account", a.name}});
}

void detail::linkSteps::uploadAddonKeys(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  if (a.needsLogin) return;
  base::WallTime now = app_.clock();
  std::vector<protocol::AddonKey> picked;
  std::vector<std::string> marks;
  for (const protocol::AddonKey& k : a.addonKeys) {
    if (picked.size() == detail::kAddonKeyBatch) break;
    std::string mark = detail::addonKeyMark(k);
    if (a.st.Done(mark)) continue;
    if (auto w = a.addonKeyWait.find(mark); w != a.addonKeyWait.end() && w->second > now) continue;
    picked.push_back(k);
    marks.push_back(std::move(mark));
  }
  if (picked.empty()) return;
  auto waitAll = [&](std::chrono::nanoseconds d) REQUIRES(detail::theEngine) {
    for (const std::string& m : marks) a.addonKeyWait[m] = now + d;
  };
  auto res = a.client->UploadAddonKeys(ctx, picked);
  if (!res) {
    const apiclient::HTTPError* he = base::As<apiclient::HTTPError>(res.error());
    if (he && he->Status == 404) {
      app_.log->Info("the server takes no addon keys yet", {{"account", a.name}});
      waitAll(detail::kAddonKeyNoFeature);
    } else {
      app_.log->Warn("addon keys", {{"account", a.name}, {"err", res.error()}});
      waitAll(detail::kAddonKeyRetry);
    }
    return;
  }
  for (size_t i = 0; i < picked.size(); ++i) {
    auto rf = std::find_if(res->Refused.begin(), res->Refused.end(),
                           [&](const protocol::Rejection& r) { return r.ID == picked[i].Name; });
    if (rf == res->Refused.end())
      a.st.MarkDone(marks[i], "bound");
    else if (rf->Reason == "replaced by a key reset")
      a.st.MarkDone(marks[i], "replaced");
    else
      a.addonKeyWait[marks[i]] = now + detail::kAddonKeyRetry;
  }
  for (const protocol::Rejection& r : res->Refused)
    app_.log->Info("addon key not bound",
                   {{"account", a.name}, {"character", r.ID}, {"why", r.Reason}});
  if (auto s = a.st.Save(); !s) app_.log->Warn("saving state", {{"err", s.error()}});
  a.publish();
}

void detail::linkSteps::writeLinksWith(const std::vector<AccountPtr>& accounts, bool stopped) {
  std::map<std::string, std::string> codes, seeds;
  base::WallTime now = app_.wall().Now();
  for (const AccountPtr& acc : accounts) {
    Account::Impl& a = acc->impl();
    // An expired account code would only be refused in the game: it is dropped (once, with a
    // line in the log), so the account has no link row until the next refresh brings a new one.
    if (!a.code.value.empty() && a.code.expires <= now) {
      app_.log->Warn("account code expired: left out of the link addon", {{"account", a.name}});
      a.code.value.clear();
    }
    if (a.mark.empty()) continue;
    if (!a.code.value.empty()) codes[a.mark] = a.code.value;
    if (a.seed) seeds[a.mark] = *a.seed;
  }
  std::string latest;
  int64_t apps = 0;
  {
    base::MutexLock s(app_.statusMu);
    latest = app_.status.LatestApp;
    apps = app_.status.AppsRunning;
  }
  if (app_.cfg.GameDir.empty()) return;
  int64_t heartbeat = base::UnixSeconds(now) / 1800 * 1800;
  linkaddon::WriteResult w = linkaddon::Write(app_.game(), codes, app_.cfg.Version, latest,
                                              heartbeat, stopped, apps, seeds);
  if (w.Err() && !app_.leftAlone(linkaddon::Folder(app_.cfg.GameDir), *w.Err()))
    app_.log->Warn("writing the link addon", {{"err", *w.Err()}});
}

bool detail::appCore::leftAlone(const std::string& folder, const base::Error& err) {
  if (!base::Is(err, base::ErrForeignLink)) return false;
  bool first = false;
  {
    base::MutexLock l(leftAloneMu);
    first = leftAloneFolders.insert(folder).second;
  }
  // Once per run: the link stays until someone removes it, and each pass would say it again.
  if (first)
    log->Warn("addon folder left alone: another user's link leads there",
              {{"folder", folder}, {"err", err}});
  return true;
}

void detail::linkSteps::writeStopped() {
  detail::engineLock engine(app_.engineMu);
  auto listed = app_.listAccounts();
  std::vector<AccountPtr> accounts;
  if (!listed)
    app_.log->Warn("marking the link addon stopped: listing the accounts",
                   {{"err", listed.error()}});
  else
    accounts = std::move(*listed);
  writeLinksWith(accounts, true);
}

namespace detail {

base::Result<std::string> webAddress(std::string_view text) {
  auto bad = [] { return base::Failf("not a web address"); };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string scheme = base::ToLowerASCII(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return bad();
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return bad();
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return bad();
  return scheme + ":" + std::string(rest);
}

}  // namespace detail

base::Result<void> App::OpenBrowser(std::string_view url) {
  OSTREL_ASSIGN_OR_RETURN(std::string addr, detail::webAddress(url));
  return platform::OpenBrowser(addr);
}

}  // namespace ostrel::desktop
