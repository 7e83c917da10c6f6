// The WoW accounts: listed from the game folder, opened on first sight (key, state and addon
// seed files in the account's own folder of the data folder) and kept for the whole run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <stdio.h>
#include <time.h>

#include <cerrno>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/desktop/accounts_internal.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/keystore/keystore.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

// Takes over the Impl that openAccount has filled; the Account is its sole owner from here on.
Account::Account(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Account::~Account() = default;

const std::string& Account::Name() const { return impl_->name; }
const std::string& Account::KeyID() const { return impl_->keyID; }

// Returned by value under viewMu, because listAccounts writes the path anew at each listing while
// another thread may be reading it.
std::string Account::SavedFile() const {
  base::MutexLock l(impl_->viewMu);
  return impl_->savedFile;
}

// Reads the copy made by publish(), not st itself, so the caller takes only viewMu and doesn't
// wait for a running pass. The answer is as old as the last publish().
bool Account::KeyRegistered() const {
  base::MutexLock l(impl_->viewMu);
  return impl_->viewKeyRegistered;
}

bool Account::NeedsLogin() const {
  base::MutexLock l(impl_->viewMu);
  return impl_->viewNeedsLogin;
}

size_t Account::SentCount() const {
  base::MutexLock l(impl_->viewMu);
  return impl_->viewSent;
}

// A missing saved file counts as success. A refused one comes back inside a successful open, so it
// is tested apart from the error.
base::Result<void> Account::CheckSavedFile() const {
  // Read as the sync pass reads it: below the game folder, under the link rule.
  const Impl& a = *impl_;
  auto opened = detail::openSaved(base::FolderArg(a.game, a.gameDir), a.name);
  if (!opened && base::Is(opened.error(), base::ErrNotExist)) return {};
  if (!opened) return base::Fail(opened.error());
  if (opened->refused) return base::Fail(*opened->refused);
  OSTREL_RETURN_IF_ERROR(detail::readSaved(opened->fd.get(), opened->path));
  return {};
}

base::Result<protocol::KeyInfoResponse> Account::KeyInfo(const base::Context& ctx) const {
  return impl_->client->KeyInfo(ctx);
}

// Copies the working fields into the view under one hold of viewMu, so the getters see a change to
// st or needsLogin only after the next call. viewMu doesn't guard st: the caller must hold what
// does, or be the only one to know the account, as openAccount is.
void Account::Impl::publish() {
  base::MutexLock l(viewMu);
  viewKeyRegistered = st.KeyRegistered;
  viewNeedsLogin = needsLogin;
  viewSent = st.Sent.size();
}

namespace detail {

namespace {
bool keptByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' ||
         c == '-' || c == '_';
}
}  // namespace

// Kept bytes are copied and each other character becomes one "_": "ACC1" stays "ACC1", while "a.b"
// gives "a_b~" and 32 hex digits.
std::string accountFolderName(std::string_view name) {
  std::string out;
  bool replaced = false;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (keptByte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: a whole UTF-8 sequence, or one invalid byte.
    base::Rune r = base::DecodeRune(name, i);
    // i must move on even at a width of 0, or the loop would not end.
    i += r.width > 0 ? r.width : 1;
    out += '_';
    replaced = true;
  }
  if (replaced) {
    // "a.b" and "a_b" would otherwise share "a_b". Names of letters, digits, "#", "-" and "_"
    // (every usual WoW account name) keep their plain folder; the others get their own.
    unsigned char h[crypto_hash_sha256_BYTES];
    // The hash is over the original name; out is already the same for "a.b" and "a,b". As "~" is
    // itself a replaced character, no plain folder name can equal a suffixed one.
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    out += '~';
    out += base::HexEncode(std::string_view(reinterpret_cast<const char*>(h), 16));
  }
  return out;
}

std::string accountDir(const std::string& dataDir, std::string_view name) {
  return base::JoinPath(base::JoinPath(dataDir, "accounts"), accountFolderName(name));
}

std::string corruptName(const std::string& path, base::WallTime t) {
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024, 14:07:09 local time, gives
  // "20240305-140709": 15 characters, well within buf.
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return path + ".corrupt-" + buf;
}

// Tries the names in turn: with to and to-2 both taken, the third round gives to-3. Only a taken
// name leads to another round; any other error ends the search at once.
base::Result<std::string> moveAside(const std::string& from, const std::string& to) {
  for (int n = 1; n <= 1000; ++n) {
    std::string target = n == 1 ? to : to + "-" + std::to_string(n);
    // The kernel checks for the target and renames in one step. A separate check beforehand would
    // let a file made in between be replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    int e = errno;
    if (e == EEXIST) continue;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename: a hard link never replaces either.
      if (::link(from.c_str(), target.c_str()) == 0) {
        ::unlink(from.c_str());
        return target;
      }
      if (errno == EEXIST) continue;
      // From here the error told is the link's, not the rename's "unsupported".
      e = errno;
    }
    return base::Fail(base::SysError("rename " + from, e));
  }
  return base::Failf("rename {}: too many files kept aside", from);
}

}  // namespace detail

