// Calling cards, posters and reports: what the addon saves for the server beside its records
// (OstrelDB.cardPicks, posterShots and reports), read from the saved file and uploaded by the
// sync pass, and the pieces the poster upload is made of (finding the screenshot, cutting the
// portrait box out of it).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/folder.h"
#include "internal/desktop/locks_internal.h"
#include "internal/protocol/api.h"

namespace ostrel::luasv {
class Table;
}

namespace ostrel::desktop {
class Account;

namespace detail {

// The card a character put together in game.
struct cardPick {
  int64_t T = 0;    // Unix seconds: when the pick was made
  std::string Who;  // the character's full name
  protocol::CardPicks Card;
};

// A screenshot taken while the addon showed the character in its portrait box. The box's edges
// are fractions of the screen's width and height, 0 the left or top edge.
struct posterShot {
  int64_t T = 0;    // Unix seconds: when the screenshot was taken
  std::string Who;  // the character's full name
  double L = 0, T0 = 0, R = 0, B = 0;
  friend bool operator==(const posterShot&, const posterShot&) = default;
};

// Bounds of reports and posters.
inline constexpr size_t kReportBatch = 20;
inline constexpr size_t kReportText = 500;  // characters
inline constexpr size_t kReportTip = 1000;  // characters, also the finding's
inline constexpr size_t kReportLogLines = 40;
inline constexpr size_t kReportLogBytes = 8192;  // lines plus one byte each
inline constexpr size_t kReportLineBytes = 1024;
inline constexpr int64_t kShotMaxAge = 7 * 86400;  // seconds
inline constexpr int kShotMaxSide = 8192;          // pixels
inline constexpr int kPosterWidth = 1200;          // pixels
inline constexpr int kPosterQuality = 92;

// The section readers over the OstrelDB table (saved_cards.cpp): the valid entries in key order.
std::vector<cardPick> readCardPicks(const luasv::Table& db);
std::vector<posterShot> readPosterShots(const luasv::Table& db);
std::vector<protocol::Report> readReports(const luasv::Table& db);
// One report read from its table under its ID: the report with its fields fitted, and whether it
// is valid.
std::pair<protocol::Report, bool> readReport(std::string_view id, const luasv::Table& t);
// The report with every field brought within its limits (ID, Kind, Character and At unchanged).
protocol::Report fitReport(protocol::Report r);
// The tail of a bug report's log that is kept: at most 40 lines of at most 1024 bytes each, the
// lines plus one byte each at most 8192 bytes, in their order.
std::vector<std::string> lastLines(const std::vector<std::string>& lines);
// The first n characters (code points; an invalid byte counts as one) of s; a text that is cut
// is rebuilt, an invalid byte coming out as U+FFFD.
std::string firstChars(std::string_view s, size_t n);

// The marks of cards and posters in State.Sent: "card:" / "poster:", Who, ":", T.
std::string cardMark(const cardPick& p);
std::string posterMark(const posterShot& s);

// Whether a lies from 10 s before b to 120 s after it, both ends included.
bool shotGap(base::WallTime a, base::WallTime b);
// The screenshot of the folder taken at t: its name's time (local or UTC) and its modification
// time both within shotGap of t; of several, the one whose modification time is closest to t (a
// tie keeps the first in name order); its path. "no screenshot from that moment" when none fits;
// the folder's opening error unchanged.
base::Result<std::string> findScreenshot(const base::FolderArg& folder, base::WallTime t);

// Matched by the errors of a screenshot that was read and can't make a poster (too large, the
// box too small, the box not the addon's): such a shot is marked for good. Every other error of
// cropShot (a file still being written, a read or decoding error) may pass.
extern const base::Error ErrShotUnusable;
// Cuts the shot's box out of the PNG screenshot, scales it to at most 1200 pixels wide with a
// Catmull-Rom kernel and encodes it as JPEG (quality 92). Only the box's rows are kept while the
// image is decoded, so memory stays a small multiple of the poster's size. The shot is the file
// name in the folder held, opened there under the link rule (a regular file of the player's);
// by path: the file the caller names (tests, benchmarks).
base::Result<std::string> cropShot(const base::Folder& folder, const std::string& name,
                                   const posterShot& shot);
base::Result<std::string> cropShot(const std::string& path, const posterShot& shot);

// The sorted IDs of the account's reports (of the last read) that carry a mark (engine mutex
// held).
std::vector<std::string> reportsReceived(const Account& acc) REQUIRES(theEngine);

// The host name of a server address ("https://ostrel.gg/" -> "ostrel.gg"), the service's own
// domain when the address names none.
std::string serviceDomain(std::string_view server);

}  // namespace detail
}  // namespace ostrel::desktop
