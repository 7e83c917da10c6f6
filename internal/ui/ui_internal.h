// What the files of package ui share: the chart's geometry, the page's text functions, form and
// query parsing, and the template data of each page. Not a public interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/desktop/status/status.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/settings/settings.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace ostrel::ui::detail {

// ---- Duel chart ----

struct chartBar {
  double X = 0, W = 0;
  std::string Title;
  std::string Ended;
};

struct chartMark {
  double X = 0, Y = 0;
  std::string Title;
  bool Mine = false;
};

struct chartTick {
  double X = 0;
  std::string Label;
};

// One duel card with its chart's geometry and texts.
struct duelView {
  desktop::DuelCard Card;
  std::string When;
  double W = 640;
  double H = 168;
  std::string MeLine;
  std::string ThemLine;
  std::vector<chartBar> MeCC;
  std::vector<chartBar> ThemCC;
  std::vector<chartMark> Marks;
  std::vector<chartTick> Ticks;
  double StripMe = 118;
  double StripThem = 132;
  double StripH = 10;
  double PlotBottom = 112;
  std::string MeBuild;
  std::string ThemBuild;
};

// Limits that keep one chart small whatever the report holds: a health line is thinned to at
// most kMaxHealthPoints points, each side keeps its first kMaxBars control bars and kMaxMarks use
// marks, and the time axis never has more than kMaxTicks ticks (a longer fight gets a wider step).
inline constexpr int kMaxHealthPoints = 240;
inline constexpr size_t kMaxBars = 120;
inline constexpr size_t kMaxMarks = 120;
inline constexpr int kMaxTicks = 41;

duelView duelChart(const desktop::DuelCard& card);
std::vector<duelView> duelViews(const std::vector<desktop::DuelCard>& cards);

double round1(double v);
// The shortest decimal text of v without an exponent (64, 12.5, 0.3).
std::string shortNumber(double v);
std::string healthLine(const std::vector<linkaddon::HealthPoint>& points, double L);
std::vector<chartBar> ccBars(const std::vector<linkaddon::DuelCC>& spans, double L);
std::vector<chartTick> ticks(double L);
// m:ss of a time in seconds, rounded to the whole second.
std::string clock(double t);
std::string buildLine(const std::optional<linkaddon::DuelBuild>& build);

// ---- Text functions of the pages ----

// "not yet", "just now", "<n> min ago" or "Jan 2 15:04" (local time) for a time before now.
std::string ago(base::WallTime t, base::WallTime now);
// "played today" or "played Jan 2" (local dates).
std::string played(base::WallTime t, base::WallTime now);
std::string join(const std::vector<std::string>& texts, std::string_view sep);
// "Jan 2 15:04" in local time.
std::string monthDayTime(base::WallTime t);
// "15:04" in local time.
std::string hourMinute(base::WallTime t);

// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);

// ---- Forms and queries ----

// One decoded form or query: pairs in their order (a key may repeat; the first one counts).
struct Values {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of the key, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// Parses "a=1&b=two+words": "+" is a blank, %XX a byte; a pair with a malformed escape or a ";"
// is dropped (the others still count).
Values parseQuery(std::string_view q);
// A value escaped for a URL's query: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte %XX.
std::string queryEscape(std::string_view s);
// An integer as a form gives it ("12", "-1"); nothing on anything else.
std::optional<int64_t> parseInt(std::string_view s);

// Whether the text is "http://host" or "https://host" with a host and no path, query or user.
bool validSiteOrigin(std::string_view s);

// ---- Template data ----

// The home page's data.
struct homeData {
  desktop::Status S;
  settings::Settings Settings;
  std::string Notice;
  std::string Problem;
  bool Update = false;
  std::string StartupLabel;
  std::string GameDirHint;
  std::string RestartHint;
  std::vector<duelView> Duels;
  std::string Reporting;
  int64_t ReportingFinding = -1;
  std::string ReportText;
  int64_t ReportMax = 500;
  bool NoRefresh = true;
};

struct linkData {
  std::string Account;
  std::string Code;
  std::string Until;
};

struct signinData {
  std::string Account;
  std::string Code;
  std::string URL;
};

// Texts the page shows in place of the Windows wording.
inline constexpr std::string_view kStartupLabel = "Start at login";
inline constexpr std::string_view kRestartHint =
    "quit the app from the tray and start it again from your applications menu";
inline constexpr std::string_view kRestartNote =
    " Quit and start the app again from your applications menu for this to take effect.";

// Whether the run's first pass is under way (none ended yet, and it said what it works on).
bool firstPassRunning(const desktop::Status& s);
// Whether the home page reloads itself every 5 s (the page's script holds a reload while the
// user is at work on the page).
bool refreshOn(const homeData& d);

// Fill the dictionary of each page; token is the page token, now the time the page is for.
void fillHome(ctemplate::TemplateDictionary& dict, const homeData& d, const std::string& token,
              const std::string& siteOrigin, base::WallTime now);
void fillLink(ctemplate::TemplateDictionary& dict, const linkData& d, const std::string& token);
void fillSignin(ctemplate::TemplateDictionary& dict, const signinData& d, const std::string& token);

// Runs the named page (inside the layout frame, reload on or off) with its dictionary into a
// string; an error names the template.
enum class Page { Home, Link, Signin };
base::Result<std::string> renderPage(
    Page page, bool refresh, const std::function<void(ctemplate::TemplateDictionary&)>& fill);

// The copy-button script.
std::string_view copyScript();

}  // namespace ostrel::ui::detail
