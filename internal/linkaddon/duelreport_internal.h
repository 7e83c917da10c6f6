// The duel-report section of the catch-up entry table: its limits and builders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/linkaddon/duelreport.h"
#include "internal/luasv/luasv.h"

namespace ostrel::linkaddon::detail {

// Limits of the section.
inline constexpr size_t kReportBudget = 4096;     // Lua text of one report without its timeline
inline constexpr size_t kTimelineBudget = 32768;  // timeline line bytes plus 4 per line
inline constexpr size_t kMaxReports = 50;
inline constexpr size_t kMaxTimelines = 20;
inline constexpr size_t kClip = 300;

// duel ID -> report table, for the newest 50 reports (Start descending, then duel ID).
luasv::TablePtr duelReportsTable(const DuelReportMap& reports);

// The report's table within 4096 bytes, shrinking the health, list and findings budgets step by
// step; nothing when its Lua text can't be written (a non-finite number).
std::optional<luasv::TablePtr> fitReport(const DuelReport& r);

// The report table at the given budgets (health points, list items, findings).
luasv::TablePtr reportTable(int health, int list, int findings, const DuelReport& r);
luasv::TablePtr reportSideTable(int health, int list, const DuelReportSide& s);

// The timeline's lines and whether they were cut at the budget.
std::pair<luasv::TablePtr, bool> timelineTable(const std::vector<DuelEvent>& events);
// One event as its comma-joined line.
std::string eventString(const DuelEvent& e);

// x times 10, rounded half away from zero, divided by 10.
double tenth(double x);
// The text cut to at most n bytes, never inside a UTF-8 sequence.
std::string_view clipTo(std::string_view s, size_t n);
inline std::string_view clip(std::string_view s) { return clipTo(s, kClip); }

}  // namespace ostrel::linkaddon::detail
