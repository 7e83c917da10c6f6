#include "internal/keystore/keystore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/flock/flock.h"
#include "internal/platform/seal.h"

namespace ostrel::keystore {

const base::Error ErrExist = base::Error::Sentinel("file already exists");

int (*linkFile)(const char* from, const char* to) = ::link;

namespace {

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("opening " + dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return base::Fail(base::SysError("syncing " + dir, err));
  return {};
}

// Removes a temporary file when it goes out of scope, unless it was renamed away.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The file's sealed bytes; the read error unchanged, so a missing file stays recognisable.
// A key file reached through a link could be another account's key: refused.
base::Result<std::string> readBlob(const std::string& path) {
  return base::ReadFileNoFollow(path, 64 << 10);
}

base::Result<sign::Key> keyOf(const std::string& path, std::string_view blob) {
  auto seed = unseal(blob);
  if (!seed) return base::Fail(base::Wrap(seed.error(), "reading key {}", path));
  auto key = sign::KeyFromSeed(*seed);
  sodium_memzero(seed->data(), seed->size());
  if (!key) return base::Fail(base::Wrap(key.error(), "reading key {}", path));
  return key;
}

// A new key and its sealed seed.
base::Result<std::pair<sign::Key, std::string>> newSealedKey() {
  OSTREL_ASSIGN_OR_RETURN(sign::Key key, sign::GenerateKey());
  std::string seed = key.Seed();
  auto sealed = seal(seed);
  sodium_memzero(seed.data(), seed.size());
  if (!sealed) return base::Fail(sealed.error());
  return std::pair<sign::Key, std::string>(std::move(key), std::move(*sealed));
}

}  // namespace

base::Result<std::string> seal(std::string_view data) { return platform::Seal(data); }

base::Result<std::string> unseal(std::string_view blob) { return platform::Unseal(blob); }

base::Result<sign::Key> load(const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(std::string blob, readBlob(path));
  return keyOf(path, blob);
}

base::Result<std::string> writeTemp(const std::string& target, std::string_view data) {
  const std::string dir = base::DirName(target);
  // The program's one temporary (base::TempFile), which the start's clean-up knows; removed on
  // every failure.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return base::Fail(base::SysError("creating " + target + ".tmp-", errno));
  OSTREL_ASSIGN_OR_RETURN(base::TempFile tmp,
                          base::TempFile::Create(d.get(), baseOf(target), target, 0600));
  if (auto w = base::WriteFully(tmp.Fd(), data); !w)
    return base::Fail(base::Wrap(w.error(), "writing {}", tmp.Path()));
  if (::fsync(tmp.Fd()) != 0) return base::Fail(base::SysError("syncing " + tmp.Path(), errno));
  OSTREL_RETURN_IF_ERROR(tmp.Close());
  return tmp.Keep();
}

base::Result<void> createFile(const std::string& path, std::string_view data) {
  std::string dir = base::DirName(path);
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  OSTREL_ASSIGN_OR_RETURN(std::string tmpPath, writeTemp(path, data));
  TempFile tmp{tmpPath};

  // The link either makes the whole file appear under its name or fails because the name is
  // taken; the temporary's own name is dropped either way.
  if (linkFile(tmp.path.c_str(), path.c_str()) == 0) return syncDir(dir);
  int linkErrno = errno;
  base::Error linkErr = base::SysError("linking " + tmp.path + " to " + path, linkErrno);
  if (linkErrno == EEXIST) return base::Fail(linkErr.Matching(ErrExist));

  // A file system without hard links: the same create-if-absent under the file's lock.
  auto held = flock::Lock(path + ".lock");
  if (!held) {
    return base::Fail(
        base::WrapText(linkErr, linkErr.Text() + " (and locking: " + held.error().Text() + ")"));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0)
    return base::Fail(base::SysError("creating " + path, EEXIST).Matching(ErrExist));
  if (errno != ENOENT) return base::Fail(base::SysError("examining " + path, errno));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0)
    return base::Fail(base::SysError("renaming " + tmp.path + " to " + path, errno));
  tmp.path.clear();
  return syncDir(dir);
}

base::Result<Loaded> LoadOrCreate(const std::string& path) {
  auto blob = readBlob(path);
  if (blob) {
    OSTREL_ASSIGN_OR_RETURN(sign::Key key, keyOf(path, *blob));
    return Loaded{std::move(key), false};
  }
  // Only a file that is not there is created; any other read error is returned as it is.
  if (!base::Is(blob.error(), base::ErrNotExist)) return base::Fail(blob.error());

  OSTREL_ASSIGN_OR_RETURN(auto made, newSealedKey());
  auto created = createFile(path, made.second);
  if (!created) {
    if (!base::Is(created.error(), ErrExist)) return base::Fail(created.error());
    // Another process won the race: its key is the one.
    OSTREL_ASSIGN_OR_RETURN(sign::Key theirs, load(path));
    return Loaded{std::move(theirs), false};
  }
  return Loaded{std::move(made.first), true};
}

base::Result<LoadedSeed> LoadOrCreateSeed(const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(Loaded got, LoadOrCreate(path));
  return LoadedSeed{got.key.Seed(), got.created};
}

base::Result<std::string> ReplaceSeed(const std::string& path, std::string_view old) {
  OSTREL_ASSIGN_OR_RETURN(flock::Unlock held, flock::Lock(path + ".lock"));
  OSTREL_ASSIGN_OR_RETURN(std::string blob, readBlob(path));
  OSTREL_ASSIGN_OR_RETURN(sign::Key current, keyOf(path, blob));
  std::string seed = current.Seed();
  if (old.size() != seed.size() || sodium_memcmp(old.data(), seed.data(), seed.size()) != 0)
    return seed;  // a stale caller receives the seed already in place
  sodium_memzero(seed.data(), seed.size());
  OSTREL_ASSIGN_OR_RETURN(auto made, newSealedKey());
  OSTREL_RETURN_IF_ERROR(base::WriteFileAtomic(path, made.second, {.mode = 0600, .sync = true}));
  return made.first.Seed();
}

}  // namespace ostrel::keystore
