// The addon's guild-war lines in General.log: actions (kind A), guild rosters (kind G) and war
// sightings (kind C). Long A and G lines arrive in parts that are joined here; every field is
// checked, and what passes is kept in the guild-war store until the sends and the catch-up take
// it.
//
// The lines' fields and their parsers are in warlog_parse.cpp.
#include <utility>

#include "internal/base/ascii.h"
#include "internal/desktop/logs/warlog.h"

namespace ostrel::desktop {
namespace detail {
namespace {

// Decimal digits in canonical form: no sign, no leading zero.
std::optional<int64_t> canonical(std::string_view s) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s)
    if (!base::IsDigitASCII(c)) return std::nullopt;
  return parseSigned(s);
}

const std::set<std::string_view> kPartListKeys = {"roster", "standby",  "ranks",
                                                  "add",    "leaveOut", "members"};

struct framed {
  std::string mark;
  std::string word;
  query q;
  int64_t n = 1, m = 1;
};

// The frame, word and query of a kind A (withWord) or G line's body, with its part taken out.
std::optional<framed> lineQuery(std::string_view body, bool withWord) {
  auto after = lineAfter(body);
  if (!after) return std::nullopt;
  framed f;
  f.mark = after->first;
  std::string_view text = after->second;
  if (withWord) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    f.word = text.substr(0, blank);
    text.remove_prefix(blank + 1);
  }
  if (text.find(' ') != std::string_view::npos) return std::nullopt;
  auto q = parseQuery(text);
  if (!q) return std::nullopt;
  if (auto part = q->find("part"); part != q->end()) {
    std::string_view v = part->second;
    size_t slash = v.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto n = canonical(v.substr(0, slash)), m = canonical(v.substr(slash + 1));
    if (!n || !m || *n < 1 || *n > *m || *m > kMaxParts) return std::nullopt;
    f.n = *n;
    f.m = *m;
    q->erase(part);
  }
  f.q = std::move(*q);
  return f;
}

std::string raw(const query& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

size_t queryBytes(const query& q) {
  size_t n = 0;
  for (const auto& [k, v] : q) n += k.size() + v.size();
  return n;
}

}  // namespace

bool warLog::read(std::string_view line) {
  if (line.find(kTagPrefix) == std::string_view::npos) return false;
  return read(line, findTags(line));
}

bool warLog::read(std::string_view line, const lineTags& tags) {
  for (bool isAction : {true, false}) {
    lineTags::kind k = isAction ? lineTags::A : lineTags::G;
    if (!tags.has(k)) continue;
    auto f = lineQuery(tags.body(line, k), isAction);
    if (!f) continue;
    std::optional<query> q;
    if (f->m == 1) {
      q = std::move(f->q);  // a line of one part is complete at once
    } else {
      std::string group =
          isAction ? raw(f->q, "id") : raw(f->q, "reporter") + " " + raw(f->q, "at");
      partKey key{std::string(isAction ? kTagA : kTagG), f->mark, f->word, std::move(group)};
      q = addPart(std::move(key), std::move(f->q), f->n, f->m);
      if (!q) return true;
    }
    if (isAction) {
      // A full waiting list takes nothing more: the action's checks are not worth making.
      if (auto w = actions.find(f->mark);
          w != actions.end() && w->second.size() >= kMaxActionsPerMark)
        return true;
      if (auto a = buildWarAction(f->word, *q)) addAction(f->mark, std::move(*a));
    } else if (auto r = buildRosterReport(*q)) {
      addRoster(f->mark, std::move(*r));
    }
    return true;
  }
  if (!tags.has(lineTags::C) && !tags.has(lineTags::A) && !tags.has(lineTags::G)) return false;
  if (tags.has(lineTags::C))
    if (auto s = parseWarSightBody(tags.body(line, lineTags::C))) fileSight(std::move(*s));
  return true;
}

void warLog::dropPartial(std::map<partKey, partialLine>::iterator it) {
  partialBytes -= it->second.bytes;
  partial.erase(it);
}

std::optional<query> warLog::addPart(partKey key, query q, int64_t n, int64_t m) {
  if (m == 1) return q;
  auto it = partial.find(key);
  if (it == partial.end() && partial.size() >= kMaxPartial) {
    auto oldest =
        std::min_element(partial.begin(), partial.end(),
                         [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    dropPartial(oldest);
  }
  if (it == partial.end() || it->second.parts.size() != size_t(m)) {
    if (it != partial.end()) dropPartial(it);
    ++seq;
    partialLine pl;
    pl.parts.resize(size_t(m));
    pl.seq = seq;
    it = partial.emplace(key, std::move(pl)).first;
  }
  partialLine& pl = it->second;
  auto& place = pl.parts[size_t(n - 1)];
  if (place) {
    size_t old = queryBytes(*place);
    pl.bytes -= old;
    partialBytes -= old;
  } else {
    ++pl.got;
  }
  size_t bytes = queryBytes(q);
  pl.bytes += bytes;
  partialBytes += bytes;
  place = std::move(q);

  if (pl.got < pl.parts.size()) {
    // Bounded in bytes as well: the oldest lines go first, the one just filled last.
    bool dropped = false;
    while (partialBytes > kMaxPartialBytes && !partial.empty()) {
      auto oldest = std::min_element(
          partial.begin(), partial.end(),
          [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
      dropPartial(oldest);
      dropped = true;
    }
    if (dropped && !partialWarned && log) {
      log->Warn("guild war line parts dropped: too many bytes waiting",
                {{"limit", int64_t(kMaxPartialBytes)}});
      partialWarned = true;
    }
    return std::nullopt;
  }

  partialLine done = std::move(pl);
  dropPartial(it);
  query merged;
  for (auto& place : done.parts) {
    for (auto& [k, v] : *place) {
      auto have = merged.find(k);
      if (have == merged.end()) {
        merged.emplace(k, std::move(v));
      } else if (kPartListKeys.contains(k)) {
        if (have->second.empty())
          have->second = std::move(v);
        else if (!v.empty())
          have->second += "," + v;
      } else if (have->second != v) {
        return std::nullopt;
      }
    }
  }
  return merged;
}

void warLog::addAction(const std::string& mark, warAction a) {
  auto& waiting = actions[mark];
  if (waiting.size() < kMaxActionsPerMark) waiting.push_back(std::move(a));
}

void warLog::addRoster(const std::string& mark, protocol::GuildRosterReport r) {
  auto& held = rosters[mark];
  auto it = held.find(r.Reporter);
  if (it != held.end()) {
    if (it->second.SeenAt <= r.SeenAt) it->second = std::move(r);
    return;
  }
  if (held.size() >= kMaxReportersPerMark) return;
  std::string reporter = r.Reporter;
  held.emplace(std::move(reporter), std::move(r));
}

void warLog::fileSight(warSight s) {
  if (s.census) {
    std::string key = censusKey(*s.census);
    census[s.mark].put(key, std::move(*s.census), kMaxSightsPerMark);
  } else {
    protocol::WarWitness& w = *s.witness;
    std::string key = witnessKey(w);
    auto& held = witness[s.mark];
    if (const protocol::WarWitness* had = held.find(key)) {
      for (const std::string& g : had->Seen) {
        if (w.Seen.size() >= kMaxSeen) break;
        if (std::find(w.Seen.begin(), w.Seen.end(), g) == w.Seen.end()) w.Seen.push_back(g);
      }
    }
    held.put(key, std::move(w), kMaxSightsPerMark);
  }
}

}  // namespace detail
}  // namespace ostrel::desktop