// Only a corrupt file is replaced by a fresh state. Any other load error goes back to the caller,
// so a state that merely couldn't be read this time is not given up.
base::Result<state::State> detail::appCore::loadAccountState(const std::string& path) {
  state::Loaded l = state::Load(path);
  if (!l.err) return std::move(*l.state);
  if (!base::Is(*l.err, state::ErrStateCorrupt)) return base::Fail(*l.err);
  std::string aside = detail::corruptName(path, wall().Now());
  auto moved = detail::moveAside(path, aside);
  // Nothing says how far the combat logs' tally went: the logs there now count as sent to their
  // ends (a row sent twice can't be taken back), their deaths are read again.
  state::State& st = *l.state;
  // Without a Logs folder nothing is marked and logs stays 0.
  auto folder = gameLogs();
  const size_t logs =
      folder ? detail::markLogsSent(st, *folder, base::UnixSeconds(wall().Now())) : 0;
  log->Warn("account state unreadable; starting it afresh",
            {{"file", path},
             {"kept as", moved ? *moved : aside},
             {"err", *l.err},
             {"combat logs counted as sent", logs}});
  if (!moved) log->Warn("couldn't keep the unreadable state aside", {{"err", moved.error()}});
  // Saved only when logs were marked, since those marks would otherwise be lost with the process.
  // With none, no new file is written here.
  if (logs > 0)
    if (auto saved = st.Save(); !saved) log->Warn("saving state", {{"err", saved.error()}});
  // st is a reference into l, so it has to be moved explicitly.
  return std::move(st);
}

// The new account's fields are set before any other thread can reach it, so without its locks.
base::Result<AccountPtr> detail::appCore::openAccount(
    const std::string& name, const std::string& savedFile) NO_THREAD_SAFETY_ANALYSIS {
  // A failure of the folder, the key or the state ends the opening; a failure of the seed does
  // not. The folder comes first because the other three files lie in it.
  auto impl = std::make_unique<Account::Impl>();
  impl->name = name;
  impl->savedFile = savedFile;
  impl->game = cfg.Game;
  impl->gameDir = cfg.GameDir;
  impl->dir = detail::accountDir(cfg.DataDir, name);
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(impl->dir, 0700));

  OSTREL_ASSIGN_OR_RETURN(keystore::Loaded key,
                          keystore::LoadOrCreate(base::JoinPath(impl->dir, "key.bin")));
  impl->keyID = key.key.ID();
  if (key.created)
    log->Info("made a signing key for a WoW account", {{"account", name}, {"key", impl->keyID}});

  OSTREL_ASSIGN_OR_RETURN(impl->st, loadAccountState(base::JoinPath(impl->dir, "state.json")));
  settleDroppedMarks(name, impl->st);

  impl->client = client(key.key, cfg.Version);
  impl->reportClient = client(key.key, cfg.Version);
  // Moved last, as the ID and both clients above are made from key.key.
  impl->key = std::move(key.key);

  auto seed = keystore::LoadOrCreateSeed(base::JoinPath(impl->dir, "addon-seed.bin"));
  if (!seed) {
    log->Warn("no addon seed for a WoW account", {{"account", name}, {"err", seed.error()}});
  } else {
    if (seed->created) log->Info("made an addon seed for a WoW account", {{"account", name}});
    impl->seed = seed->seed;
    // A new seed is stamped even if the state holds an older stamp, and a seed without a stamp
    // gets one now. A seed already stamped keeps its time.
    if (seed->created || impl->st.AddonSeedAt == 0) {
      impl->st.AddonSeedAt = base::UnixSeconds(clock());
      if (auto s = impl->st.Save(); !s) log->Warn("saving state", {{"err", s.error()}});
    }
  }
  // Fills the view before the account is shared, so the first status read already shows the loaded
  // state.
  impl->publish();
  return std::make_shared<Account>(std::move(impl));
}

// Follows the game folder's listing: an account opened earlier but no longer listed stays in
// accounts and is left out of the result. One that fails to open is not stored, so each listing
// tries it again.
base::Result<std::vector<AccountPtr>> detail::appCore::listAccounts() {
  std::vector<AccountPtr> out;
  if (cfg.GameDir.empty()) return out;
  OSTREL_ASSIGN_OR_RETURN(std::vector<wowpath::Account> listed,
                          wowpath::Accounts(game(), std::string(wowpath::kSavedFile)));
  // Gathered locally while accountsMu is held and handed over under statusMu once it is released,
  // so status readers don't wait while accounts are opened.
  std::map<std::string, std::string, std::less<>> problems;
  {
    base::MutexLock l(accountsMu);
    for (const wowpath::Account& wa : listed) {
      AccountPtr acc;
      if (auto it = accounts.find(wa.Name); it != accounts.end()) {
        acc = it->second;
      } else {
        auto opened = openAccount(wa.Name, wa.SavedFile);
        if (!opened) {
          problems[wa.Name] = opened.error().Text();
          continue;
        }
        acc = *opened;
        accounts.emplace(wa.Name, acc);
      }
      {
        base::MutexLock v(acc->impl().viewMu);
        acc->impl().savedFile = wa.SavedFile;
      }
      out.push_back(std::move(acc));
    }
  }
  base::MutexLock s(statusMu);
  // Logged when the account had no problem at the last listing or had another one; the same text
  // again stays silent.
  for (const auto& [name, text] : problems) {
    auto it = accountProblems.find(name);
    if (it == accountProblems.end() || it->second != text)
      log->Error("skipping a WoW account", {{"account", name}, {"err", text}});
  }
  // Replaced as a whole, which drops accounts that open again; should one fail later, it is logged
  // anew.
  accountProblems = std::move(problems);
  return out;
}

// Lists first, so an account not seen before is opened here and accountProblems is fresh when the
// search fails. That map tells a skipped account from an unknown one.
base::Result<AccountPtr> detail::appCore::account(std::string_view name) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<AccountPtr> list, listAccounts());
  for (const AccountPtr& a : list)
    if (a->Name() == name) return a;
  base::MutexLock s(statusMu);
  if (auto it = accountProblems.find(name); it != accountProblems.end())
    return base::Failf("WoW account {} is skipped: {}", base::Quote(name), it->second);
  return base::Failf("no WoW account {} with Ostrel's saved data", base::Quote(name));
}

}  // namespace ostrel::desktop
