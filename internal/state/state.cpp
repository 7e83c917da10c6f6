#include "internal/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/file.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/number.h"
#include "internal/flock/flock.h"
#include "internal/state/state_internal.h"

namespace ostrel::state {

const base::Error ErrStateCorrupt = base::Error::Sentinel("state file is corrupt");

namespace {

// Adds the disk's marks that memory lacks. Both maps are ordered the same way, so one walk with
// insertion hints does it in linear time.
void mergeSent(SentMap& mem, const SentMap& disk) {
  auto hint = mem.begin();
  for (const auto& [key, mark] : disk) {
    while (hint != mem.end() && hint->first < key) ++hint;
    if (hint != mem.end() && hint->first == key) continue;
    hint = std::next(mem.emplace_hint(hint, key, mark));
  }
}

void mergeSent(SentMap& mem, const detail::SentEntries& disk) {
  if (!disk.Sorted()) {
    // Not written by this program: take the map as a reader would (the last duplicate wins).
    SentMap map;
    for (const auto& e : disk.Entries())
      map.insert_or_assign(std::string(disk.key(e)), std::string(disk.mark(e)));
    mergeSent(mem, map);
    return;
  }
  auto hint = mem.begin();
  for (const auto& e : disk.Entries()) {
    std::string_view key = disk.key(e);
    while (hint != mem.end() && std::string_view(hint->first) < key) ++hint;
    if (hint != mem.end() && hint->first == key) continue;
    hint = std::next(mem.emplace_hint(hint, std::string(key), std::string(disk.mark(e))));
  }
}

// The mark's own cursor: that of every character Apart doesn't name.
TallySpot ownCursor(const TallyMark& m) { return {m.Offset, m.Flushed, m.Row}; }

// Whether cursor a is further in the log than b.
bool furtherPlace(const TallySpot& a, const TallySpot& b) {
  return !TallyCursorCovers(b, a.Offset, a.Flushed, a.Row);
}

// Whether mark a holds more than b of the same log: the further place; a mark of other first
// bytes counts by its time, one set back by when it was.
bool furtherTally(const TallyMark& a, const TallyMark& b) {
  if (a.Head != b.Head) return a.At > b.At;
  if (a.Cut != b.Cut) return a.Cut > b.Cut;
  return furtherPlace(ownCursor(a), ownCursor(b));
}

// The cursors of two marks of one log merged: each character's further one, a character one of
// them doesn't name being at that mark's own cursor there.
std::map<std::string, TallySpot, std::less<>> mergeApart(const TallyMark& a, const TallyMark& b) {
  std::map<std::string, TallySpot, std::less<>> out;
  for (const TallyMark* m : {&a, &b})
    for (const auto& [guid, spot] : m->Apart) {
      if (out.contains(guid)) continue;
      TallySpot x = TallyCursor(a, guid), y = TallyCursor(b, guid);
      out.emplace(guid, furtherPlace(y, x) ? std::move(y) : std::move(x));
    }
  return out;
}

// Lets go the marks whose logs were last written before the watermark: those logs are finished.
void letGoBehindWatermark(State& s) {
  if (!s.TallyWatermark) return;
  std::erase_if(s.CombatTally, [w = *s.TallyWatermark](const auto& e) {
    return e.second.Written > 0 && e.second.Written < w;
  });
}

// Every field but Sent.
void mergeOthers(State& mem, const State& disk) {
  mem.KeyRegistered = mem.KeyRegistered || disk.KeyRegistered;
  if (!disk.InstallID.empty()) mem.InstallID = disk.InstallID;
  if (detail::checkpointSize(disk.TrustedCheckpoint) >
      detail::checkpointSize(mem.TrustedCheckpoint))
    mem.TrustedCheckpoint = disk.TrustedCheckpoint;
  if (disk.LastUpload && (!mem.LastUpload || *disk.LastUpload > *mem.LastUpload))
    mem.LastUpload = disk.LastUpload;
  if (disk.AddonSeedAt > mem.AddonSeedAt) mem.AddonSeedAt = disk.AddonSeedAt;
  for (const auto& [guid, roster] : disk.GuildRosters) {
    auto it = mem.GuildRosters.find(guid);
    if (it == mem.GuildRosters.end())
      mem.GuildRosters.emplace(guid, roster);
    else if (it->second.SentAt < roster.SentAt)
      it->second = roster;
  }
  for (const auto& [log, mark] : disk.CombatTally) {
    auto it = mem.CombatTally.find(log);
    if (it == mem.CombatTally.end()) {
      mem.CombatTally.emplace(log, mark);
      continue;
    }
    TallyMark& m = it->second;
    // Marks of one log take the further of each process's cursors, character by character, and
    // of what either read, and every flush point either knows. A mark of other first bytes wins
    // whole, and so does one made anew later (its log was found shorter: the other's places lie
    // past what the log holds now).
    if (m.Head != mark.Head || m.Cut != mark.Cut) {
      if (furtherTally(mark, m)) m = mark;
      continue;
    }
    const int64_t read = std::max(m.Read, mark.Read);
    auto apart = mergeApart(m, mark);
    std::vector<int64_t> flushes;
    std::set_union(m.Flushes.begin(), m.Flushes.end(), mark.Flushes.begin(), mark.Flushes.end(),
                   std::back_inserter(flushes));
    const int64_t written = std::max(m.Written, mark.Written);
    if (furtherTally(mark, m)) m = mark;
    m.Read = read;
    m.Written = written;
    m.Apart = std::move(apart);
    m.Flushes = std::move(flushes);
  }
  // Each copy's watermark passed only logs it found finished: the later one holds for both.
  if (disk.TallyWatermark && (!mem.TallyWatermark || *disk.TallyWatermark > *mem.TallyWatermark))
    mem.TallyWatermark = disk.TallyWatermark;
  letGoBehindWatermark(mem);
  // A mark the file's read dropped is lost only where memory holds no mark of its log; where it
  // does, memory's mark stands and is written back.
  for (const DroppedMark& d : disk.DroppedTally.marks) {
    if (mem.CombatTally.contains(d.Log)) continue;
    auto& noted = mem.DroppedTally.marks;
    if (std::none_of(noted.begin(), noted.end(),
                     [&](const DroppedMark& n) { return n.Log == d.Log; }))
      noted.push_back(d);
  }
}

base::Error corrupt(const std::string& path, const std::string& why) {
  return base::WrapText(ErrStateCorrupt,
                        fmt::format("{}: {}: {}", ErrStateCorrupt.Text(), path, why));
}

}  // namespace

std::string TallyRowKey(std::string_view me, std::string_view zone, int64_t minute,
                        std::string_view guid) {
  return fmt::format("{}\x1f{}\x1f{:020}\x1f{}", me, zone, minute, guid);
}

TallySpot TallyCursor(const TallyMark& m, std::string_view me) {
  auto it = m.Apart.find(me);
  return it != m.Apart.end() ? it->second : ownCursor(m);
}

bool TallyCursorCovers(const TallySpot& c, int64_t offset, bool flushed, std::string_view row) {
  if (std::pair(offset, flushed) != std::pair(c.Offset, c.Flushed))
    return std::pair(offset, flushed) < std::pair(c.Offset, c.Flushed);
  if (c.Row.empty()) return true;
  return !row.empty() && row <= c.Row;
}

void State::MarkDone(std::string_view key, std::string_view mark) {
  auto it = Sent.find(key);
  if (it != Sent.end())
    it->second = mark;
  else
    Sent.emplace_hint(it, std::string(key), std::string(mark));
}

void State::MarkTally(std::string_view log, TallyMark mark) {
  auto it = CombatTally.find(log);
  if (it != CombatTally.end())
    it->second = std::move(mark);
  else
    CombatTally.emplace(std::string(log), std::move(mark));
}

namespace detail {

void merge(State& mem, const State& disk) {
  mergeSent(mem.Sent, disk.Sent);
  mergeOthers(mem, disk);
}

int64_t checkpointSize(std::string_view checkpoint) {
  size_t first = checkpoint.find('\n');
  if (first == std::string_view::npos) return -1;
  size_t second = checkpoint.find('\n', first + 1);
  if (second == std::string_view::npos) return -1;
  std::string_view line = checkpoint.substr(first + 1, second - first - 1);
  // A leading plus is allowed, as for any signed decimal.
  if (line.size() > 1 && line[0] == '+' && line[1] != '-' && line[1] != '+') line.remove_prefix(1);
  return base::ParseInt64(line).value_or(-1);
}

base::Result<State> read(const std::string& path) {
  // Never through a link: a state file linked to another account's would mix their marks.
  OSTREL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, kMaxFileBytes));
  State s(path);
  if (auto decoded = decodeState(text, s); !decoded)
    return base::Fail(corrupt(path, decoded.error().Text()));
  return s;
}

