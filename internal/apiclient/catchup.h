// The decoded catch-up answer: the answer's records split into those that convert and validate
// and those that don't, and every feed of the answer as it came.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/record.h"
#include "internal/record/record.h"

namespace ostrel::apiclient {

struct CatchUp {
  // The answer's records that convert (ToRecord) and validate, in answer order.
  std::vector<record::RecordPtr> Records{};
  // The answer's other records, as they came (as far as they could be read), in answer order.
  std::vector<protocol::Record> Dropped{};
  bool More = false;
  // Every other part of the answer, unchanged: what the account's Catchup takes over whole.
  protocol::CatchUpFeeds Feeds{};
};

// Reads a catch-up answer body and makes its CatchUp. A malformed record only ends up in Dropped;
// a body that is not JSON, one that is not an object (a JSON null included: it is no empty
// catch-up), or a value of the wrong JSON type outside the records, is an error.
base::Result<CatchUp> DecodeCatchUp(std::string_view body);

}  // namespace ostrel::apiclient
