#include "internal/desktop/logs/growing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::desktop::detail {

namespace {

// How many bytes from offset on (at most `most`) lie in a hole of a sparse file: none where the
// file system doesn't tell holes from data, or where it can't be asked.
int64_t holeAhead(int fd, int64_t offset, int64_t most) {
  // The size is taken before the file system is asked: bytes the game appends meanwhile lie at
  // or past it, so they are never taken for part of a hole that ran to the end.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  const off_t data = ::lseek(fd, off_t(offset), SEEK_DATA);
  int64_t hole = 0;
  if (data >= 0)
    hole = int64_t(data) - offset;
  else if (errno == ENXIO)  // no data from offset on: a hole up to the end (or offset past it)
    hole = int64_t(st.st_size) - offset;
  return std::clamp<int64_t>(hole, 0, most);
}

}  // namespace

logFile::logFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    notRegular_ = st.st_mode != 0 && !S_ISREG(st.st_mode);
    return;
  }
  // Reads of a regular file go on as without the flag.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  fd_ = std::move(fd);
  size_ = int64_t(st.st_size);
  dev_ = uint64_t(st.st_dev);
  ino_ = uint64_t(st.st_ino);
}

logFile::logFile(const base::Folder& dir, const std::string& name) {
  auto fd = dir.OpenFile(name);
  if (!fd) {
    notRegular_ = base::Is(fd.error(), base::ErrNotRegular);
    return;
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return;
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  fd_ = std::move(*fd);
  size_ = int64_t(st.st_size);
  dev_ = uint64_t(st.st_dev);
  ino_ = uint64_t(st.st_ino);
}

std::string logFile::head(size_t n) const {
  std::string out(n, '\0');
  auto got = base::ReadFullyAt(fd_.get(), out.data(), n, 0);
  out.resize(got ? *got : 0);
  return out;
}

bool inodeSeen::replaced(const logFile& f) {
  bool other = known && (f.dev() != dev || f.ino() != ino);
  known = true;
  dev = f.dev();
  ino = f.ino();
  return other;
}

void lineReader::reserve(size_t n, size_t keep) {
  std::unique_ptr<char[]> b(new char[n]);  // never zero-filled: every byte used is read first
  if (keep > 0) std::memcpy(b.get(), buf_.get(), keep);
  buf_ = std::move(b);
  cap_ = n;
}

readResult lineReader::read(int fd, filePlace& at, const readLimits& lim, const lineSink& sink,
                            const base::Context* ctx) {
  readResult r;
  const size_t step = std::max<size_t>(lim.step, 1);
  if (cap_ < step) reserve(step, 0);
  // buf_ holds `have` bytes from at.offset on: the unfinished line of the last step.
  size_t have = 0;
  int64_t left = lim.most;
  while (left > 0) {
    if (ctx && ctx->Done()) {
      r.stopped = true;
      break;
    }
    if (at.skipping && have == 0) {
      // A hole of a sparse file reads as NUL bytes, so it holds no line feed: inside an overlong
      // line it is passed over without reading it.
      if (const int64_t hole = holeAhead(fd, at.offset, left); hole > 0) {
        at.offset += hole;
        r.consumed += hole;
        r.holes += hole;
        left -= hole;
        continue;
      }
    }
    if (have == cap_) {
      // A line longer than the buffer but not overlong: room for more of it.
      size_t grown = std::min({cap_ * 2, lim.line, have + size_t(left)});
      reserve(grown, have);
    }
    const size_t want = size_t(std::min<int64_t>(left, int64_t(cap_ - have)));
    auto got = base::ReadFullyAt(fd, buf_.get() + have, want, at.offset + int64_t(have));
    if (!got) {
      r.failed = true;
      break;
    }
    const size_t n = *got;
    r.read += int64_t(n);
    left -= int64_t(n);
    char* b = buf_.get();
    size_t scan = have;  // where the new bytes begin
    have += n;
    size_t from = 0;  // the first byte not consumed
    auto consume = [&](size_t upTo) {
      at.offset += int64_t(upTo - from);
      r.consumed += int64_t(upTo - from);
      from = upTo;
    };

    if (at.skipping) {
      const void* nl = std::memchr(b + scan, '\n', have - scan);
      if (!nl) {
        consume(have);
        have = 0;
        if (n < want) break;  // the end of the file
        continue;
      }
      consume(size_t(static_cast<const char*>(nl) - b) + 1);
      at.skipping = false;
      scan = from;
    }
    // The bytes before scan hold no line feed (an unfinished line), so the last one is new.
    if (const void* nl = have > scan ? memrchr(b + scan, '\n', have - scan) : nullptr) {
      size_t end = size_t(static_cast<const char*>(nl) - b);
      bool go = sink(std::string_view(b + from, end - from), at.offset);
      r.lines = true;
      consume(end + 1);
      if (!go) {
        r.stopped = true;
        break;
      }
    }
    size_t rest = have - from;
    if (rest >= lim.line && !(lim.endEndsLine && left == 0)) {
      if (!lim.skipOverlong) {
        r.overlong = true;
        break;
      }
      r.overlongAt = at.offset;
      consume(have);
      at.skipping = true;
      rest = 0;
    }
    std::memmove(b, b + from, rest);
    have = rest;
    if (n < want) break;  // the end of the file
  }
  if (lim.endEndsLine && left == 0 && have > 0 && !r.stopped && !r.overlong && !r.failed) {
    sink(std::string_view(buf_.get(), have), at.offset);
    r.lines = true;
    at.offset += int64_t(have);
    r.consumed += int64_t(have);
  }
  if (cap_ > step) {
    // Grown for a long line: given back rather than held for lines that seldom come.
    buf_.reset();
    cap_ = 0;
  }
  return r;
}

}  // namespace ostrel::desktop::detail