namespace {

// Eight bytes as one word, in memory order (the first byte the lowest).
static_assert(std::endian::native == std::endian::little);
uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
void store8(char* q, uint64_t x) { std::memcpy(q, &x, 8); }

constexpr uint64_t kOnes = 0x0101010101010101;

// Sixteen bytes of a text, in memory order.
#ifdef __SSE2__
using Chunk = __m128i;
Chunk load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store16(char* q, Chunk v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v); }
Chunk chunkOf(uint64_t lo, uint64_t hi) {
  return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}
#else
struct Chunk {
  uint64_t lo, hi;
};
Chunk load16(const char* p) { return {load8(p), load8(p + 8)}; }
void store16(char* q, Chunk v) {
  store8(q, v.lo);
  store8(q + 8, v.hi);
}
Chunk chunkOf(uint64_t lo, uint64_t hi) { return {lo, hi}; }
#endif

// Nonzero when one of the sixteen bytes does not stand in the writer's text as it is: a byte
// below 0x20 or with its high bit set, the quote, the backslash, or one of the three characters
// the writer escapes for HTML. The quote and "&" differ in one bit, "<" and ">" in another, so
// each pair is one test.
uint64_t needsEscape(Chunk v) {
#ifdef __SSE2__
  // A signed compare: below 0x20, or with the high bit set.
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'))),
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<uint64_t>(_mm_movemask_epi8(bad));
#else
  // The usual bit tricks on a 64-bit word: a byte that matches is never missed, and a word of
  // none gives zero. A byte of zeroByte(y) is set where y's is zero, or where one below it was
  // (the borrow runs upward only).
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto zeroByte = [](uint64_t y) { return (y - kOnes) & ~y; };
  auto word = [&](uint64_t x) {
    return (x | ((x - kOnes * 0x20) & ~x) | zeroByte((x ^ (kOnes * '"')) & (kOnes * 0xfb)) |
            zeroByte((x ^ (kOnes * '<')) & (kOnes * 0xfd)) | zeroByte(x ^ (kOnes * '\\'))) &
           kHighs;
  };
  return word(v.lo) | word(v.hi);
#endif
}

