// Self-update: which release the server offers, the download of a newer installer into the data
// folder's updates/, its checks against the manifest signed with the release key (name, size,
// SHA-256), and the hand-over to the shell's Install hook, which never gets a file that was not
// checked again just before.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "internal/apiclient/http.h"
#include "internal/base/ascii.h"
#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/base/quote.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/update_internal.h"

namespace ostrel::desktop {
namespace detail {

namespace {

bool installerChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool installerName(std::string_view file) {
  constexpr std::string_view kPrefix = "OstrelHollowmere-";
  if (!file.starts_with(kPrefix)) return false;
  std::string_view rest = file.substr(kPrefix.size());
  constexpr std::string_view kSetup = "Setup-", kExe = ".exe", kMsi = ".msi";
  if (rest.starts_with(kSetup) && rest.ends_with(kExe) &&
      rest.size() > kSetup.size() + kExe.size() &&
      installerChars(rest.substr(kSetup.size(), rest.size() - kSetup.size() - kExe.size())))
    return true;
  return rest.ends_with(kMsi) && installerChars(rest.substr(0, rest.size() - kMsi.size()));
}

base::Result<void> checkFile(const std::string& path, std::string_view sha256, int64_t size) {
  // O_NONBLOCK: a pipe put in the installer's place must not hang the check.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::SysError("open " + path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);

  static const bool ready = sodium_init() >= 0;
  (void)ready;
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  std::vector<unsigned char> buf(1 << 16);
  int64_t count = 0;
  for (;;) {
    auto n = base::ReadFully(fd.get(), buf.data(), buf.size());
    if (!n) return base::Fail(base::Wrap(n.error(), "read {}", path));
    if (*n == 0) break;
    crypto_hash_sha256_update(&h, buf.data(), *n);
    count += int64_t(*n);
  }
  if (count != size) return base::Failf("the download is {} bytes, the release {}", count, size);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&h, digest);
  std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  if (!base::EqualFoldASCII(hex, sha256))
    return base::Failf("the download's SHA-256 doesn't match the release");
  return {};
}

base::Result<void> download(const base::Context& parent, const std::string& url, int out,
                            const std::string& path, int64_t size) {
  // The whole download has one limit; the HTTP client is given the same one, and the request
  // carries none of the API's headers.
  base::Context ctx = parent.WithTimeout(kDownloadLimit);
  apiclient::HTTPClient http;
  http.Timeout = kDownloadLimit;

  std::optional<base::Error> writeErr;
  const uint64_t allowed = uint64_t(std::max<int64_t>(size, 0)) + 1;  // one more shows "too long"
  uint64_t written = 0;
  auto sink = [&](const apiclient::HTTPResponse& head, std::string_view piece) -> bool {
    if (head.Status != 200) return false;  // its body is not wanted
    std::string_view take =
        piece.substr(0, size_t(std::min<uint64_t>(piece.size(), allowed - written)));
    if (auto w = base::WriteFully(out, take); !w) {
      writeErr = base::Wrap(w.error(), "write {}", path);
      return false;
    }
    written += take.size();
    return written < allowed;
  };
  auto resp = http.Stream(ctx, apiclient::HTTPRequest{"GET", url, {}, std::nullopt}, sink);
  ctx.Cancel();  // ends the deadline's wait
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200) {
    std::string line = std::to_string(resp->Status);
    if (!resp->Reason.empty()) line += " " + resp->Reason;
    return base::Failf("download: {}", line);
  }
  if (writeErr) return base::Fail(*writeErr);
  return {};
}

}  // namespace detail

