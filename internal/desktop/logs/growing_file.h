// Following a file that grows (the combat log, General.log, the minute index's logs): the open
// that never waits and reads only regular files, and the read of the complete lines that came
// since the last read, within limits each caller gives.
//
//   detail::logFile f(path);                       // a FIFO, a device or a folder is not kept
//   if (!f.ok()) return;
//   if (f.size() < place.offset) place.restart();  // cut short (each caller also has its own
//                                                  // test of a file replaced under the name)
//   detail::readLimits lim{.most = most, .line = most, .step = 4 << 20};
//   auto sink = [&](std::string_view lines, int64_t at) { ...; return true; };  // split at '\n'
//   detail::readResult r = reader.read(f.fd(), place, lim, sink);
//
// A read starts at place.offset and takes at most `most` bytes, `step` at a time, into one buffer
// that the reader keeps between reads; the unfinished last line of a step moves to the buffer's
// front and the buffer grows (up to `line`) only while a line does not fit. Each run of
// complete lines goes to the sink with the file offset of its first byte; the offset then moves
// past their last line feed, so an unfinished line waits for the next read. A line without a line
// feed within `line` bytes is overlong: skipped (its bytes up to its line feed dropped, over as
// many reads as it takes) or, when the limits say so, the end of the read.
// Cost: one pread per step; no byte is copied but the unfinished line of a step; the buffer is
// never zero-filled. While an overlong line is skipped, a hole of a sparse file (NUL bytes the
// file system holds no data for) is passed over unread, with an fstat and an lseek a step; it
// counts towards `most` all the same, so a read ends where its limits say.
// Memory: the buffer, `step` bytes (more only while a long line is read; a buffer grown past its
// step is given back at the end of that read).
// Threads: none of its own; a reader and its place belong to one caller at a time.
// Errors: a file that can't be opened or is not a regular file is not read (logFile says which);
// a read that fails ends the read (readResult::failed) with what came before it consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/folder.h"

namespace ostrel::desktop::detail {

// A log opened for reading: without waiting (O_NONBLOCK, so a FIFO in a log's place never holds
// up the open), and kept only when the descriptor is a regular file; a FIFO, a device such as
// /dev/zero or a folder is closed again at once. Closed with the object.
class logFile {
 public:
  explicit logFile(const std::string& path);
  // The log name in the folder held, opened there under the link rule (base::Folder::OpenFile):
  // only a regular file of the player's; one refused by the rule is not open, as a missing one.
  logFile(const base::Folder& dir, const std::string& name);
  // Open, and a regular file.
  bool ok() const { return bool(fd_); }
  // Opened, but not a regular file.
  bool notRegular() const { return notRegular_; }
  int fd() const { return fd_.get(); }
  int64_t size() const { return size_; }
  uint64_t dev() const { return dev_; }
  uint64_t ino() const { return ino_; }
  // The file's first n bytes (fewer when it is shorter); empty when they can't be read.
  std::string head(size_t n) const;

 private:
  base::UniqueFd fd_;
  bool notRegular_ = false;
  int64_t size_ = 0;
  uint64_t dev_ = 0, ino_ = 0;
};

// Which file a followed name was when it was read last, by device and inode: a log replaced under
// its name (rotated, or written anew) is another file even when it is longer.
struct inodeSeen {
  bool known = false;
  uint64_t dev = 0, ino = 0;
  // Whether f is another file than the one seen last (never for the first); f is remembered.
  bool replaced(const logFile& f);
};

// Where the reading of a followed file stands; the caller keeps it from one read to the next.
struct filePlace {
  int64_t offset = 0;     // bytes consumed: just past a line feed, except while skipping
  bool skipping = false;  // inside an overlong line: its bytes up to its line feed are dropped
  // Back to the file's start (a new file, or one cut short).
  void restart() {
    offset = 0;
    skipping = false;
  }
};

struct readLimits {
  int64_t most = 0;  // the most one read takes from the file
  size_t line = 0;   // a line with no line feed within this many bytes is overlong
  size_t step = 0;   // bytes asked of the file at a time (at least 1)
  // An overlong line is skipped; false: it ends the read, the offset left at its start.
  bool skipOverlong = true;
  // Once `most` bytes were read, the bytes after the last line feed count as a last line, however
  // long (a range of the file known to end at a line end).
  bool endEndsLine = false;
};

struct readResult {
  int64_t read = 0;         // bytes read from the file
  int64_t holes = 0;        // bytes of a sparse file's holes passed over unread while skipping
  int64_t consumed = 0;     // how far the offset moved on
  bool lines = false;       // the sink was given complete lines
  int64_t overlongAt = -1;  // where the overlong line began that this read started to skip
  bool overlong = false;    // an overlong line ended the read (skipOverlong false)
  bool stopped = false;     // the context ended, or the sink asked to stop
  bool failed = false;      // a read failed
};

// Given a run of complete lines (split at '\n'; no line feed after the last) and the file offset
// of its first byte; false stops the read (the offset still moves past the lines given).
using lineSink = std::function<bool(std::string_view lines, int64_t at)>;

class lineReader {
 public:
  // Reads fd from at.offset on, as described at the top. ctx (may be null) is looked at before
  // every step; once it has ended, the read stops.
  readResult read(int fd, filePlace& at, const readLimits& lim, const lineSink& sink,
                  const base::Context* ctx = nullptr);

 private:
  // A buffer of n bytes holding the first `keep` bytes of the one before.
  void reserve(size_t n, size_t keep);
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

}  // namespace ostrel::desktop::detail
