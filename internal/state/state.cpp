#include "internal/state/state.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "internal/base/file.h"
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

// Whether mark a holds more than b of the same log: a further offset (a flush at the same one);
// a mark of other first bytes counts by its time.
bool furtherTally(const TallyMark& a, const TallyMark& b) {
  if (a.Head != b.Head) return a.At > b.At;
  if (a.Offset != b.Offset) return a.Offset > b.Offset;
  return a.Flushed && !b.Flushed;
}

// Keeps the kMaxTallyMarks newest marks by At (among equal times, the first name goes first).
void pruneTally(TallyMap& marks) {
  while (marks.size() > kMaxTallyMarks) {
    auto oldest = marks.begin();
    for (auto it = marks.begin(); it != marks.end(); ++it)
      if (it->second.At < oldest->second.At) oldest = it;
    marks.erase(oldest);
  }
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
    if (it == mem.CombatTally.end())
      mem.CombatTally.emplace(log, mark);
    else if (furtherTally(mark, it->second))
      it->second = mark;
  }
  pruneTally(mem.CombatTally);
}

base::Error corrupt(const std::string& path, const std::string& why) {
  return base::WrapText(ErrStateCorrupt,
                        fmt::format("{}: {}: {}", ErrStateCorrupt.Text(), path, why));
}

}  // namespace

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
  pruneTally(CombatTally);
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
  if (auto err = decodeState(text, s)) return base::Fail(corrupt(path, *err));
  return s;
}

base::Result<std::string> encode(const State& s) {
  // The text is what base::JsonWriter(true) writes for this record. It is put together here,
  // into one buffer sized up front, because the file grows with every item ever sent and
  // growing a buffer of several megabytes step by step costs more than all the rest of a save.
  size_t size = 256 + s.InstallID.size() + s.TrustedCheckpoint.size() * 2;
  for (const auto& [key, mark] : s.Sent) size += key.size() + mark.size() + 12;
  std::string out;
  out.reserve(size);
  auto field = [&](std::string_view key) {
    out += out.size() > 1 ? ",\n  " : "\n  ";
    base::AppendJsonString(out, key);
    out += ": ";
  };
  out += '{';
  if (!s.InstallID.empty()) {
    field("installId");
    base::AppendJsonString(out, s.InstallID);
  }
  field("keyRegistered");
  out += s.KeyRegistered ? "true" : "false";
  if (!s.TrustedCheckpoint.empty()) {
    field("trustedCheckpoint");
    base::AppendJsonString(out, s.TrustedCheckpoint);
  }
  field("lastUpload");
  base::AppendJsonString(out, formatTime(s.LastUpload));
  field("sent");
  if (s.Sent.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, mark] : s.Sent) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      base::AppendJsonString(out, key);
      out += ": ";
      base::AppendJsonString(out, mark);
    }
    out += "\n  }";
  }
  if (s.AddonSeedAt != 0) {
    field("addonSeedAt");
    out += std::to_string(s.AddonSeedAt);
  }
  if (!s.GuildRosters.empty()) {
    field("guildRosters");
    base::JsonWriter w(true);
    w.BeginObject();
    for (const auto& [guid, roster] : s.GuildRosters) {
      w.Key(guid).BeginObject().Key("report");
      if (roster.Report.empty()) {
        w.Null();
      } else if (auto err = copyJson(roster.Report, w)) {
        return base::Failf("guild roster of {}: report {}", guid, *err);
      }
      w.Key("sentAt").Int(roster.SentAt);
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
    field("combatTally");
    base::JsonWriter w(true);
    w.BeginObject();
    for (const auto& [log, mark] : s.CombatTally) {
      w.Key(log).BeginObject();
      w.Key("head").String(mark.Head);
      w.Key("offset").Int(mark.Offset);
      w.Key("flushed").Bool(mark.Flushed);
      w.Key("at").Int(mark.At);
      w.EndObject();
    }
    w.EndObject();
    for (char c : w.Text()) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += "\n}";
  return out;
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

struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
};

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

bool State::unchangedSinceWrite() {
  if (!written_.known) return false;
  auto now = stampOf(path_);
  if (!now || now->dev != written_.dev || now->ino != written_.ino || now->size != written_.size ||
      now->mtimeNs != written_.mtimeNs || now->ctimeNs != written_.ctimeNs) {
    return false;
  }
  if (Sent.size() < written_.marks) return false;
  // The merge takes the other fields from the file only where the file's are larger or set:
  // with the fields as written it has nothing to take.
  SentMap sent;
  sent.swap(Sent);
  const bool same = *this == *written_.others;
  sent.swap(Sent);
  return same;
}

void State::noteWritten() {
  written_ = Written{};
  auto now = stampOf(path_);
  if (!now) return;
  SentMap sent;
  sent.swap(Sent);
  auto others = std::make_shared<State>(*this);
  sent.swap(Sent);
  written_ = Written{.known = true,
                     .dev = now->dev,
                     .ino = now->ino,
                     .size = now->size,
                     .mtimeNs = now->mtimeNs,
                     .ctimeNs = now->ctimeNs,
                     .marks = Sent.size(),
                     .others = std::move(others)};
}

base::Result<void> State::Save() {
  if (path_.empty()) return base::Failf("saving state: no file path");
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path_), 0700));
  OSTREL_ASSIGN_OR_RETURN(flock::Unlock held, flock::Lock(path_ + ".lock"));
  // A file that is still the one our last Save wrote holds nothing that memory lacks: the merge
  // would change nothing, so the file is not read again.
  if (!unchangedSinceWrite()) {
    auto text = base::ReadFileNoFollow(path_, detail::kMaxFileBytes);
    if (text) {
      State disk(path_);
      detail::SentEntries sent;
      if (!detail::decodeState(*text, disk, &sent)) {
        mergeSent(Sent, sent);
        mergeOthers(*this, disk);
      }
      // A corrupt file is not merged: it is replaced by what memory holds.
    } else if (!base::Is(text.error(), base::ErrNotExist)) {
      // A file that exists but could not be read may hold another process's marks: keep it.
      return base::Fail(text.error());
    }
  }
  OSTREL_ASSIGN_OR_RETURN(std::string encoded, detail::encode(*this));
  auto wrote = base::WriteFileAtomic(path_, encoded, {.mode = 0600, .sync = true});
  if (!wrote) {
    written_ = Written{};
    return wrote;
  }
  noteWritten();
  return {};
}

}  // namespace ostrel::state
