// coach-duel: rebuilds one duel from a combat log and prints what the duel coach makes of it.
//
//   coach-duel LOG --me GUID [--since UNIX] [--json]
//              [--them GUID] [--my-class C] [--their-class C] [--my-race R] [--their-race R]
//              [--my-level N] [--their-level N] [--result won|lost] [--tournament]
//
// The duel is the first exchange of blows between GUID and another player at or after --since
// (Unix seconds): it begins at its first blow and ends at the last blow between the two that
// follows the one before within 30 s. The fight model is built from the whole log as the
// program builds it (the opponent found by the damage traded unless --them names one). What the
// log does not say is guessed where it can be: each side's class from the spells it used, the
// result from who ended lower on health (or died). Levels are unknown unless given (0: every
// rule that needs one stays silent or lets every ability through).
//
// Prints one summary line (opponent, length, result) and the findings best first; with --json,
// one JSON object per finding ({"rule", "score", "text", "tip", "evidence"}) on standard output
// and the summary on standard error. Exit status 1 when the log can't be read or holds no duel.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/number.h"
#include "internal/base/rfc3339.h"
#include "internal/coach/coach.h"
#include "internal/combatlog/combatlog.h"

namespace {

namespace cl = ostrel::combatlog;
namespace coach = ostrel::coach;
using namespace std::chrono_literals;

constexpr uint64_t kMaxLog = uint64_t{2} << 30;

int usage() {
  std::fputs(
      "usage: coach-duel LOG --me GUID [--since UNIX] [--json] [--them GUID] [--my-class C] "
      "[--their-class C]\n"
      "                  [--my-race R] [--their-race R] [--my-level N] [--their-level N] [--result "
      "won|lost]\n"
      "                  [--tournament]\n",
      stderr);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "coach-duel: %s\n", msg.c_str());
  return 1;
}

// A line that is a blow between two players: damage, a miss or a control applied.
bool isBlow(std::string_view event, const cl::Fields& f) {
  if (cl::isDamage(event) || event.ends_with("_MISSED")) return true;
  if (event == "SPELL_AURA_APPLIED" && f.size() > 9) {
    auto id = cl::readInt(f[9]);
    return id && cl::ControlBySpell(*id).has_value();
  }
  return false;
}

struct Window {
  cl::Time start;
  cl::Time end;
  std::string them;
};

// The first exchange of blows between me and another player at or after since.
std::optional<Window> findDuel(const std::vector<std::string_view>& lines, std::string_view me,
                               cl::Time since, std::string_view wanted) {
  std::optional<Window> w;
  cl::Fields f;
  for (std::string_view line : lines) {
    auto cut = cl::cutLine(line);
    if (!cut) continue;
    auto t = cl::parseTime(cut->stamp);
    if (!t || *t < since || !cl::splitFields(cut->rest, f) || f.size() < 9) continue;
    if (w && *t - w->end > 30s) break;
    std::string_view src = f[1], dst = f[5];
    std::string_view other = src == me ? dst : dst == me ? src : std::string_view();
    if (other.empty() || other == me || !other.starts_with("Player-") || !isBlow(f[0], f)) continue;
    if (!wanted.empty() && other != wanted) continue;
    if (!w) {
      w = Window{*t, *t, std::string(other)};
    } else if (other != w->them) {
      continue;
    }
    w->end = std::max(w->end, *t);
  }
  return w;
}

