// The catch-up's request side (catchup_request.cpp), which catchup.cpp sends and pages through.
#pragma once

#include "internal/base/context.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/protocol/catchup.h"

namespace ostrel::desktop::detail {

// The request's parts that go out with every page of one catch-up: the account's side, realm,
// season and channels, and the flags of what this program reads.
protocol::CatchUpRequest baseCatchupRequest(const Account::Impl& a) REQUIRES(theEngine);
// The account's catch-up request: the base parts, how far the account holds each record chain,
// and what was learned and not sent yet (names and traits for the whole program; the account's
// guild KOS books, readings, request answers, presences, rosters and war sightings), each kind
// within its limit.
protocol::CatchUpRequest buildCatchupRequest(App::Impl& app, const base::Context& ctx, Account& acc)
    REQUIRES(theEngine);
// Files what a request that took carried, so it is not offered again, and saves the rosters sent
// in the account's state.
void fileCatchupSent(App::Impl& app, Account& acc, const protocol::CatchUpRequest& req)
    REQUIRES(theEngine);

}  // namespace ostrel::desktop::detail
