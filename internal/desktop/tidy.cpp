// Tidying of old combat logs: each log older than today (and not the newest) becomes a zip with
// one Deflate entry, and zips past the set age are deleted. A log is removed only after its zip
// is complete, on disk (fsynced) and read back with the right size and CRC; any failure before
// that leaves the log and no partial zip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/tidy_internal.h"

namespace ostrel::desktop {
namespace detail {

bool backgroundTask::start(const base::Context& parent,
                           std::function<void(const base::Context&)> fn) {
  base::MutexLock l(mu_);
  if (busy_.load()) return false;
  if (th_.joinable()) th_.join();  // the last one ended by itself
  busy_ = true;
  base::Context ctx = parent.WithCancel();
  ctx_ = ctx;
  th_ = std::thread([this, ctx, fn = std::move(fn)] {
    fn(ctx);
    busy_ = false;
  });
  return true;
}

void backgroundTask::wait() {
  base::MutexLock l(mu_);
  if (th_.joinable()) th_.join();
}

void backgroundTask::stop() {
  base::MutexLock l(mu_);
  if (ctx_) ctx_->Cancel();
  if (th_.joinable()) th_.join();
}

namespace {

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A regular file (not a link, as lstat or an O_NOFOLLOW open sees it) that this user owns: the
// only kind the tidying touches.
bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

struct timespec toTimespec(base::WallTime t) {
  auto ns = t.time_since_epoch().count();
  struct timespec ts{};
  ts.tv_sec = time_t(ns / 1'000'000'000);
  ts.tv_nsec = long(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

base::WallTime fromTimespec(const struct timespec& ts) {
  return base::WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

base::Result<void> fsyncPath(const std::string& path, bool dir) {
  base::UniqueFd fd(::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("opening " + path, errno));
  if (::fsync(fd.get()) != 0) return base::Fail(base::SysError("fsync " + path, errno));
  return {};
}

// Streams the log into libzip, summing its CRC-32 on the way; it stops on the context.
struct logReader {
  const base::Context* ctx;
  int fd = -1;
  int64_t size = 0;
  time_t mtime = 0;
  zipOptions opt;
  uint64_t total = 0;
  uLong crc = 0;
  zip_error_t err{};
  std::string why;  // our own reason for a failed read

  static zip_int64_t call(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* r = static_cast<logReader*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        if (::lseek(r->fd, 0, SEEK_SET) != 0) {
          zip_error_set(&r->err, ZIP_ER_READ, errno);
          return -1;
        }
        r->total = 0;
        r->crc = crc32(0L, Z_NULL, 0);
        return 0;
      case ZIP_SOURCE_READ: {
        if (r->ctx->Done()) {
          r->why = "stopped";
          zip_error_set(&r->err, ZIP_ER_READ, ECANCELED);
          return -1;
        }
        if (r->opt.failAfter >= 0 && int64_t(r->total) >= r->opt.failAfter) {
          r->why = "reading the log failed";
          zip_error_set(&r->err, ZIP_ER_READ, EIO);
          return -1;
        }
        auto n = base::ReadFully(r->fd, data, len > (1u << 30) ? (1u << 30) : len);
        if (!n) {
          zip_error_set(&r->err, ZIP_ER_READ, base::As<base::Errno>(n.error())->value);
          return -1;
        }
        r->crc = crc32(r->crc, static_cast<const Bytef*>(data), uInt(*n));
        r->total += uint64_t(*n);
        return zip_int64_t(*n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->mtime = r->mtime;
        st->valid |= ZIP_STAT_MTIME;
        // Without a known size libzip writes the entry's local header in Zip64 form.
        if (!r->opt.forceZip64) {
          st->size = zip_uint64_t(r->size);
          st->valid |= ZIP_STAT_SIZE;
        }
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&r->err, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&r->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

base::Error zipError(std::string_view what, const std::string& path, zip_error_t* e) {
  return base::Error(fmt::format("{} {}: {}", what, path, zip_error_strerror(e)));
}

// Opens the zip again and reads its one entry back: name, size and CRC must be the log's.
base::Result<void> checkZip(const std::string& zipPath, const std::string& name, uint64_t size,
                            uLong crc) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    base::Error err = zipError("reopening", zipPath, &e);
    zip_error_fini(&e);
    return base::Fail(err);
  }
  struct closer {
    zip_t* za;
    ~closer() { zip_discard(za); }
  } c{za};
  zip_stat_t st;
  if (zip_get_num_entries(za, 0) != 1 || zip_stat_index(za, 0, 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_NAME) || name != st.name)
    return base::Failf("checking {}: not the one entry {}", zipPath, name);
  if (st.size != size || st.crc != uint32_t(crc))
    return base::Failf("checking {}: the entry's size or CRC is not the log's", zipPath);
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  if (!f) return base::Fail(zipError("reading back", zipPath, zip_get_error(za)));
  std::string buf(1 << 20, '\0');
  uLong back = crc32(0L, Z_NULL, 0);
  uint64_t n = 0;
  for (;;) {
    zip_int64_t got = zip_fread(f, buf.data(), buf.size());
    if (got < 0) {
      base::Error err = zipError("reading back", zipPath, zip_file_get_error(f));
      zip_fclose(f);
      return base::Fail(err);
    }
    if (got == 0) break;
    back = crc32(back, reinterpret_cast<const Bytef*>(buf.data()), uInt(got));
    n += uint64_t(got);
  }
  zip_fclose(f);
  if (n != size || back != crc)
    return base::Failf("checking {}: the entry reads back different bytes", zipPath);
  return {};
}

}  // namespace

base::Result<void> writeZip(const base::Context& ctx, const std::string& log,
                            const std::string& zipPath, base::WallTime mtime,
                            const zipOptions& opt) {
  // The game folder may be shared with other users (a group's Steam library or Wine prefix): a
  // link in a log's place, or a file of someone else's, is never read, so no file the link names
  // ends up in a zip that others can read.
  base::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("opening " + log, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat " + log, errno));
  if (!ownRegularFile(st)) return base::Failf("zipping {}: not a regular file of this user", log);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The zip gets the log's mode, never a wider one: libzip writes it through a temporary of the
  // existing file's mode. A file made here goes again when the zip fails.
  bool made = false;
  {
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    base::UniqueFd out(::open(zipPath.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
    made = bool(out);
    if (!out && errno == EEXIST) out = base::UniqueFd(::open(zipPath.c_str(), flags));
    if (!out) return base::Fail(base::SysError("creating " + zipPath, errno));
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) {
      if (made) ::unlink(zipPath.c_str());
      return base::Fail(base::SysError("setting the mode of " + zipPath, errno));
    }
  }
  struct madeFile {
    const std::string& path;
    bool made;
    bool done = false;
    ~madeFile() {
      if (made && !done) ::unlink(path.c_str());
    }
  } madeGuard{zipPath, made};

  logReader r;
  r.ctx = &ctx;
  r.fd = fd.get();
  r.size = st.st_size;
  r.mtime = toTimespec(mtime).tv_sec;
  r.opt = opt;
  zip_error_init(&r.err);
  struct errFini {
    zip_error_t* e;
    ~errFini() { zip_error_fini(e); }
  } fini{&r.err};

  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    base::Error err = zipError("creating", zipPath, &e);
    zip_error_fini(&e);
    return base::Fail(err);
  }
  std::string name = baseName(log);
  zip_source_t* src = zip_source_function(za, &logReader::call, &r);
  if (!src) {
    base::Error err = zipError("creating the entry of", zipPath, zip_get_error(za));
    zip_discard(za);
    return base::Fail(err);
  }
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    base::Error err = zipError("creating the entry of", zipPath, zip_get_error(za));
    zip_source_free(src);
    zip_discard(za);
    return base::Fail(err);
  }
  if (zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, zip_uint32_t(opt.level)) !=
          0 ||
      zip_file_set_mtime(za, zip_uint64_t(idx), r.mtime, 0) != 0) {
    base::Error err = zipError("setting up", zipPath, zip_get_error(za));
    zip_discard(za);
    return base::Fail(err);
  }
  // zip_close writes everything to a temporary file of its own beside zipPath and renames it
  // into place; on a failure that temporary is removed.
  if (zip_close(za) != 0) {
    base::Error err = !r.why.empty() ? base::Error(fmt::format("zipping {}: {}", log, r.why))
                                     : zipError("writing", zipPath, zip_get_error(za));
    zip_discard(za);
    return base::Fail(err);
  }
  if (r.total != uint64_t(st.st_size))
    return base::Failf("zipping {}: the log changed while it was read", log);
  OSTREL_RETURN_IF_ERROR(fsyncPath(zipPath, false));
  base::Result<void> checked = checkZip(zipPath, name, r.total, r.crc);
  madeGuard.done = bool(checked);
  return checked;
}

base::Result<void> zipLog(const base::Context& ctx, const std::string& log, base::WallTime mtime,
                          const zipOptions& opt) {
  std::string zipPath = log;
  if (zipPath.ends_with(".txt")) zipPath.resize(zipPath.size() - 4);
  zipPath += ".zip";
  // A name of its own, so two processes tidying the same folder never write one file.
  std::string part = zipPath + ".part-" + base::HexEncode(base::RandomBytes(6));
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::unlink(part.c_str());
    return base::Fail(std::move(err));
  };
  if (auto w = writeZip(ctx, log, part, mtime, opt); !w) return fail(w.error());
  struct timespec times[2] = {toTimespec(mtime), toTimespec(mtime)};
  if (::utimensat(AT_FDCWD, part.c_str(), times, 0) != 0)
    return fail(base::SysError("setting the time of " + part, errno));
  if (::rename(part.c_str(), zipPath.c_str()) != 0)
    return fail(base::SysError("renaming " + part, errno));
  OSTREL_RETURN_IF_ERROR(fsyncPath(base::DirName(zipPath), true));
  if (::unlink(log.c_str()) != 0) return base::Fail(base::SysError("removing " + log, errno));
  return {};
}

tidyResult tidyCombatLogs(const base::Context& ctx, const std::string& folder, int days,
                          base::WallTime now, const std::string& newest, const logMarks& marks,
                          const std::vector<std::string>& reading) {
  tidyResult out;
  std::vector<base::Error> errs;
  time_t secs = toTimespec(now).tv_sec;
  struct tm tm{};
  ::localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  base::WallTime midnight = base::FromUnixSeconds(int64_t(::mktime(&tm)));

  // The logs the tail has not finished (being read, or left with lines or uploads to come by an
  // earlier run) stay until it has.
  std::set<std::string> keep(reading.begin(), reading.end());
  for (unfinishedLog& u : findUnfinished(folder, marks)) keep.insert(std::move(u.path));
  for (const std::string& path : listFolder(folder, "WoWCombatLog-*.txt")) {
    if (ctx.Done()) break;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !ownRegularFile(st)) continue;
    base::WallTime mtime = fromTimespec(st.st_mtim);
    if (path == newest || mtime >= midnight || keep.contains(path)) continue;
    if (auto z = zipLog(ctx, path, mtime); z)
      ++out.Value().zipped;
    else if (!ctx.Done())
      errs.push_back(z.error());
  }
  auto maxAge = std::chrono::hours(24) * days;
  for (const std::string& path : listFolder(folder, "WoWCombatLog-*.zip")) {
    if (ctx.Done()) break;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !ownRegularFile(st)) continue;
    if (now - fromTimespec(st.st_mtim) < maxAge) continue;
    if (::unlink(path.c_str()) == 0)
      ++out.Value().deleted;
    else
      errs.push_back(base::SysError("removing " + path, errno));
  }
  if (auto joined = base::Join(std::move(errs))) out.CutShort(std::move(*joined));
  return out;
}

}  // namespace detail
}  // namespace ostrel::desktop