namespace {

// The release key the manifests must be signed with, as its raw 32 bytes; empty when the text
// doesn't decode to exactly 32 bytes (then no release verifies).
std::string releaseKey(const Config& cfg) {
  std::string_view text = cfg.ReleaseKey.empty() ? release::kPublicKey : cfg.ReleaseKey;
  auto key = base::Base64Decode(text, base::Base64::Std);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return {};
  return std::move(*key);
}

// Whether the entry moves an EXE-installed copy to the MSI package of the same version, once in
// the run (the hook is asked last).
bool moveToMSI(detail::appCore& a, const Updater& hooks, const release::Info& entry) {
  if (!hooks.MoveToMSI) return false;
  if (entry.Version != a.cfg.Version || !entry.File.ends_with(".msi")) return false;
  {
    base::MutexLock s(a.statusMu);
    if (a.offer.movedToMSI) return false;
  }
  return hooks.MoveToMSI();
}

// Clears the offer under statusMu when it still names path; whether it did.
bool clearOffer(detail::appCore& a, const std::string& path) {
  base::MutexLock s(a.statusMu);
  if (a.offer.readyPath != path) return false;
  a.offer.readyPath.clear();
  a.offer.readyInfo = {};
  a.status.UpdateReady.clear();
  return true;
}

// The path of the verified installer of the entry in updates/, downloading it unless the one on
// offer still checks out.
base::Result<std::string> fetchUpdate(detail::appCore& a, const base::Context& ctx,
                                      const release::Info& info) {
  if (!detail::installerName(info.File))
    return base::Failf("odd installer name {}", base::Quote(info.File));
  const std::string key = releaseKey(a.cfg);
  if (key.empty() || !release::Verify(key, info))
    return base::Failf("the release's signature doesn't hold");
  if (info.Size < 1 || info.Size > detail::kMaxInstallerBytes)
    return base::Failf("odd installer size {}", info.Size);

  const std::string dir = base::JoinPath(a.cfg.DataDir, "updates");
  const std::string target = base::JoinPath(dir, info.File);
  std::string ready;
  {
    base::MutexLock s(a.statusMu);
    ready = a.offer.readyPath;
  }
  if (ready == target) {
    if (detail::checkFile(target, info.SHA256, info.Size)) {
      base::MutexLock s(a.statusMu);
      if (a.offer.readyPath == target) {
        a.offer.readyInfo = info;
        a.status.UpdateReady = info.Version;
      }
      return target;
    }
    clearOffer(a, target);  // changed or gone since it was checked: fetched again below
  } else if (!ready.empty()) {
    clearOffer(a, ready);  // an installer of another release: deleted below
  }

  OSTREL_RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  // Only the target may stay: older installers and leftover temporaries (and the ".part" files
  // of earlier versions) go (failures ignored).
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != ".." && name != info.File) names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) ::unlink(base::JoinPath(dir, name).c_str());
  }

  // The download goes into the program's one temporary (base::TempFile: a name of its own, so
  // two processes never write one file, and one the start's clean-up knows), removed unless it
  // is checked and renamed into place.
  OSTREL_ASSIGN_OR_RETURN(base::Folder updates, base::Folder::Open(dir));
  OSTREL_ASSIGN_OR_RETURN(base::TempFile part,
                          base::TempFile::Create(updates.Fd(), info.File, target, 0600));
  std::string server = a.cfg.Server;
  if (server.ends_with('/')) server.pop_back();
  OSTREL_RETURN_IF_ERROR(
      detail::download(ctx, server + "/download/" + info.File, part.Fd(), part.Path(), info.Size));
  OSTREL_RETURN_IF_ERROR(part.Close());
  OSTREL_RETURN_IF_ERROR(detail::checkFile(part.Path(), info.SHA256, info.Size));
  OSTREL_RETURN_IF_ERROR(part.Commit());
  {
    base::MutexLock s(a.statusMu);
    a.offer.readyPath = target;
    a.offer.readyInfo = info;
    a.status.UpdateReady = info.Version;
  }
  a.log->Info("update downloaded", {{"version", info.Version}});
  return target;
}

}  // namespace

void detail::updateSteps::setUpdater(Updater hooks) {
  base::MutexLock s(app_.statusMu);
  app_.offer.updater = std::move(hooks);
}

