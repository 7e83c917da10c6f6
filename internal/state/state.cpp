#include "internal/state/state.h"

#include <utility>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/flock/flock.h"
#include "internal/state/codec.h"

namespace ostrel::state {

const base::Error ErrStateCorrupt = base::Error::Sentinel("state file is corrupt");

namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void State::MarkDone(std::string_view key, std::string_view mark) {
  auto it = Sent.find(key);
  if (it != Sent.end())
    it->second = mark;
  else
    Sent.emplace_hint(it, std::string(key), std::string(mark));
}

void State::merge(const State& disk) {
  // Both maps are ordered the same way, so one walk with insertion hints adds the disk's keys in
  // linear time.
  auto hint = Sent.begin();
  for (const auto& [key, mark] : disk.Sent) {
    while (hint != Sent.end() && hint->first < key) ++hint;
    if (hint != Sent.end() && hint->first == key) continue;
    hint = std::next(Sent.emplace_hint(hint, key, mark));
  }
  KeyRegistered = KeyRegistered || disk.KeyRegistered;
  if (!disk.InstallID.empty()) InstallID = disk.InstallID;
  if (checkpointSize(disk.TrustedCheckpoint) > checkpointSize(TrustedCheckpoint))
    TrustedCheckpoint = disk.TrustedCheckpoint;
  if (disk.LastUpload && (!LastUpload || *disk.LastUpload > *LastUpload))
    LastUpload = disk.LastUpload;
  if (disk.AddonSeedAt > AddonSeedAt) AddonSeedAt = disk.AddonSeedAt;
  for (const auto& [guid, roster] : disk.GuildRosters) {
    auto it = GuildRosters.find(guid);
    if (it == GuildRosters.end())
      GuildRosters.emplace(guid, roster);
    else if (it->second.SentAt < roster.SentAt)
      it->second = roster;
  }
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
  OSTREL_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  State s(path);
  if (auto err = decodeState(text, s)) {
    return base::Fail(base::WrapText(
        ErrStateCorrupt, fmt::format("{}: {}: {}", ErrStateCorrupt.Text(), path, *err)));
  }
  return s;
}

base::Result<std::string> encode(const State& s) {
  base::JsonWriter w(true);
  w.BeginObject();
  if (!s.InstallID.empty()) w.Key("installId").String(s.InstallID);
  w.Key("keyRegistered").Bool(s.KeyRegistered);
  if (!s.TrustedCheckpoint.empty()) w.Key("trustedCheckpoint").String(s.TrustedCheckpoint);
  w.Key("lastUpload").String(formatTime(s.LastUpload));
  w.Key("sent").BeginObject();
  for (const auto& [key, mark] : s.Sent) w.Key(key).String(mark);
  w.EndObject();
  if (s.AddonSeedAt != 0) w.Key("addonSeedAt").Int(s.AddonSeedAt);
  if (!s.GuildRosters.empty()) {
    w.Key("guildRosters").BeginObject();
    for (const auto& [guid, roster] : s.GuildRosters) {
      w.Key(guid).BeginObject().Key("report");
      if (roster.Report.empty()) {
        w.Null();
      } else if (auto err = copyJson(roster.Report, w)) {
        return base::Failf("guild roster of {}: report is not JSON: {}", guid, *err);
      }
      w.Key("sentAt").Int(roster.SentAt);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Loaded Load(const std::string& path) {
  auto held = flock::Lock(path + ".lock");
  if (!held) return {std::nullopt, held.error()};
  auto s = read(path);
  held->operator()();
  if (s) return {std::move(*s), std::nullopt};
  if (base::Is(s.error(), base::ErrNotExist)) return {State(path), std::nullopt};
  if (base::Is(s.error(), ErrStateCorrupt)) return {State(path), s.error()};
  return {std::nullopt, s.error()};
}

base::Result<void> State::Save() {
  if (path_.empty()) return base::Failf("saving state: no file path");
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(dirOf(path_), 0700));
  OSTREL_ASSIGN_OR_RETURN(flock::Unlock held, flock::Lock(path_ + ".lock"));
  auto disk = read(path_);
  if (disk) {
    merge(*disk);
  } else if (!base::Is(disk.error(), base::ErrNotExist) &&
             !base::Is(disk.error(), ErrStateCorrupt)) {
    // A file that exists but could not be read may hold another process's marks: keep it.
    return base::Fail(disk.error());
  }
  OSTREL_ASSIGN_OR_RETURN(std::string text, encode(*this));
  return base::WriteFileAtomic(path_, text, {.mode = 0600, .sync = true});
}

}  // namespace ostrel::state