// The class each GUID's own spells betray most often.
std::string classOf(const std::vector<std::string_view>& lines, std::string_view guid,
                    cl::Time from, cl::Time to) {
  std::map<std::string_view, int> votes;
  cl::Fields f;
  for (std::string_view line : lines) {
    auto cut = cl::cutLine(line);
    if (!cut) continue;
    auto t = cl::parseTime(cut->stamp);
    if (!t || *t < from || *t > to || !cl::splitFields(cut->rest, f) || f.size() <= 10 ||
        f[1] != guid)
      continue;
    std::string_view c = cl::spellClass(f[10]);
    if (!c.empty()) votes[c]++;
  }
  std::string best;
  int n = 0;
  for (const auto& [c, v] : votes) {
    if (v > n) {
      best = std::string(c);
      n = v;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, me, them;
  std::optional<int64_t> since;
  bool json = false;
  coach::DuelInfo info;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto level = [&](int& out) {
      auto v = value();
      auto n = v ? ostrel::base::ParseInt64(*v) : std::nullopt;
      if (!n || *n < 0 || *n > 1000) return false;
      out = static_cast<int>(*n);
      return true;
    };
    if (a == "--json") {
      json = true;
    } else if (a == "--tournament") {
      info.TournamentOn = true;
    } else if (a == "--me" || a == "--them" || a == "--my-class" || a == "--their-class" ||
               a == "--my-race" || a == "--their-race" || a == "--result") {
      auto v = value();
      if (!v) return usage();
      std::string s(*v);
      if (a == "--me") me = s;
      if (a == "--them") them = s;
      if (a == "--my-class") info.MyClass = s;
      if (a == "--their-class") info.TheirClass = s;
      if (a == "--my-race") info.MyRace = s;
      if (a == "--their-race") info.TheirRace = s;
      if (a == "--result") {
        if (s != "won" && s != "lost" && !s.empty()) return usage();
        info.Result = s;
      }
    } else if (a == "--my-level") {
      if (!level(info.MyLevel)) return usage();
    } else if (a == "--their-level") {
      if (!level(info.TheirLevel)) return usage();
    } else if (a == "--since") {
      auto v = value();
      since = v ? ostrel::base::ParseInt64(*v) : std::nullopt;
      if (!since || *since < 0 || *since > 9'000'000'000) return usage();
    } else if (!a.starts_with("-") && path.empty()) {
      path = std::string(a);
    } else {
      return usage();
    }
  }
  if (path.empty() || me.empty()) return usage();

  for (auto r : {ostrel::talents::Init(), cl::Init(), coach::Init()}) {
    if (!r) return fail(r.error().Text());
  }
  auto text = ostrel::base::ReadFile(path, kMaxLog);
  if (!text) return fail(text.error().Text());
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text->size();) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = nl + 1;
  }

  cl::Time sinceT = since ? cl::Time(std::chrono::seconds(*since)) : cl::Time{};
  auto w = findDuel(lines, me, sinceT, them);
  if (!w) return fail(fmt::format("no duel of {} in {}", me, path));
  auto fight = cl::BuildFight(lines, me, them, w->start, w->end, sinceT);
  if (!fight)
    return fail(fmt::format("the duel at {} could not be rebuilt",
                            ostrel::base::FormatRFC3339Nano(w->start)));

  cl::Time from = w->start - 120s, to = w->end + 2s;
  if (info.MyClass.empty()) info.MyClass = classOf(lines, me, from, to);
  if (info.TheirClass.empty()) info.TheirClass = classOf(lines, fight->Them.GUID, from, to);
  if (info.Result.empty()) {
    double mine = fight->Me.HealthAt(fight->Length), theirs = fight->Them.HealthAt(fight->Length);
    bool lost = fight->Me.Died || (!fight->Them.Died && mine < theirs);
    info.Result = lost ? "lost" : "won";
  }

  std::vector<coach::Finding> best = coach::Analyse(&*fight, info);
  auto cls = [](const std::string& c) { return c.empty() ? std::string("class unknown") : c; };
  std::string summary = fmt::format("duel: you ({}) vs {} ({}), {:.1f} s from {}, {}",
                                    cls(info.MyClass), fight->Them.GUID, cls(info.TheirClass),
                                    static_cast<double>(fight->Length.count()) / 1e9,
                                    ostrel::base::FormatRFC3339Nano(fight->Start), info.Result);
  std::string out;
  if (json) {
    std::fprintf(stderr, "%s\n", summary.c_str());
    for (const coach::Finding& f : best) {
      ostrel::base::JsonWriter jw;
      jw.BeginObject();
      jw.Key("rule").String(f.Rule);
      jw.Key("score").Float(f.Score);
      jw.Key("text").String(f.Text);
      jw.Key("tip").String(f.Tip);
      jw.Key("evidence").BeginArray();
      for (const std::string& e : f.Evidence) jw.String(e);
      jw.EndArray().EndObject();
      out += jw.Text();
      out += '\n';
    }
  } else {
    out = summary + "\n";
    if (best.empty()) out += "nothing stood out\n";
    for (size_t i = 0; i < best.size(); i++) {
      const coach::Finding& f = best[i];
      out += fmt::format("{}. [{}] {:.2f} {}\n", i + 1, f.Rule, f.Score, f.Text);
      if (!f.Tip.empty()) out += fmt::format("   tip: {}\n", f.Tip);
      for (const std::string& e : f.Evidence) out += fmt::format("   - {}\n", e);
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail("writing the findings failed");
  }
  return 0;
}
