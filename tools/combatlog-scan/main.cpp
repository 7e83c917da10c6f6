// combatlog-scan: reads a combat log the way the program does and says what it finds.
//
//   combatlog-scan [--json] FILE
//
// The file is read in chunks; every line (without its line end) goes to one parser, the
// finished minutes of the tally are taken after every chunk and the rest at the end. Prints
// "lines=N deaths=D tally=T unreadable=U" (U: lines whose timestamp can't be read, and lines of
// 4 MiB or more, which are skipped whole and counted once), or with --json one JSON object per
// line: {"death":{...}} for every death and {"tally":{...}} for every tally row, in the order
// they come. A log with advanced blocks the parser can't read (of a width other than 16 to 19,
// or cut short inside them) is said once on the standard error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/rfc3339.h"
#include "internal/combatlog/combatlog.h"

namespace {

using ostrel::base::JsonWriter;
namespace cl = ostrel::combatlog;

constexpr size_t kChunk = 4 << 20;
constexpr size_t kPiece = 256 << 10;  // one read: a size that stays in the processor's cache

int usage() {
  std::fputs("usage: combatlog-scan [--json] FILE\n", stderr);
  return 2;
}

class Out {
 public:
  ~Out() { flush(); }
  void line(std::string_view s) {
    buf_ += s;
    buf_ += '\n';
    if (held_ == kNotHeld && buf_.size() >= (1 << 16)) flush();
  }
  // Keeps what follows in memory until release(), or forgets it on drop().
  void hold() { held_ = buf_.size(); }
  void release() {
    held_ = kNotHeld;
    if (buf_.size() >= (1 << 16)) flush();
  }
  void drop() {
    buf_.resize(held_);
    held_ = kNotHeld;
  }
  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size())
      failed_ = true;
    buf_.clear();
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kNotHeld = SIZE_MAX;
  std::string buf_;
  size_t held_ = kNotHeld;  // where the held text starts
  bool failed_ = false;
};

void writeDeath(Out& out, const cl::Death& d) {
  JsonWriter w;
  w.BeginObject().Key("death").BeginObject();
  w.Key("T").String(ostrel::base::FormatRFC3339Nano(d.T));
  w.Key("Victim").String(d.Victim);
  w.Key("VictimName").String(d.VictimName);
  w.Key("Killer").String(d.Killer);
  w.Key("KillerName").String(d.KillerName);
  w.Key("VictimFriendly").Bool(d.VictimFriendly);
  w.Key("KillerFriendly").Bool(d.KillerFriendly);
  w.Key("Me").String(d.Me);
  w.Key("Zone").String(d.Zone);
  w.Key("VictimClass").String(d.VictimClass);
  w.Key("KillerClass").String(d.KillerClass);
  w.Key("HasPos").Bool(d.HasPos);
  w.Key("X").Float(d.X);
  w.Key("Y").Float(d.Y);
  w.Key("Assists").BeginArray();
  for (const cl::Assist& a : d.Assists)
    w.BeginObject().Key("GUID").String(a.GUID).Key("Name").String(a.Name).EndObject();
  w.EndArray();
  w.EndObject().EndObject();
  out.line(w.Text());
}

