// The account's turn at uploading marked items, and the marks of a record batch's answer.
#include <map>
#include <utility>

#include "internal/desktop/upload_internal.h"

namespace ostrel::desktop::detail {

base::Result<flock::Unlock> lockUploads(const state::State& st) {
  return flock::Lock(st.Path() + ".upload");
}

base::Result<std::optional<flock::Unlock>> markTurn(state::State& st) {
  if (st.Path().empty()) return std::optional<flock::Unlock>();
  OSTREL_ASSIGN_OR_RETURN(flock::Unlock held, lockUploads(st));
  OSTREL_RETURN_IF_ERROR(st.Refresh());
  return std::optional<flock::Unlock>(std::move(held));
}

base::Result<flock::Unlock> takeUploadTurn(state::State& st) {
  auto held = lockUploads(st);
  if (!held) return base::Fail(held.error());
  // The other process saved its marks before it let the lock go.
  state::Loaded disk = state::Load(st.Path());
  if (!disk.err)
    for (const auto& [id, mark] : disk.state->Sent) st.Sent.try_emplace(id, mark);
  return std::move(*held);
}

recordMarks markRecords(uploadBatch<apiclient::Item>& b, const protocol::UploadResponse& res,
                        std::string_view sent) {
  recordMarks out;
  std::map<std::string_view, std::string_view> rejected;  // the last entry for an ID wins
  for (const protocol::Rejection& rj : res.Rejected) {
    if (b.Holds(rj.ID))
      rejected[rj.ID] = rj.Reason;
    else if (out.stranger.empty())
      out.stranger = rj.ID;
  }
  for (const apiclient::Item& it : b.items) {
    auto rj = rejected.find(it.Record->ID);
    b.Mark(it.Record->ID,
           rj == rejected.end() ? std::string(sent) : "rejected: " + std::string(rj->second));
  }
  out.rejected = int64_t(rejected.size());
  return out;
}

void countUpload(Report& rep, size_t sent, const protocol::UploadResponse& res, int64_t rejected) {
  rep.Sent += int64_t(sent);
  rep.Accepted += res.Accepted;
  rep.Duplicates += res.Duplicates;
  rep.Conflicts += res.Conflicts;
  rep.Rejected += rejected;
}

}  // namespace ostrel::desktop::detail
