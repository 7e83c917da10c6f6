// The catch-up's request side (catchup_request.cpp), which catchup.cpp sends and pages through:
// the parts of every page's request. The whole request and the filing of what it sent are the
// catch-up's steps (catchupSteps, catchup_internal.h).
#pragma once

#include "internal/base/context.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/protocol/catchup.h"

namespace ostrel::desktop::detail {

// The request's parts that go out with every page of one catch-up: the account's side, realm,
// season and channels, and the flags of what this program reads.
protocol::CatchUpRequest baseCatchupRequest(const Account::Impl& a) REQUIRES(theEngine);

}  // namespace ostrel::desktop::detail
