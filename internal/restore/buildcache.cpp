// The build kept between processes: the cache file's text, and when Update may take the files
// in place as the build of what it finds.
//
// What is trusted, and why. A saved file is taken as unchanged when its stamp (device, inode,
// size, modification and change times to the nanosecond) is the one it had when its bytes were
// read for the cached build, and that stamp was then at least kSettleNs old: every later write,
// rename or truncation sets the change time anew, which no program can set back, and a change
// within the same tick of the file system's clock as the one before can no longer happen. A
// build that read a younger file is not cached at all (the next full build is). A file written
// by the build is taken as in place when its stamp is the one its own descriptor gave right
// after the rename; since that stamp is always young, its bytes are also hashed and compared
// once the stamp has settled, and the cache then notes when that was so later processes need
// not hash them again. The code's build identity, the cache's format, the game folder, the
// folders' listing (accounts, realms, characters) and the list of saved files must all match.
// Anything else (no cache, a file that can't be read, any difference) means a full build.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <charconv>
#include <map>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/folder.h"
#include "internal/platform/services.h"
#include "internal/restore/restorer_internal.h"

namespace ostrel::restore {

namespace detail {

namespace {

constexpr std::string_view kFirstLine = "ostrel restore build cache 1\n";
constexpr uint64_t kMaxCacheBytes = uint64_t{64} << 20;

void appendNumber(std::string& out, auto n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Reads the text encodeCache writes, a token at a time; any surprise makes it fail for good.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && s_.empty(); }

