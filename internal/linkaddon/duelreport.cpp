// The duelReports section of a catch-up entry: report tables within their size budget, the
// thinned health curves and the timeline lines.
#include "internal/linkaddon/duelreport.h"
#include "internal/linkaddon/duelreport_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/number.h"

namespace ostrel::linkaddon {

using luasv::NewTable;
using luasv::TablePtr;

namespace detail {

double tenth(double x) { return std::round(x * 10) / 10; }

std::string_view clipTo(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace detail

namespace {

// A list table keyed 1..n.
template <class T, class F>
TablePtr listOf(const std::vector<T>& items, size_t limit, F row) {
  TablePtr t = NewTable();
  size_t n = std::min(items.size(), limit);
  for (size_t i = 0; i < n; ++i) t->Set(static_cast<double>(i + 1), row(items[i]));
  return t;
}

// The shortest decimal that reads back to v, never in exponent form (5, 12.3, 0.5).
std::string plainNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string decimal(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// A health percent rounded half away from zero to a whole number.
std::string wholePercent(double v) {
  double r = std::round(v);
  if (auto i = base::ToInt64Exact(r)) return decimal(*i);
  return plainNumber(r);
}

std::string withoutCommas(std::string s) {
  std::erase(s, ',');
  return s;
}

// Keeps the lowest point of each bucket by scanning every interior point for every bucket: the
// plain reading of the rule, used when the bucket edges are not finite and ascending.
void thinScan(const std::vector<HealthPoint>& pts, int buckets, double a, double span,
              std::vector<HealthPoint>& out) {
  size_t last = pts.size() - 1;
  for (int i = 0; i < buckets; ++i) {
    double lo = static_cast<double>(i) * span / buckets + a;
    double hi = static_cast<double>(i + 1) * span / buckets + a;
    bool lastBucket = i == buckets - 1;
    size_t best = 0;
    for (size_t j = 1; j < last; ++j) {
      double t = pts[j].T;
      if (!(t >= lo && (lastBucket ? t <= hi : t < hi))) continue;
      if (best == 0 || pts[j].Pct < pts[best].Pct) best = j;
    }
    if (best != 0) out.push_back(pts[best]);
  }
}

}  // namespace

std::vector<HealthPoint> ThinHealth(const std::vector<HealthPoint>& pts, int n) {
  if (n <= 1 || static_cast<size_t>(n) >= pts.size()) return pts;
  if (n == 2) return {pts.front(), pts.back()};
  const int buckets = n - 2;
  const double a = pts.front().T;
  const double span = pts.back().T - a;
  std::vector<HealthPoint> out;
  out.reserve(static_cast<size_t>(n));
  out.push_back(pts.front());

  // The edges, computed exactly as the buckets' lo and hi are; bucket i is [edge i, edge i+1),
  // the last one closed. With finite edges in ascending order each point falls in at most one
  // bucket, found by binary search, so a long curve costs one pass.
  std::vector<double> edges(static_cast<size_t>(buckets) + 1);
  bool ordered = std::isfinite(a) && std::isfinite(span) && span >= 0;
  for (int i = 0; i <= buckets && ordered; ++i) {
    edges[static_cast<size_t>(i)] = static_cast<double>(i) * span / buckets + a;
    ordered = std::isfinite(edges[static_cast<size_t>(i)]);
  }
  if (!ordered) {
    thinScan(pts, buckets, a, span, out);
    out.push_back(pts.back());
    return out;
  }
  std::vector<size_t> best(static_cast<size_t>(buckets), 0);  // 0: none yet
  const size_t last = pts.size() - 1;
  for (size_t j = 1; j < last; ++j) {
    double t = pts[j].T;
    if (!(t >= edges.front() && t <= edges.back())) continue;
    // The last edge not above t.
    size_t i =
        static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), t) - edges.begin()) - 1;
    // t equal to the final edge belongs to the last bucket, which is closed at its end.
    if (i >= static_cast<size_t>(buckets)) i = static_cast<size_t>(buckets) - 1;
    size_t& b = best[i];
    if (b == 0 || pts[j].Pct < pts[b].Pct) b = j;
  }
  for (size_t b : best)
    if (b != 0) out.push_back(pts[b]);
  out.push_back(pts.back());
  return out;
}

namespace detail {

TablePtr reportSideTable(int health, int list, const DuelReportSide& s) {
  TablePtr t = NewTable();
  t->Set("dmg", s.Damage);
  std::vector<HealthPoint> hp = ThinHealth(s.Health, health);
  t->Set("hp", listOf(hp, hp.size(), [](const HealthPoint& p) {
           TablePtr pair = NewTable();
           pair->Set(1, tenth(p.T));
           pair->Set(2, tenth(p.Pct));
           return pair;
         }));
  size_t l = static_cast<size_t>(std::max(list, 0));
  t->Set("cc", listOf(s.CC, l, [](const DuelCC& c) {
           TablePtr row = NewTable();
           row->Set("spell", c.Spell);
           row->Set("from", tenth(c.From));
           row->Set("to", tenth(c.To));
           row->Set("how", c.How);
           return row;
         }));
  t->Set("cds", listOf(s.Cooldowns, l, [](const DuelUse& u) {
           TablePtr row = NewTable();
           row->Set("spell", u.Spell);
           row->Set("t", tenth(u.T));
           return row;
         }));
  if (s.Build) {
    TablePtr b = NewTable();
    if (!s.Build->Spec.empty()) b->Set("spec", clipTo(s.Build->Spec, 40));
    b->Set("points", listOf(s.Build->Points, s.Build->Points.size(),
                            [](int64_t p) { return luasv::Value(p); }));
    b->Set("talents", listOf(s.Build->Talents, 8, [](const std::string& name) {
             return luasv::Value(clipTo(name, 40));
           }));
    t->Set("build", b);
  }
  return t;
}

TablePtr reportTable(int health, int list, int findings, const DuelReport& r) {
  TablePtr t = NewTable();
  t->Set("v", 1);
  if (r.NoLog) {
    t->Set("noLog", true);
    t->Set("why", clip(r.Why));
    return t;
  }
  t->Set("len", tenth(r.Length));
  if (r.Partial) t->Set("partial", true);
  if (!r.Mode.empty()) t->Set("mode", r.Mode);
  if (!r.Opener.empty()) t->Set("opener", clip(r.Opener));
  t->Set("findings",
         listOf(r.Findings, static_cast<size_t>(std::max(findings, 0)), [](const DuelFinding& f) {
           TablePtr row = NewTable();
           row->Set("rule", f.Rule);
           row->Set("text", clip(f.Text));
           row->Set("weight", std::round(f.Weight * 100) / 100);
           if (!f.Tip.empty()) row->Set("tip", clip(f.Tip));
           return row;
         }));
  t->Set("me", reportSideTable(health, list, r.Me));
  t->Set("them", reportSideTable(health, list, r.Them));
  return t;
}

std::optional<TablePtr> fitReport(const DuelReport& r) {
  int h = 40, l = 8, f = 5;
  for (;;) {
    TablePtr t = reportTable(h, l, f, r);
    auto text = luasv::EmitValue(t);
    if (!text) return std::nullopt;
    if (text->size() <= kReportBudget || (h <= 2 && l == 0 && f <= 1)) return t;
    if (h > 10)
      h /= 2;
    else if (f > 3)
      f = 3;
    else if (l > 0)
      l /= 2;
    else if (f > 1)
      --f;
    else
      h = 2;
  }
}

std::string eventString(const DuelEvent& e) {
  std::string f4, f5, f6;
  if (e.Kind.size() == 1) {
    switch (e.Kind[0]) {
      case 'h':
      case 'k':
        f4 = decimal(e.Amount);
        if (e.Health >= 0) f5 = wholePercent(e.Health);
        if (e.Crit) f6 = "c";
        break;
      case 'e':
        f4 = decimal(e.Amount);
        if (e.Tick) f5 = "t";
        break;
      case 'm':
        if (e.Amount > 0) f4 = decimal(e.Amount);
        f5 = e.Note;
        break;
      case 'x':
        f5 = plainNumber(tenth(e.End));
        f6 = e.Note;
        break;
      case 'i':
      case 'd':
        f5 = decimal(e.OtherID);
        break;
      default:
        break;
    }
  }
  std::string line = plainNumber(tenth(e.T));
  line += e.Mine ? ",m," : ",t,";
  line += e.Kind;
  line += ',';
  line += decimal(e.SpellID);
  line += ',';
  line += f4;
  line += ',';
  line += withoutCommas(std::move(f5));
  line += ',';
  line += withoutCommas(std::move(f6));
  if (e.Pet) line += ",p";
  return line;
}

std::pair<TablePtr, bool> timelineTable(const std::vector<DuelEvent>& events) {
  TablePtr t = NewTable();
  size_t total = 0;
  double n = 0;
  for (const DuelEvent& e : events) {
    std::string line = eventString(e);
    total += line.size() + 4;
    if (total > kTimelineBudget) return {t, true};
    t->Set(++n, line);
  }
  return {t, false};
}

TablePtr duelReportsTable(const DuelReportMap& reports) {
  std::vector<const DuelReportMap::value_type*> order;
  order.reserve(reports.size());
  for (const auto& entry : reports) order.push_back(&entry);
  // Newest first; the map's order already puts equal starts by duel ID.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.Start > b->second.Start; });
  TablePtr out = NewTable();
  size_t n = std::min(order.size(), kMaxReports);
  for (size_t p = 0; p < n; ++p) {
    const auto& [id, r] = *order[p];
    std::optional<TablePtr> t = fitReport(r);
    if (!t) continue;
    if (p < kMaxTimelines && !r.NoLog && !r.Events.empty()) {
      auto [lines, cut] = timelineTable(r.Events);
      (*t)->Set("events", lines);
      if (cut) (*t)->Set("eventsCut", true);
    }
    out->Set(id, *t);
  }
  return out;
}

}  // namespace detail

}  // namespace ostrel::linkaddon
