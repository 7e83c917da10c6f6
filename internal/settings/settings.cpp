/*
 * Reads and writes settings.json and answers the log and duel pipeline's switch queries from it.
 * Load starts from the defaults and lays the file's members over them through decode and
 * decodeField; Encode and Save go the other way. LiveSwitches calls Load anew for each query and
 * keeps between queries only the text of the last error, under its mutex, so that it logs changes
 * and not repeats. The key names are spelled out in both decodeField and Encode, so a new setting
 * needs an entry in each to survive a save and a load.
 */
#include "internal/settings/settings.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace ostrel::settings {

namespace {

using Json = nlohmann::ordered_json;

// A settings file is a few hundred bytes; anything past this is not one.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// Member names compare ignoring the case of ASCII letters ("autoUpdate" matches "AUTOUPDATE"),
// which files written by hand or by earlier builds may rely on.
bool sameName(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

// Decodes one member into its field; a null leaves the field as it is.
base::Result<void> decodeField(Settings& s, std::string_view name, const Json& v) {
  struct BoolField {
    const char* key;
    bool Settings::* field;
  };
  // Member pointers let one loop below decode each of these keys.
  static constexpr BoolField bools[] = {
      {"startWithWindows", &Settings::StartWithWindows},
      {"keepAddonData", &Settings::KeepAddonData},
      {"tidyCombatLogs", &Settings::TidyCombatLogs},
      {"autoUpdate", &Settings::AutoUpdate},
      {"shareCombatStats", &Settings::ShareCombatStats},
      {"tournamentRules", &Settings::TournamentRules},
  };
  struct TextField {
    const char* key;
    std::string Settings::* field;
  };
  static constexpr TextField texts[] = {
      {"gameDir", &Settings::GameDir},
      {"server", &Settings::Server},
  };
  for (const BoolField& f : bools) {
    if (!sameName(name, f.key)) continue;
    // Null is tested before the type, since it is no boolean and would otherwise be refused.
    if (v.is_null()) return {};
    // The message uses the table's spelling: "AUTOUPDATE": "yes" gives "autoUpdate holds a string,
    // want true or false".
    if (!v.is_boolean()) return base::Failf("{} holds {}, want true or false", f.key, typeName(v));
    s.*f.field = v.get<bool>();
    return {};
  }
  for (const TextField& f : texts) {
    if (!sameName(name, f.key)) continue;
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Failf("{} holds {}, want a string", f.key, typeName(v));
    s.*f.field = v.get<std::string>();
    return {};
  }
  if (sameName(name, "combatLogDays")) {
    if (v.is_null()) return {};
    // The parser stores a whole number without a minus sign as unsigned, and is_number_integer is
    // true of both kinds, so only numbers written with a minus get in here: -5 is stored as it is,
    // and Load then turns it into 30.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      s.CombatLogDays = v.get<int64_t>();
      return {};
    }
    // The range is compared before the cast: 7 passes, while 9223372036854775808, one above
    // int64_t's maximum, would become negative and then pass for a valid 30 in Load.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      s.CombatLogDays = int64_t(v.get<uint64_t>());
      return {};
    }
    // Numbers left over are too large or were parsed as floating point, which includes 7.0 as well
    // as 7.5.
    if (v.is_number())
      return base::Failf("combatLogDays holds {}, want a whole number within 64 bits", v.dump());
    return base::Failf("combatLogDays holds {}, want a number", typeName(v));
  }
  return {};  // a key Settings doesn't have
}

// Decodes the text over s: members in document order (a later duplicate wins); a member that
// fails to decode stops none of the others: the first such error is kept while the rest is still
// decoded.
base::Result<void> decode(std::string_view text, Settings& s) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drops the library's "[json.exception...] " tag from the front, the 2 being the length of "]
    // ", so the user reads only the description.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what = what.substr(close + 2);
    if (text.empty()) what = "the file is empty";
    return base::Failf("not valid JSON: {}", what);
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Failf("holds {}, want a JSON object", typeName(doc));
  std::optional<base::Error> first;
  // Spellings that differ in case, such as autoUpdate and AUTOUPDATE, are separate members to the
  // parser; both get decoded, and the second overwrites the first.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (auto r = decodeField(s, it.key(), it.value()); !r && !first) first = r.error();
  }
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace

Settings Defaults() { return Settings{}; }

std::string FilePath(const std::string& dataDir) { return base::JoinPath(dataDir, kFileName); }

base::Result<Settings> Load(const std::string& dataDir) {
  Settings s = Defaults();
  const std::string path = FilePath(dataDir);
  auto text = base::ReadFile(path, kMaxFileBytes);
  if (!text) {
    // Only a missing file passes for a first run; any other read failure is reported, so the
    // defaults can't quietly stand in for settings that exist.
    if (base::Is(text.error(), base::ErrNotExist)) return s;
    return base::Fail(base::Wrap(text.error(), "reading settings"));
  }
  auto decoded = decode(*text, s);
  // Only loading corrects the value: Save writes a 0 as given, and it comes back as 30.
  if (s.CombatLogDays < 1) s.CombatLogDays = 30;
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "settings file {}", path));
  return s;
}

std::string Encode(const Settings& s) {
  base::JsonWriter w(true);
  w.BeginObject();
  w.Key("startWithWindows").Bool(s.StartWithWindows);
  w.Key("keepAddonData").Bool(s.KeepAddonData);
  // Leaving out an empty text loses nothing, since the field's default on loading is empty too.
  if (!s.GameDir.empty()) w.Key("gameDir").String(s.GameDir);
  if (!s.Server.empty()) w.Key("server").String(s.Server);
  w.Key("tidyCombatLogs").Bool(s.TidyCombatLogs);
  w.Key("combatLogDays").Int(s.CombatLogDays);
  w.Key("autoUpdate").Bool(s.AutoUpdate);
  w.Key("shareCombatStats").Bool(s.ShareCombatStats);
  w.Key("tournamentRules").Bool(s.TournamentRules);
  w.EndObject();
  return w.Take();
}

base::Result<void> Save(const std::string& dataDir, const Settings& s) {
  const std::string bytes = Encode(s);
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(dataDir, 0700));
  if (auto r = base::WriteFileAtomic(FilePath(dataDir), bytes, {.mode = 0600, .sync = true}); !r)
    return base::Fail(base::Wrap(r.error(), "saving settings"));
  return {};
}

LiveSwitches::LiveSwitches(std::string dataDir, std::shared_ptr<const base::Logger> log)
    : dataDir_(std::move(dataDir)), log_(std::move(log)) {}

// The file is read before the lock is taken and the log is written after it is released, so mu_
// covers only the comparison and update of lastErr_. An empty lastErr_ means the last load
// succeeded, which is also how a new object starts; a first good load therefore logs nothing.
std::unique_ptr<Settings> LiveSwitches::load() const {
  auto s = Load(dataDir_);
  std::string errText = s ? std::string() : s.error().Text();
  {
    base::MutexLock lock(mu_);
    if (errText == lastErr_) {
      if (!s) return nullptr;
      return std::make_unique<Settings>(*s);
    }
    // Reached only when the outcome changed: from good to an error, from one error text to
    // another, or from an error back to good.
    lastErr_ = errText;
  }
  if (log_) {
    if (!s)
      log_->Warn("settings unreadable; combat-log switches count as off", {{"err", s.error()}});
    else
      log_->Info("settings readable again", {{"file", FilePath(dataDir_)}});
  }
  if (!s) return nullptr;
  return std::make_unique<Settings>(*s);
}

std::pair<bool, int64_t> LiveSwitches::CombatLogTidy() const {
  auto s = load();
  if (!s) return {false, Defaults().CombatLogDays};
  return {s->TidyCombatLogs, s->CombatLogDays};
}

bool LiveSwitches::ShareCombatStats() const {
  auto s = load();
  // An unusable file answers false even though this switch is on by default; a missing file
  // answers true.
  return s && s->ShareCombatStats;
}

bool LiveSwitches::TournamentRules() const {
  auto s = load();
  return s && s->TournamentRules;
}

}  // namespace ostrel::settings
