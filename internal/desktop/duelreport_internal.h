// A coached duel's report for the link addon (duelreport.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "internal/coach/coach.h"
#include "internal/combatlog/fight.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/protocol/api.h"

namespace ostrel::desktop::detail {

// A side's decoded loadout; null when it has none, it doesn't decode or it is another class's.
std::shared_ptr<const talents::Loadout> duelLoadout(const protocol::DuelSide& s);
std::optional<linkaddon::DuelBuild> duelBuild(const protocol::DuelSide& s);
// The report of a coached duel (Partial is left to the caller).
linkaddon::DuelReport duelReport(const combatlog::Fight& fight,
                                 const std::vector<coach::Finding>& findings,
                                 const protocol::Duel& d, const coach::DuelInfo& info);
// The fight's events with the casts that land folded into their blows.
std::vector<linkaddon::DuelEvent> reportEvents(const std::vector<combatlog::Event>& events);
linkaddon::DuelReportSide reportSide(const combatlog::Side& s, combatlog::Offset firstBlow);
// Seconds of a fight-model offset; 0 for a negative one.
double reportSeconds(std::chrono::nanoseconds d);

}  // namespace ostrel::desktop::detail
