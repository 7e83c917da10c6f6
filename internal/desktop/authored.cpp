// Which of a saved file's records the account's own characters wrote: records of an own origin
// whose hash is right and whose chain agrees with the addon's chain head and with its neighbour.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "internal/desktop/savedfile_internal.h"

namespace ostrel::desktop::detail {

namespace {

// One origin of the records: whether it is an own character's, and its chain head if any.
struct originInfo {
  bool own = false;
  const chainHead* head = nullptr;
};

// A record that may count: its origin's number, its sequence number and its place in the list.
struct candidate {
  uint32_t origin;
  uint32_t index;
  int64_t seq;
};

}  // namespace

std::set<std::string> authored(const std::vector<record::RecordPtr>& records,
                               const std::set<std::string>& ownNames,
                               const std::map<std::string, chainHead>& heads) {
  // The origins met, numbered in the order met; the records of one origin mostly come one after
  // another (the list is sorted by ID), so the last one is remembered.
  std::vector<originInfo> origins;
  std::unordered_map<std::string_view, uint32_t> originNumber;
  std::string_view lastOrigin;
  uint32_t last = 0;
  auto numberOf = [&](const std::string& origin) {
    if (!origins.empty() && origin == lastOrigin) return last;
    auto [it, added] = originNumber.try_emplace(origin, uint32_t(origins.size()));
    if (added) {
      auto h = heads.find(origin);
      origins.push_back({ownNames.contains(origin), h == heads.end() ? nullptr : &h->second});
    }
    lastOrigin = origin;
    return last = it->second;
  };

  std::vector<candidate> cands;
  cands.reserve(records.size());
  std::string scratch;  // the canonical text of each record hashed, one buffer for all
  for (size_t i = 0; i < records.size(); i++) {
    const record::Record& r = *records[i];
    if (r.Live || r.Tampered || r.BrokenChain || r.IsTest()) continue;
    const uint32_t o = numberOf(r.Origin);
    const originInfo& info = origins[o];
    if (!info.own) continue;
    if (info.head != nullptr && info.head->seq > 0 && r.Seq > info.head->seq) continue;
    if (r.Hash != record::AddonHash(r, scratch)) continue;
    cands.push_back({o, uint32_t(i), r.Seq});
  }

  // By origin, then sequence number, then place: of the records with one origin and number the
  // last in the list takes the place (it ends its run).
  std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) {
    if (a.origin != b.origin) return a.origin < b.origin;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.index < b.index;
  });
  // Keep only the record that takes each place.
  auto kept = cands.begin();
  for (auto it = cands.begin(); it != cands.end(); ++it) {
    auto next = std::next(it);
    if (next != cands.end() && next->origin == it->origin && next->seq == it->seq) continue;
    *kept++ = *it;
  }
  cands.erase(kept, cands.end());

  std::vector<char> own(records.size(), 0);
  for (auto begin = cands.begin(); begin != cands.end();) {
    auto end = std::find_if(begin, cands.end(),
                            [o = begin->origin](const candidate& c) { return c.origin != o; });
    const chainHead* head = origins[begin->origin].head;
    bool disagrees = false;
    if (head != nullptr && !head->hash.empty() && head->hash != "?") {
      auto at = std::lower_bound(begin, end, head->seq,
                                 [](const candidate& c, int64_t seq) { return c.seq < seq; });
      disagrees = at != end && at->seq == head->seq && records[at->index]->Hash != head->hash;
    }
    // A chain that disagrees with the addon's head: nothing of it counts.
    if (!disagrees) {
      for (auto it = begin; it != end; ++it) {
        auto next = std::next(it);
        if (it->seq < INT64_MAX && next != end && next->seq == it->seq + 1 &&
            records[next->index]->Prev != records[it->index]->Hash)
          continue;
        own[it->index] = 1;
      }
    }
    begin = end;
  }

  // In the list's order, which is the IDs' order for a list read from a saved file: each one is
  // then added at the end of the set without a search.
  std::set<std::string> out;
  for (size_t i = 0; i < records.size(); i++)
    if (own[i]) out.emplace_hint(out.end(), records[i]->ID);
  return out;
}

}  // namespace ostrel::desktop::detail
