// The step from a decoded catch-up answer to the client's CatchUp.
#pragma once

#include "internal/apiclient/catchup.h"
#include "internal/protocol/catchup.h"

namespace ostrel::apiclient::detail {

// Makes the CatchUp of a decoded answer: each record goes through ToRecord and Validate into
// Records, or unchanged into Dropped when either fails or when it did not read whole (its index
// is in MalformedRecords); More and the feeds are moved over as they are. Never fails.
CatchUp MakeCatchUp(protocol::CatchUpResponse answer);

}  // namespace ostrel::apiclient::detail