void writeTally(Out& out, const cl::TallyRow& r) {
  JsonWriter w;
  w.BeginObject().Key("tally").BeginObject();
  w.Key("Me").String(r.Me);
  w.Key("GUID").String(r.GUID);
  w.Key("Name").String(r.Name);
  w.Key("Friendly").Bool(r.Friendly);
  w.Key("Zone").String(r.Zone);
  w.Key("Minute").Int(r.Minute);
  w.Key("Damage").Int(r.Damage);
  w.Key("Healing").Int(r.Healing);
  w.EndObject().EndObject();
  out.line(w.Text());
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--json" || a == "-json") {
      json = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path == nullptr) return usage();
  ostrel::base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "combatlog-scan: %s: %s\n", path, std::strerror(errno));
    return 1;
  }

  Out out;
  cl::Parser parser;
  int64_t lines = 0, deaths = 0, tally = 0, unreadable = 0;
  auto feed = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines++;
    const cl::Time before = parser.At();
    for (const cl::Death& d : parser.Feed(line)) {
      deaths++;
      if (json) writeDeath(out, d);
    }
    // The parser moves its time on every line whose stamp it reads; only a line that left it
    // unchanged needs reading here (it may carry the same stamp as the line before).
    if (parser.At() == before && !cl::LineTime(line)) unreadable++;
  };
  auto take = [&](std::vector<cl::TallyRow> rows) {
    tally += static_cast<int64_t>(rows.size());
    if (json) {
      for (const cl::TallyRow& r : rows) writeTally(out, r);
    }
  };

  std::unique_ptr<char[]> buf(new char[kChunk]);
  size_t kept = 0;        // bytes of an unfinished line at the start of buf
  bool skipping = false;  // inside a line longer than the buffer, already counted
  while (true) {
    if (kept == kChunk) {
      // A line longer than the buffer is no log line the game writes. Its pieces must not reach
      // the parser as lines of their own (text inside it would read as events): count it once
      // as unreadable and drop everything up to its line end.
      lines++;
      unreadable++;
      skipping = true;
      kept = 0;
    }
    // The buffer is filled in pieces and each piece's lines are read while the piece is still
    // in the processor's cache; the tally is taken, as ever, once the buffer is full (or the
    // file at its end). What a chunk prints waits for the whole chunk, so that a failed read
    // leaves the output as it was before the chunk.
    const char* p = buf.get();
    const char* end = buf.get() + kept;
    const char* search = end;  // no line end stands before this in [p, end)
    out.hold();
    while (end < buf.get() + kChunk) {
      const size_t want = std::min(kPiece, static_cast<size_t>(buf.get() + kChunk - end));
      auto n = ostrel::base::ReadFully(fd.get(), const_cast<char*>(end), want);
      if (!n) {
        out.drop();
        std::fprintf(stderr, "combatlog-scan: %s: %s\n", path, n.error().Text().c_str());
        return 1;
      }
      end += *n;
      if (skipping) {
        const char* nl =
            static_cast<const char*>(std::memchr(search, '\n', static_cast<size_t>(end - search)));
        if (nl == nullptr) {
          search = end;
        } else {
          skipping = false;
          p = search = nl + 1;
        }
      }
      if (!skipping) {
        while (true) {
          const char* nl = static_cast<const char*>(
              std::memchr(search, '\n', static_cast<size_t>(end - search)));
          if (nl == nullptr) break;
          feed(std::string_view(p, static_cast<size_t>(nl - p)));
          p = search = nl + 1;
        }
        search = end;
      }
      if (*n < want) break;  // the end of the file
    }
    out.release();
    if (end == buf.get() + kept) break;  // nothing more was read
    if (skipping) {
      kept = 0;  // no line end in the whole buffer: still inside the long line
      continue;
    }
    kept = static_cast<size_t>(end - p);
    std::memmove(buf.get(), p, kept);
    take(parser.TakeTally());
  }
  fd.reset();
  if (kept > 0) feed(std::string_view(buf.get(), kept));
  take(parser.FlushTally());

  if (auto width = parser.OddBlockWidth()) {
    std::fprintf(stderr,
                 "combatlog-scan: %s: advanced blocks this app can't read (the first of %d "
                 "fields): their lines gave no tally, position, health or owner\n",
                 path, *width);
  }
  if (!json) {
    out.line("lines=" + std::to_string(lines) + " deaths=" + std::to_string(deaths) +
             " tally=" + std::to_string(tally) + " unreadable=" + std::to_string(unreadable));
  }
  out.flush();
  if (out.failed() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "combatlog-scan: writing: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