// Copies s to q and tells whether every byte of it stands in the writer's text as it is. The
// bytes go sixteen at a time (the last sixteen overlapping the ones before); a string of fewer
// than eight bytes is copied as one word, so up to eight bytes past its end are written over,
// which the text that follows overwrites.
[[gnu::always_inline]] inline bool copyPlain(std::string_view s, char* q) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) {
    const uint64_t w = base::TailWord(p, n);
    store8(q, w);
    // The bytes past the end are counted as plain letters.
    return needsEscape(chunkOf(w | ((~uint64_t{0} << (8 * n)) & (kOnes * 'a')), kOnes * 'a')) == 0;
  }
  if (n <= 16) {
    const uint64_t lo = load8(p), hi = load8(p + n - 8);
    store8(q, lo);
    store8(q + n - 8, hi);
    return needsEscape(chunkOf(lo, hi)) == 0;
  }
  uint64_t bad = 0;
  for (size_t i = 0; i + 16 < n; i += 16) {
    const Chunk v = load16(p + i);
    store16(q + i, v);
    bad |= needsEscape(v);
  }
  const Chunk v = load16(p + n - 16);
  store16(q + n - 16, v);
  return (bad | needsEscape(v)) == 0;
}

// The text is handed on in pieces of about this size, through one buffer (larger pieces take
// fewer writes; this one stays small beside the text of a large state).
constexpr size_t kPieceBytes = size_t{256} << 10;

}  // namespace