  bool literal(std::string_view want) {
    if (!ok_ || !s_.starts_with(want)) return ok_ = false;
    s_.remove_prefix(want.size());
    return true;
  }
  // Takes want when the text goes on with it; otherwise leaves everything as it was.
  bool take(std::string_view want) {
    if (!ok_ || !s_.starts_with(want)) return false;
    s_.remove_prefix(want.size());
    return true;
  }
  std::string hex() {
    size_t n = s_.find(' ');
    if (!ok_ || n == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    auto bytes = base::HexDecode(s_.substr(0, n));
    if (!bytes) {
      ok_ = false;
      return {};
    }
    s_.remove_prefix(n);
    return std::move(*bytes);
  }
  template <class T>
  T number() {
    T v{};
    if (!ok_) return v;
    auto [end, ec] = std::from_chars(s_.data(), s_.data() + s_.size(), v);
    if (ec != std::errc{} || end == s_.data()) {
      ok_ = false;
      return v;
    }
    s_.remove_prefix(static_cast<size_t>(end - s_.data()));
    return v;
  }
  std::string field() {
    size_t n = number<size_t>();
    if (!literal(":") || n > s_.size()) {
      ok_ = false;
      return {};
    }
    std::string out(s_.substr(0, n));
    s_.remove_prefix(n);
    return out;
  }
  base::FileStamp stamp() {
    base::FileStamp st;
    st.dev = number<uint64_t>();
    literal(" ");
    st.ino = number<uint64_t>();
    literal(" ");
    st.size = number<int64_t>();
    literal(" ");
    st.mtimeNs = number<int64_t>();
    literal(" ");
    st.ctimeNs = number<int64_t>();
    return st;
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

}  // namespace

void appendField(std::string& out, std::string_view s) {
  appendNumber(out, s.size());
  out += ':';
  out += s;
}

void appendStamp(std::string& out, const base::FileStamp& st) {
  appendNumber(out, st.dev);
  out += ' ';
  appendNumber(out, st.ino);
  out += ' ';
  appendNumber(out, st.size);
  out += ' ';
  appendNumber(out, st.mtimeNs);
  out += ' ';
  appendNumber(out, st.ctimeNs);
}

std::string encodeCache(const buildCache& c) {
  std::string out(kFirstLine);
  auto line = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ' ';
    appendField(out, value);
    out += '\n';
  };
  line("code", c.code);
  line("game", c.game);
  line("key", c.key);
  out += "report ";
  appendNumber(out, c.report.Accounts);
  out += ' ';
  appendNumber(out, c.report.Characters);
  out += ' ';
  appendNumber(out, c.report.Files);
  out += ' ';
  appendNumber(out, c.report.Skipped.size());
  out += '\n';
  for (const std::string& why : c.report.Skipped) line("skipped", why);
  for (const buildCache::file& f : c.files) {
    out += "file ";
    appendField(out, f.name);
    out += ' ';
    appendStamp(out, f.stamp);
    out += ' ';
    out += base::HexEncode(f.hash);
    out += ' ';
    appendNumber(out, f.verifiedNs);
    out += '\n';
  }
  out += "end\n";
  return out;
}

std::optional<buildCache> decodeCache(std::string_view text) {
  reader r(text);
  buildCache c;
  r.literal(kFirstLine);
  auto line = [&](std::string_view name) {
    r.literal(name);
    r.literal(" ");
    std::string v = r.field();
    r.literal("\n");
    return v;
  };
  c.code = line("code");
  c.game = line("game");
  c.key = line("key");
  r.literal("report ");
  c.report.Accounts = r.number<int>();
  r.literal(" ");
  c.report.Characters = r.number<int>();
  r.literal(" ");
  c.report.Files = r.number<int>();
  r.literal(" ");
  size_t skipped = r.number<size_t>();
  r.literal("\n");
  for (size_t i = 0; i < skipped && r.ok(); ++i) c.report.Skipped.push_back(line("skipped"));
  while (r.ok() && !r.take("end\n")) {
    buildCache::file f;
    r.literal("file ");
    f.name = r.field();
    r.literal(" ");
    f.stamp = r.stamp();
    r.literal(" ");
    f.hash = r.hex();
    r.literal(" ");
    f.verifiedNs = r.number<int64_t>();
    r.literal("\n");
    c.files.push_back(std::move(f));
  }
  if (!r.done()) return std::nullopt;
  return c;
}

std::string contentHash(std::string_view bytes) {
  unsigned char h[crypto_generichash_BYTES];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

std::optional<std::string> fileHash(const base::Folder& folder, const std::string& name,
                                    const base::FileStamp& want) {
  base::UniqueFd f(::openat(folder.Fd(), name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  struct stat st{};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || base::StampOf(st) != want)
    return std::nullopt;
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES);
  // A piece at a time through the stack: a large file's bytes never become fresh memory.
  char buf[1 << 16];
  for (;;) {
    auto n = base::ReadFully(f.get(), buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(buf), *n);
  }
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash_final(&h, out, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace detail

bool Restorer::fromCache(const std::string& key, const base::Folder& folder, int64_t startNs) {
  const std::string& code = platform::CodeID();
  if (code.empty()) return false;
  auto before = base::StatFile(CacheFile, false);
  if (!before) return false;
  auto text = base::ReadFileNoFollow(CacheFile, detail::kMaxCacheBytes);
  if (!text) return false;
  std::optional<detail::buildCache> c = detail::decodeCache(*text);
  if (!c || c->code != code || c->game != GameDir || c->key != key) return false;

  // Exactly the files a build writes, each as the cache says.
  std::set<std::string> names;
  for (std::string_view n : {kTocFile, kRestoreFile, kAccountFile, kCharactersFile})
    names.emplace(n);
  std::map<std::string, writtenFile> found;
  bool refresh = false;
  for (detail::buildCache::file& f : c->files) {
    if (!names.contains(f.name) || found.contains(f.name)) return false;
    auto entry = folder.Entry(f.name);
    if (!entry) return false;
    auto st = folder.Lstat(*entry);
    if (!st || base::StampOf(*st) != f.stamp) return false;
    if (f.stamp.ctimeNs >= f.verifiedNs - detail::kSettleNs) {
      // The stamp alone can't tell: the bytes must be the ones written.
      std::optional<std::string> h = detail::fileHash(folder, *entry, f.stamp);
      if (!h || *h != f.hash) return false;
      if (f.stamp.ctimeNs < startNs - detail::kSettleNs) {
        f.verifiedNs = startNs;
        refresh = true;
      }
    }
    found[f.name] = writtenFile{f.hash, f.stamp, f.verifiedNs, *entry};
  }
  if (found.size() != names.size()) return false;

  written_ = std::move(found);
  report_ = c->report;
  // Noted for the next process, unless another has replaced the cache meanwhile.
  if (refresh)
    if (auto now = base::StatFile(CacheFile, false); now && *now == *before)
      (void)base::WriteFileAtomic(CacheFile, detail::encodeCache(*c),
                                  {.mode = 0600, .sync = false});
  return true;
}

void Restorer::toCache(const std::string& key, const scanResult& s,
                       const std::vector<std::optional<base::FileStamp>>& stamps,
                       const buildResult& b, const base::Folder& folder) const {
  const std::string& code = platform::CodeID();
  if (code.empty() || !b.exact) return;
  // Every saved file read must have been read as the key finds it now, long enough after its
  // last change.
  for (const auto& [src, f] : b.used) {
    auto i = static_cast<size_t>(src - s.sources.data());
    if (i >= stamps.size() || !stamps[i] || f->stamp != *stamps[i] ||
        f->stamp.ctimeNs >= f->seenNs - detail::kSettleNs)
      return;
  }
  detail::buildCache c{code, GameDir, key, b.report, {}};
  for (const auto& [name, w] : written_) {
    // Only a file as this process last wrote it is known.
    auto st = folder.Lstat(w.name);
    if (!st || base::StampOf(*st) != w.stamp) return;
    c.files.push_back({name, w.stamp, w.hash, w.verifiedNs});
  }
  // A cache that can't be written leaves the next process to build in full.
  (void)base::WriteFileAtomic(CacheFile, detail::encodeCache(c), {.mode = 0600, .sync = false});
}

}  // namespace ostrel::restore
