// The application object: Open, the config it keeps, the clock, the API-client factory and the
// restore pass.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/entrycase.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/savedfile_internal.h"

namespace ostrel::desktop {

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

namespace {

// A data folder that other users may write to is made private before any key or state in it is
// read: the folder, accounts/, each account's folder and updates/ (0700), and their files (0600),
// with one warning.
void tightenDataFolder(const std::string& dataDir, const base::Logger& log) {
  std::vector<std::string> tightened;
  std::optional<base::Error> err;
  for (auto [dir, depth] :
       {std::pair{dataDir, 0}, std::pair{base::JoinPath(dataDir, "accounts"), 1},
        std::pair{base::JoinPath(dataDir, "updates"), 0}}) {
    auto changed = base::TightenModes(dir, depth);
    if (!changed) err = changed.error();
    if (changed) tightened.insert(tightened.end(), changed->begin(), changed->end());
  }
  const int64_t n = static_cast<int64_t>(tightened.size());
  if (err)
    log.Warn("making the data folder private",
             {{"folder", dataDir}, {"changed", n}, {"err", *err}});
  else if (n > 0)
    log.Warn("data folder was open to other users; made it private",
             {{"folder", dataDir}, {"changed", n}});
}

}  // namespace

// The new App's fields are set before any other thread can reach it, so without its locks.
base::Result<std::unique_ptr<App>> Open(Config cfg) NO_THREAD_SAFETY_ANALYSIS {
  auto impl = std::make_unique<App::Impl>();
  if (!cfg.Wall) cfg.Wall = &base::SystemClock();
  impl->log =
      cfg.Logger ? cfg.Logger : std::make_shared<base::Logger>(std::make_shared<base::FdSink>(2));
  if (!cfg.Game && !cfg.GameDir.empty())
    if (auto g = base::Folder::OpenShared(cfg.GameDir))
      cfg.Game = std::make_shared<const base::Folder>(std::move(*g));
  impl->cfg = std::move(cfg);
  const Config& c = impl->cfg;

  if (!c.DataDir.empty()) tightenDataFolder(c.DataDir, *impl->log);

  // app.json is not set aside when corrupt: the caller stops, and the file stays for a look.
  state::Loaded loaded = state::Load(base::JoinPath(c.DataDir, "app.json"));
  if (loaded.err) return base::Fail(*loaded.err);
  impl->statusDesk.appState = std::move(*loaded.state);
  if (impl->statusDesk.appState.InstallID.empty()) {
    impl->statusDesk.appState.InstallID = base::HexEncode(base::RandomBytes(16));
    if (auto s = impl->statusDesk.appState.Save(); !s) return base::Fail(s.error());
  }
  impl->installID = impl->statusDesk.appState.InstallID;
  impl->book.lastUpload = impl->statusDesk.appState.LastUpload.value_or(base::WallTime{});
  impl->restorer.GameDir = c.GameDir;
  impl->restorer.Game = c.Game;
  // The restore addon's build, kept for the next process (a console pass finds it done).
  if (!c.DataDir.empty())
    impl->restorer.CacheFile = base::JoinPath(c.DataDir, std::string(kRestoreCacheFile));
  impl->restorer.Wall = c.Wall;
  return std::make_unique<App>(std::move(impl));
}

base::Result<std::vector<AccountPtr>> App::Accounts() { return impl_->listAccounts(); }

SyncResult App::SyncOnce(const base::Context& ctx) {
  detail::engineLock engine(impl_->engineMu);
  SyncResult r = impl_->syncOnce(ctx);
  // Two entries of the game folder that differ only in letter case, met by this pass or by the
  // restore addon's build since the last one: the game sees only the one used. Each pair once.
  for (const base::CaseTwin& t : base::TakeNewCaseTwins())
    impl_->log->Warn("two entries differ only in letter case; the game sees only the one used",
                     {{"used", t.used}, {"other", t.other}});
  return r;
}

restore::UpdateResult App::RestoreOnce() {
  if (impl_->cfg.GameDir.empty()) return {};
  restore::UpdateResult r;
  {
    base::MutexLock l(impl_->restoreMu);
    r = impl_->restorer.Update();
  }
  if (r.Err()) impl_->leftAlone(base::JoinPath(impl_->cfg.GameDir, restore::kFolder), *r.Err());
  return r;
}

const std::string& App::InstallID() const { return impl_->installID; }
const std::string& App::GameDir() const { return impl_->cfg.GameDir; }
const base::Logger& App::Logger() const { return *impl_->log; }

base::Result<void> App::ReportTip(const base::Context& ctx, std::string_view duelID,
                                  int64_t finding, std::string_view rule, std::string_view text) {
  return impl_->cards.reportTip(ctx, duelID, finding, rule, text);
}

std::shared_ptr<apiclient::Client> detail::appCore::client(std::optional<sign::Key> key,
                                                           std::string version) const {
  apiclient::Options opt;
  opt.BaseURL = cfg.Server;  // New drops one trailing "/"
  opt.Key = std::move(key);
  opt.InstallID = installID;
  opt.Version = std::move(version);
  opt.ServerKey = cfg.ServerKey;
  opt.HTTP = http;
  opt.Now = cfg.Wall;  // signing times and back-offs follow the App's wall clock
  return apiclient::New(std::move(opt));
}

}  // namespace ostrel::desktop
