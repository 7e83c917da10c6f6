// How well a combat log's lines date: the tail, the minute index and the status check count the
// lines they read with it, and say the same of a log whose lines have no time stamp that reads
// (a log the game wrote in a form this app doesn't know would otherwise give nothing, silently).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/folder.h"
#include "internal/base/log.h"
#include "internal/desktop/status/status.h"

namespace ostrel::desktop::detail {

// The text kept of the first undated line: its stamp (the text before its first two blanks, the
// whole line when it has none), cut at this many bytes.
inline constexpr size_t kUndatedShown = 40;

// The lines of one log read so far and how many of them had no time stamp that reads.
struct lineDating {
  int64_t lines = 0;    // lines counted, empty lines aside
  int64_t undated = 0;  // of those, the lines whose time stamp did not read
  std::string first;    // the first undated line's stamp text, cut short

  // Counts one line (an empty one is not counted).
  void count(std::string_view line, bool dated) {
    if (line.empty()) return;
    lines++;
    if (!dated) noteUndated(line);
  }
  // Counts one more line, undated.
  void noteUndated(std::string_view line);
  // Whether most of the lines counted are undated.
  bool mostlyUndated() const { return lines > 0 && undated * 2 > lines; }
  // Whether a read that counted `read` (the lines since an earlier count) leaves the log
  // unreadable: the read took lines and none of them dated, or most of the log's lines so far
  // are undated. Nothing to say (nullopt) when the read took no line.
  std::optional<bool> unreadableAfter(const lineDating& before) const;
  // The log's problem as the status snapshot keeps it.
  UnreadableLog problem(std::string file) const;
};

// The one warning of a log whose lines don't read, with the file, the lines read and unreadable
// and the first unreadable line's stamp: once per log in a process, whichever of its readers (the
// tail, the minute index) finds it so first.
void warnUndated(const base::Logger& log, const std::string& file, const lineDating& d);

// Counts the complete lines at the head of the log name in the folder held (at most `most` bytes
// of it, opened there under the link rule) as the tail would read them; an error when the log
// can't be opened or read.
base::Result<lineDating> dateHead(const base::Folder& dir, const std::string& name, size_t most);

}  // namespace ostrel::desktop::detail
