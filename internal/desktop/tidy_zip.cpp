// The zip of a tidied combat log: one Deflate entry streamed from the log's descriptor into a
// file we hold (libzip writes through our own source on that descriptor, never a file it names
// itself), flushed, then read back whole for the entry's name, size and CRC-32.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/desktop/tidy_internal.h"

namespace ostrel::desktop::detail {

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

namespace {

// The archive's own bytes, in a file we hold: libzip's write commands on that descriptor (it
// never creates, renames or removes a file of its own).
struct zipSink {
  int fd = -1;
  zip_uint64_t at = 0;    // where the next write goes
  zip_uint64_t size = 0;  // the bytes written
  zip_uint64_t readAt = 0;
  zip_error_t err{};

  static zip_int64_t call(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<zipSink*>(ud);
    auto failed = [&](int code, int sys) -> zip_int64_t {
      zip_error_set(&s->err, code, sys);
      return -1;
    };
    switch (cmd) {
      case ZIP_SOURCE_STAT:
        // Nothing there yet: a new archive (libzip reads a missing file as a read failing with
        // ENOENT).
        return failed(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        if (::ftruncate(s->fd, 0) != 0) return failed(ZIP_ER_WRITE, errno);
        s->at = s->size = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        auto w = base::WriteFullyAt(
            s->fd, std::string_view(static_cast<const char*>(data), size_t(len)), int64_t(s->at));
        if (!w) return failed(ZIP_ER_WRITE, base::As<base::Errno>(w.error())->value);
        s->at += len;
        s->size = std::max(s->size, s->at);
        return zip_int64_t(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t to = zip_source_seek_compute_offset(s->at, s->size, data, len, &s->err);
        if (to < 0) return -1;
        s->at = zip_uint64_t(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return zip_int64_t(s->at);
      case ZIP_SOURCE_COMMIT_WRITE:
        return 0;  // flushed by the caller, once the archive is read back
      case ZIP_SOURCE_OPEN:
        s->readAt = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        auto n = base::ReadFullyAt(s->fd, data, size_t(len), int64_t(s->readAt));
        if (!n) return failed(ZIP_ER_READ, base::As<base::Errno>(n.error())->value);
        s->readAt += *n;
        return zip_int64_t(*n);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(s->readAt, s->size, data, len, &s->err);
        if (to < 0) return -1;
        s->readAt = zip_uint64_t(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return zip_int64_t(s->readAt);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:
        return failed(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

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

// Reads the zip written into zipFd back: its one entry's name, size and CRC must be the log's.
base::Result<void> checkZip(int zipFd, const std::string& zipPath, const std::string& name,
                            uint64_t size, uLong crc) {
  int code = 0;
  // zip_fdopen takes the descriptor over (and reads from its position).
  int own = ::fcntl(zipFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail(base::SysError("reopening " + zipPath, errno));
  ::lseek(own, 0, SEEK_SET);
  zip_t* za = zip_fdopen(own, ZIP_CHECKCONS, &code);
  if (!za) ::close(own);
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

// The zip of the log open at logFd (of status st, its entry named entry), written into zipFd
// (a file at zipPath, empty or not), flushed and read back.
base::Result<void> writeZipTo(const base::Context& ctx, int logFd, const struct stat& st,
                              const std::string& logPath, const std::string& entry, int zipFd,
                              const std::string& zipPath, base::WallTime mtime,
                              const zipOptions& opt) {
  logReader r;
  r.ctx = &ctx;
  r.fd = logFd;
  r.size = st.st_size;
  r.mtime = toTimespec(mtime).tv_sec;
  r.opt = opt;
  zip_error_init(&r.err);
  zipSink sink;
  sink.fd = zipFd;
  zip_error_init(&sink.err);
  struct errFini {
    zip_error_t* a;
    zip_error_t* b;
    ~errFini() {
      zip_error_fini(a);
      zip_error_fini(b);
    }
  } fini{&r.err, &sink.err};

  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* out = zip_source_function_create(&zipSink::call, &sink, &e);
  zip_t* za = out ? zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &e) : nullptr;
  if (!za) {
    base::Error err = zipError("creating", zipPath, &e);
    zip_error_fini(&e);
    if (out) zip_source_free(out);
    return base::Fail(err);
  }
  zip_error_fini(&e);
  zip_source_t* src = zip_source_function(za, &logReader::call, &r);
  if (!src) {
    base::Error err = zipError("creating the entry of", zipPath, zip_get_error(za));
    zip_discard(za);
    return base::Fail(err);
  }
  zip_int64_t idx = zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_GUESS);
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
  if (zip_close(za) != 0) {
    base::Error err = !r.why.empty() ? base::Error(fmt::format("zipping {}: {}", logPath, r.why))
                                     : zipError("writing", zipPath, zip_get_error(za));
    zip_discard(za);
    return base::Fail(err);
  }
  if (r.total != uint64_t(st.st_size))
    return base::Failf("zipping {}: the log changed while it was read", logPath);
  if (::fsync(zipFd) != 0) return base::Fail(base::SysError("fsync " + zipPath, errno));
  return checkZip(zipFd, zipPath, entry, r.total, r.crc);
}

}  // namespace ostrel::desktop::detail
