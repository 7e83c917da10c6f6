// Which of a saved file's records the account's own characters wrote: records of an own origin
// whose hash is right and whose chain agrees with the addon's chain head and with its neighbour.
#include <cstdint>

#include "internal/desktop/savedfile_internal.h"

namespace ostrel::desktop::detail {

std::set<std::string> authored(const std::vector<record::RecordPtr>& records,
                               const std::set<std::string>& ownNames,
                               const std::map<std::string, chainHead>& heads) {
  // origin -> sequence number -> record; a later record of the same number takes the place.
  std::map<std::string_view, std::map<int64_t, const record::Record*>> groups;
  for (const record::RecordPtr& p : records) {
    const record::Record& r = *p;
    if (!ownNames.contains(r.Origin)) continue;
    if (r.Live || r.Tampered || r.BrokenChain || r.IsTest()) continue;
    if (r.Hash != record::AddonHash(r)) continue;
    auto h = heads.find(r.Origin);
    if (h != heads.end() && h->second.seq > 0 && r.Seq > h->second.seq) continue;
    groups[r.Origin][r.Seq] = &r;
  }
  std::set<std::string> out;
  for (const auto& [origin, group] : groups) {
    if (auto h = heads.find(std::string(origin)); h != heads.end()) {
      const chainHead& head = h->second;
      auto at = group.find(head.seq);
      if (at != group.end() && !head.hash.empty() && head.hash != "?" &&
          at->second->Hash != head.hash)
        continue;  // the chain disagrees with the addon's head: nothing of it counts
    }
    for (const auto& [seq, r] : group) {
      if (seq < INT64_MAX) {
        auto next = group.find(seq + 1);
        if (next != group.end() && next->second->Prev != r->Hash) continue;
      }
      out.insert(r->ID);
    }
  }
  return out;
}

}  // namespace ostrel::desktop::detail