base::Result<void> detail::updateSteps::installUpdateNow() {
  dropGoneUpdate();
  std::string path;
  release::Info info;
  std::optional<Updater> hooks;
  {
    base::MutexLock s(app_.statusMu);
    path = app_.offer.readyPath;
    info = app_.offer.readyInfo;
    hooks = app_.offer.updater;
  }
  if (path.empty() || !hooks) return base::Failf("no update downloaded yet");
  return installReady(*hooks, path, info);
}

void detail::updateSteps::updateStep(const base::Context& ctx) {
  checkForUpdate(ctx);
  updateOnce(ctx);
}

void detail::updateSteps::checkForUpdate(const base::Context& ctx) {
  base::MutexLock u(updateMu);
  // No key and no version: the call is unsigned; with a server key its answer is still checked.
  auto answer = app_.client(std::nullopt, "")->Status(ctx);
  if (!answer) {
    app_.log->Warn("update check failed; will retry", {{"err", answer.error()}});
    return;
  }
  std::string version;
  std::optional<release::Info> entry;
  if (answer->Windows) {
    version = answer->Windows->Version;
    entry = std::move(answer->Windows);
  } else {
    version = answer->LatestApp;
    entry = std::move(answer->Latest);
  }
  std::string previous;
  {
    base::MutexLock s(app_.statusMu);
    previous = std::exchange(app_.status.LatestApp, version);
    app_.offer.latest = std::move(entry);
  }
  if (version != previous && release::UpdateAvailable(app_.cfg.Version, version))
    app_.log->Info("a newer app is out", {{"version", version}, {"running", app_.cfg.Version}});
}

void detail::updateSteps::updateOnce(const base::Context& ctx) {
  base::MutexLock u(updateMu);
  dropGoneUpdate();
  std::optional<release::Info> entry;
  std::optional<Updater> hooks;
  {
    base::MutexLock s(app_.statusMu);
    entry = app_.offer.latest;
    hooks = app_.offer.updater;
  }
  if (!entry || !hooks) return;
  // A development build never downloads or installs a release, not even for the MSI move.
  if (app_.cfg.Version == "dev") return;
  const bool newer = release::UpdateAvailable(app_.cfg.Version, entry->Version);
  if (!newer && !moveToMSI(app_, *hooks, *entry)) return;

  auto path = fetchUpdate(app_, ctx, *entry);
  if (!path) {
    app_.log->Warn("update not fetched", {{"version", entry->Version}, {"err", path.error()}});
    return;
  }
  // GameRunning is asked only when automatic updates are on.
  if (!hooks->Auto || !hooks->Auto()) return;
  if (hooks->GameRunning && hooks->GameRunning()) return;  // stays ready for a later step
  if (!newer) {
    {
      base::MutexLock s(app_.statusMu);
      app_.offer.movedToMSI = true;
    }
    app_.log->Info("moving from the Inno install to the MSI", {{"version", entry->Version}});
  }
  app_.log->Info("installing update", {{"version", entry->Version}});
  if (auto r = installReady(*hooks, *path, *entry); !r)
    app_.log->Error("running the installer", {{"err", r.error()}});
}

void detail::updateSteps::dropGoneUpdate() {
  std::string path;
  int64_t size = 0;
  {
    base::MutexLock s(app_.statusMu);
    path = app_.offer.readyPath;
    size = app_.offer.readyInfo.Size;
  }
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size == size) return;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return;  // can't tell now; the check before installing decides
  }
  if (!clearOffer(app_, path)) return;
  app_.log->Warn("the downloaded update is gone; it will be fetched again", {{"path", path}});
}

base::Result<void> detail::updateSteps::installReady(const Updater& hooks, const std::string& path,
                                                     const release::Info& info) {
  if (!hooks.Install) return base::Failf("no installer hook");
  // The file may have changed since its download; only the bytes the manifest names are run.
  if (auto r = detail::checkFile(path, info.SHA256, info.Size); !r) {
    ::unlink(path.c_str());
    clearOffer(app_, path);
    return base::Fail(base::Wrap(r.error(), "the downloaded installer no longer checks out"));
  }
  return hooks.Install(path);
}

}  // namespace ostrel::desktop