base::Result<std::string> encodeTail(const State& s) {
  std::string out;
  auto field = [&](std::string_view key) {
    out += ",\n  ";
    base::AppendJsonString(out, key);
    out += ": ";
  };
  if (s.AddonSeedAt != 0) {
    field(kStateKeys.addonSeedAt);
    out += std::to_string(s.AddonSeedAt);
  }
  if (!s.GuildRosters.empty()) {
    field(kStateKeys.guildRosters);
    base::JsonWriter w(true);
    w.BeginObject();
    for (const auto& [guid, roster] : s.GuildRosters) {
      w.Key(guid).BeginObject().Key(kRosterKeys.report);
      if (roster.Report.empty()) {
        w.Null();
      } else if (auto err = copyJson(roster.Report, w)) {
        return base::Failf("guild roster of {}: report {}", guid, *err);
      }
      w.Key(kRosterKeys.sentAt).Int(roster.SentAt);
      w.EndObject();
    }
    w.EndObject();
    // One level deeper than the writer put it; strings never hold a raw line feed.
    for (char c : w.Text()) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  if (!s.CombatTally.empty()) {
    field(kStateKeys.combatTally);
    base::JsonWriter w(true);
    w.BeginObject();
    for (const auto& [log, mark] : s.CombatTally) {
      w.Key(log).BeginObject();
      w.Key(kTallyKeys.head).String(mark.Head);
      w.Key(kTallyKeys.offset).Int(mark.Offset);
      w.Key(kTallyKeys.flushed).Bool(mark.Flushed);
      if (!mark.Row.empty()) w.Key(kTallyKeys.row).String(mark.Row);
      w.Key(kTallyKeys.at).Int(mark.At);
      if (mark.Read != 0) w.Key(kTallyKeys.read).Int(mark.Read);
      if (mark.Cut != 0) w.Key(kTallyKeys.cut).Int(mark.Cut);
      if (mark.Written != 0) w.Key(kTallyKeys.written).Int(mark.Written);
      if (!mark.Flushes.empty()) {
        w.Key(kTallyKeys.flushes).BeginArray();
        for (int64_t at : mark.Flushes) w.Int(at);
        w.EndArray();
      }
      if (!mark.Apart.empty()) {
        w.Key(kTallyKeys.apart).BeginObject();
        for (const auto& [guid, spot] : mark.Apart) {
          w.Key(guid).BeginObject();
          w.Key(kTallyKeys.offset).Int(spot.Offset);
          w.Key(kTallyKeys.flushed).Bool(spot.Flushed);
          if (!spot.Row.empty()) w.Key(kTallyKeys.row).String(spot.Row);
          w.EndObject();
        }
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
    for (char c : w.Text()) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  if (s.TallyWatermark) {
    field(kStateKeys.tallyWatermark);
    out += std::to_string(*s.TallyWatermark);
  }
  out += "\n}";
  return out;
}

namespace {

// encodeTo, calling onKey with each entry of "sent" and its key's hash (base::HashText), in the
// order written.
template <class OnKey>
base::Result<void> encodeWith(const State& s, std::string_view tail, const base::WritePiece& put,
                              OnKey&& onKey) {
  // The text is what base::JsonWriter(true) writes for this record. It is put together here and
  // handed on a piece at a time through one small buffer: the file grows with every item ever
  // sent, and the fresh memory of a text of several megabytes costs more than all the rest of a
  // save. Past a piece's end the buffer has room for the stores of a whole word that the copies
  // of the marks make.
  constexpr size_t kRoomPast = 16;
  const auto buf = std::make_unique_for_overwrite<char[]>(kPieceBytes + kRoomPast);
  char* const begin = buf.get();
  char* const end = begin + kPieceBytes;
  char* q = begin;
  auto flush = [&]() -> base::Result<void> {
    const std::string_view piece(begin, static_cast<size_t>(q - begin));
    q = begin;
    return piece.empty() ? base::Result<void>{} : put(piece);
  };
  auto append = [&](std::string_view text) -> base::Result<void> {
    if (text.size() > static_cast<size_t>(end - q)) {
      OSTREL_RETURN_IF_ERROR(flush());
      if (text.size() > kPieceBytes) return put(text);
    }
    std::memcpy(q, text.data(), text.size());
    q += text.size();
    return {};
  };

  std::string head;
  auto field = [&](std::string_view key) {
    head += head.size() > 1 ? ",\n  " : "\n  ";
    base::AppendJsonString(head, key);
    head += ": ";
  };
  head += '{';
  if (!s.InstallID.empty()) {
    field(kStateKeys.installId);
    base::AppendJsonString(head, s.InstallID);
  }
  field(kStateKeys.keyRegistered);
  head += s.KeyRegistered ? "true" : "false";
  if (!s.TrustedCheckpoint.empty()) {
    field(kStateKeys.trustedCheckpoint);
    base::AppendJsonString(head, s.TrustedCheckpoint);
  }
  field(kStateKeys.lastUpload);
  base::AppendJsonString(head, formatTime(s.LastUpload));
  field(kStateKeys.sent);
  if (s.Sent.empty()) {
    head += "{}";
    OSTREL_RETURN_IF_ERROR(append(head));
  } else {
    head += '{';
    OSTREL_RETURN_IF_ERROR(append(head));
    // Each entry is its separator, the key and the mark, each in quotes, a colon and a blank
    // between them. An entry whose key or mark holds a byte to escape goes through the writer's
    // own escaping; any other is copied a word at a time, straight into the buffer.
    std::string escaped;
    bool first = true;
    for (const auto& entry : s.Sent) {
      const auto& [key, mark] = entry;
      const std::string_view sep = first ? "\n    " : ",\n    ";
      const size_t size = sep.size() + key.size() + mark.size() + 6;
      if (size > static_cast<size_t>(end - q)) OSTREL_RETURN_IF_ERROR(flush());
      bool plain = false;
      if (size <= static_cast<size_t>(end - q)) {
        char* r = q;
        std::memcpy(r, first ? "\n    \"\0" : ",\n    \"", 8);
        r += sep.size() + 1;
        plain = copyPlain(key, r);
        r += key.size();
        std::memcpy(r, "\": \"", 4);
        r += 4;
        plain = copyPlain(mark, r) && plain;
        r += mark.size();
        *r++ = '"';
        if (plain) q = r;
      }
      onKey(entry, base::HashText(key));
      if (!plain) {
        escaped.assign(sep);
        base::AppendJsonString(escaped, key);
        escaped += ": ";
        base::AppendJsonString(escaped, mark);
        OSTREL_RETURN_IF_ERROR(append(escaped));
      }
      first = false;
    }
    OSTREL_RETURN_IF_ERROR(append("\n  }"));
  }
  OSTREL_RETURN_IF_ERROR(append(tail));
  return flush();
}

}  // namespace

base::Result<void> encodeTo(const State& s, std::string_view tail, const base::WritePiece& put) {
  return encodeWith(s, tail, put, [](const SentMap::value_type&, uint64_t) {});
}

base::Result<std::string> encode(const State& s) {
  OSTREL_ASSIGN_OR_RETURN(std::string tail, encodeTail(s));
  std::string text;
  OSTREL_RETURN_IF_ERROR(encodeTo(s, tail, [&](std::string_view piece) -> base::Result<void> {
    text += piece;
    return {};
  }));
  return text;
}

}  // namespace detail

Loaded Load(const std::string& path) {
  auto held = flock::Lock(path + ".lock");
  if (!held) return {std::nullopt, held.error()};
  auto s = detail::read(path);
  held->Release();
  if (s) return {std::move(*s), std::nullopt};
  if (base::Is(s.error(), base::ErrNotExist)) return {State(path), std::nullopt};
  if (base::Is(s.error(), ErrStateCorrupt)) return {State(path), s.error()};
  return {std::nullopt, s.error()};
}

namespace {

// Matched by the error of a write that found a key of the file gone from memory.
const base::Error errMarkRemoved = base::Error::Sentinel("a mark of the file is not in memory");

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

// Only the program's own processes take the lock, and each of their writes renames a new file
// into place: a new inode. Its number is not the one of our last write while we hold that file
// open, so the same device and inode mean the same file, which no process of ours has written
// since. The size and times are compared as well, for a program that writes the file in place
// without the lock (it can't be told from ours only if it keeps the size and both times within
// the file system's clock step). Whatever the file's state, a key that our last write held and
// memory lost makes the write read the file after all (writeFile).
bool State::unchangedSinceWrite() {
  if (!written_.known) return false;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_dev) != written_.dev ||
      static_cast<uint64_t>(st.st_ino) != written_.ino || st.st_size != written_.size ||
      nanos(st.st_mtim) != written_.mtimeNs || nanos(st.st_ctim) != written_.ctimeNs) {
    return false;
  }
  if (Sent.size() < written_.keys.size()) return false;
  // The merge takes the other fields from the file only where the file's are larger or set:
  // with the fields as written it has nothing to take.
  SentMap sent;
  sent.swap(Sent);
  const bool same = *this == *written_.others;
  sent.swap(Sent);
  return same;
}

void State::noteWritten(int64_t bytes) {
  written_.known = false;
  written_.file.reset();
  written_.others.reset();
  written_.keys.swap(written_.spare);
  // Still under the lock: no process of ours has replaced the file since it was renamed.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  auto file = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != bytes) return;
  // The copy takes neither the marks nor this bookkeeping (the key hashes are as large as a
  // tenth of the marks).
  SentMap sent;
  sent.swap(Sent);
  Written mine = std::move(written_);
  written_ = Written{};
  auto others = std::make_shared<State>(*this);
  written_ = std::move(mine);
  sent.swap(Sent);
  written_.known = true;
  written_.dev = static_cast<uint64_t>(st.st_dev);
  written_.ino = static_cast<uint64_t>(st.st_ino);
  written_.size = st.st_size;
  written_.mtimeNs = nanos(st.st_mtim);
  written_.ctimeNs = nanos(st.st_ctim);
  written_.file = std::move(file);
  written_.others = std::move(others);
}

base::Result<void> State::mergeFile() {
  auto text = base::ReadFileNoFollow(path_, detail::kMaxFileBytes);
  if (text) {
    State disk(path_);
    detail::SentEntries sent;
    if (detail::decodeState(*text, disk, &sent)) {
      mergeSent(Sent, sent);
      mergeOthers(*this, disk);
    }
    // A corrupt file is not merged: it is replaced by what memory holds.
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    // A file that exists but could not be read may hold another process's marks: keep it.
    return base::Fail(text.error());
  }
  return {};
}

base::Result<void> State::writeFile(bool checkKeys, int64_t& bytes) {
  // Only the fields after the marks can fail to encode: they are done before anything is written.
  OSTREL_ASSIGN_OR_RETURN(std::string tail, detail::encodeTail(*this));
  std::vector<uint64_t>& now = written_.spare;
  const std::vector<uint64_t>& before = written_.keys;
  now.clear();
  size_t found = 0;  // how many of before's keys were met, in order
  // The walk of the map waits for the memory of each entry in turn; where the entries lay at the
  // last save says where the next ones most likely are (the map's entries stay where they were
  // made), so their memory is asked for a few dozen entries ahead. Only ever a hint: a place is
  // never read, and one no longer in use does no harm.
  constexpr size_t kAhead = 32;
  std::vector<Written::Place>& places = written_.places;
  size_t at = 0;
  auto onKey = [&](const SentMap::value_type& entry, uint64_t h) {
    now.push_back(h);
    if (found < before.size() && before[found] == h) ++found;
    if (at + kAhead < places.size()) {
      __builtin_prefetch(places[at + kAhead].entry);
      __builtin_prefetch(places[at + kAhead].key);
    }
    const Written::Place here{&entry, entry.first.data()};
    if (at < places.size())
      places[at] = here;
    else
      places.push_back(here);
    ++at;
  };
  bytes = 0;
  return base::WriteFileAtomicFrom(
      path_,
      [&](const base::WritePiece& put) -> base::Result<void> {
        const base::WritePiece counted = [&](std::string_view piece) {
          bytes += static_cast<int64_t>(piece.size());
          return put(piece);
        };
        OSTREL_RETURN_IF_ERROR(detail::encodeWith(*this, tail, counted, onKey));
        places.resize(at);
        if (checkKeys && found != before.size()) return base::Fail(errMarkRemoved);
        return {};
      },
      {.mode = 0600, .sync = true});
}

base::Result<void> State::Save() {
  if (path_.empty()) return base::Failf("saving state: no file path");
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path_), 0700));
  OSTREL_ASSIGN_OR_RETURN(flock::Unlock held, flock::Lock(path_ + ".lock"));
  // A file that is still the one our last Save wrote holds nothing that memory lacks: the merge
  // would change nothing, so the file is not read again.
  const bool unchanged = unchangedSinceWrite();
  if (!unchanged) OSTREL_RETURN_IF_ERROR(mergeFile());
  letGoBehindWatermark(*this);
  int64_t bytes = 0;
  auto wrote = writeFile(unchanged, bytes);
  if (!wrote && unchanged && base::Is(wrote.error(), errMarkRemoved)) {
    // A mark of the file was removed from memory: the merge brings it back.
    OSTREL_RETURN_IF_ERROR(mergeFile());
    wrote = writeFile(false, bytes);
  }
  if (!wrote) {
    written_ = Written{};
    return wrote;
  }
  noteWritten(bytes);
  return {};
}

base::Result<void> State::Refresh() {
  if (path_.empty()) return base::Failf("refreshing state: no file path");
  OSTREL_ASSIGN_OR_RETURN(flock::Unlock held, flock::Lock(path_ + ".lock"));
  if (unchangedSinceWrite()) return {};
  return mergeFile();
}

}  // namespace ostrel::state
