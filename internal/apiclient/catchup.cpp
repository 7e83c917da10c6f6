#include "internal/apiclient/catchup.h"
#include "internal/apiclient/catchup_internal.h"

#include <utility>

#include "internal/protocol/codec.h"

namespace ostrel::apiclient {

namespace detail {

CatchUp MakeCatchUp(protocol::CatchUpResponse answer) {
  CatchUp out;
  out.Records.reserve(answer.Records.size());
  auto malformed = answer.MalformedRecords.begin();
  for (std::size_t i = 0; i < answer.Records.size(); ++i) {
    protocol::Record& wire = answer.Records[i];
    bool whole = true;
    while (malformed != answer.MalformedRecords.end() && *malformed < i) ++malformed;
    if (malformed != answer.MalformedRecords.end() && *malformed == i) whole = false;
    if (whole) {
      if (auto rec = wire.ToRecord(); rec && (*rec)->Validate()) {
        out.Records.push_back(std::move(*rec));
        wire = protocol::Record{};  // free the wire copy as we go: answers can be large
        continue;
      }
    }
    out.Dropped.push_back(std::move(wire));
  }
  answer.Records.clear();

  out.More = answer.More;
  out.Feeds = std::move(answer.Feeds);
  return out;
}

}  // namespace detail

base::Result<CatchUp> DecodeCatchUp(std::string_view body) {
  auto answer = protocol::Unmarshal<protocol::CatchUpResponse>(body);
  if (!answer) return base::Fail(std::move(answer).error());
  return detail::MakeCatchUp(std::move(*answer));
}

}  // namespace ostrel::apiclient
