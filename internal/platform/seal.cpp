/*
 * Encrypts byte strings under a key held in a per-user file, and opens them again. Seal and Unseal
 * work out the key path from the environment and pass it to SealWith and UnsealWith, which load
 * the key into a WrapKey for the length of one call and hand the bytes to libsodium. Sealing loads
 * through loadOrCreateKey and so may write the key file, while unsealing uses readKey alone and
 * leaves the disk as it was. The key file is the state that processes share, and its creation is
 * the step that needs a lock.
 */
#include "internal/platform/seal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"

namespace ostrel::platform {

namespace {

constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

bool sodiumReady() {
  // A local static is set once even when several threads arrive together. sodium_init returns 1
  // when the library is already running, so anything from 0 up counts as success, and a failure is
  // remembered until the process ends.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The wrapping key, wiped from memory when it goes.
struct WrapKey {
  unsigned char bytes[kKeySize];
  WrapKey() = default;
  // Copying is barred so that passing the key by value cannot leave a second copy in memory.
  WrapKey(const WrapKey&) = delete;
  WrapKey& operator=(const WrapKey&) = delete;
  // A plain memset on an object about to die may be dropped by the optimiser; sodium_memzero is
  // not.
  ~WrapKey() { sodium_memzero(bytes, sizeof bytes); }
};

// "seal.key" gives ".", "/seal.key" gives "/" and "/a/seal.key" gives "/a", so the result is never
// empty.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the wrapping key; a missing file is reported as such (matching base::ErrNotExist).
base::Result<void> readKey(const std::string& keyPath, WrapKey& key) {
  auto text = base::ReadFile(keyPath, 1024);
  if (!text) return base::Fail(text.error());
  if (text->size() != kKeySize) {
    size_t n = text->size();
    // Even a file of the wrong length may hold key material, so it is wiped too, and the message
    // carries only its length.
    sodium_memzero(text->data(), text->size());
    return base::Failf("sealing key {} is {} bytes, want {}", keyPath, n, kKeySize);
  }
  std::copy(text->begin(), text->end(), key.bytes);
  sodium_memzero(text->data(), text->size());
  return {};
}

// Reads the wrapping key, creating it when absent. Creation runs under an exclusive lock on a
// sibling ".lock" file so that two processes starting at once agree on one key; the key file
// itself appears whole, by one rename.
base::Result<void> loadOrCreateKey(const std::string& keyPath, WrapKey& key) {
  auto got = readKey(keyPath, key);
  // Only a missing file leads on to creation. A key file that is unreadable or of the wrong length
  // is reported and left in place, since replacing it would make every blob sealed under it
  // impossible to open.
  if (got || !base::Is(got.error(), base::ErrNotExist)) return got;

  std::string dir = dirOf(keyPath);
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  std::string lockPath = keyPath + ".lock";
  // The key file itself could not serve as the lock: the rename puts a new inode under its name,
  // and a waiting process would hold a lock on the old one.
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::SysError("opening " + lockPath, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::SysError("locking " + lockPath, errno));
  }
  auto result = [&]() -> base::Result<void> {
    // Another process may have made the key between the first read and the lock. Without this
    // second look the later process would overwrite that key, and blobs already sealed under it
    // would no longer open.
    auto again = readKey(keyPath, key);
    if (again || !base::Is(again.error(), base::ErrNotExist)) return again;
    randombytes_buf(key.bytes, sizeof key.bytes);
    return base::WriteFileAtomic(
        keyPath, std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes),
        {.mode = 0600, .sync = true});
  }();
  ::flock(fd.get(), LOCK_UN);
  return result;
}

const unsigned char* label() { return reinterpret_cast<const unsigned char*>(kSealLabel.data()); }

}  // namespace

base::Result<std::string> SealKeyPath() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else {
      std::vector<char> buf(16384);
      passwd pw{};
      passwd* found = nullptr;
      // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
      // The strings live in buf and must be copied into home before it goes.
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
          found->pw_dir && found->pw_dir[0] == '/')
        home = found->pw_dir;
    }
    if (home.empty()) return base::Failf("no home folder for the sealing key");
    base = base::JoinPath(home, ".config");
  }
  return base::JoinPath(base::JoinPath(base, "OstrelHollowmere"), "seal.key");
}

base::Result<std::string> Seal(std::string_view data) {
  OSTREL_ASSIGN_OR_RETURN(std::string keyPath, SealKeyPath());
  return SealWith(keyPath, data);
}

base::Result<std::string> Unseal(std::string_view blob) {
  OSTREL_ASSIGN_OR_RETURN(std::string keyPath, SealKeyPath());
  return UnsealWith(keyPath, blob);
}

base::Result<std::string> SealWith(const std::string& keyPath, std::string_view data) {
  if (!sodiumReady()) return base::Failf("sealing: libsodium could not start");
  WrapKey key;
  OSTREL_RETURN_IF_ERROR(loadOrCreateKey(keyPath, key));
  // Room for nonce, ciphertext and tag: 32 bytes of data make 24 + 32 + 16 = 72.
  std::string blob(kNonceSize + data.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  randombytes_buf(out, kNonceSize);
  unsigned long long written = 0;
  // The tag is written right behind the ciphertext, and the nonce is read from the front of the
  // same buffer, so it has to be filled in before this call.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonceSize, &written, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
      label(), kSealLabel.size(), nullptr, out, key.bytes);
  blob.resize(kNonceSize + static_cast<size_t>(written));
  return blob;
}

base::Result<std::string> UnsealWith(const std::string& keyPath, std::string_view blob) {
  if (!sodiumReady()) return base::Failf("unsealing: libsodium could not start");
  // This also keeps the subtraction that sizes the plaintext below from wrapping around. The
  // shortest blob accepted is 40 bytes, which holds empty data.
  if (blob.size() < kNonceSize + kTagSize)
    return base::Failf("sealed data is {} bytes, too short", blob.size());
  WrapKey key;
  if (auto got = readKey(keyPath, key); !got) {
    // Not ErrNotExist: a missing wrapping key must not read as a missing sealed file.
    if (base::Is(got.error(), base::ErrNotExist))
      return base::Failf("no sealing key at {}", keyPath);
    return base::Fail(got.error());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string data(blob.size() - kNonceSize - kTagSize, '\0');
  unsigned long long n = 0;
  // The tag covers ciphertext, nonce and label, so a change to one of them, or another key, gives
  // the same nonzero result. That is why the message cannot tell the causes apart.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(data.data()), &n,
                                                 nullptr, in + kNonceSize, blob.size() - kNonceSize,
                                                 label(), kSealLabel.size(), in, key.bytes) != 0)
    return base::Failf("sealed data does not open: sealed by another user or damaged");
  data.resize(static_cast<size_t>(n));
  return data;
}

}  // namespace ostrel::platform
