/*
 * Checks records already in memory without changing them: that a record's ID agrees with its
 * origin and sequence number, that its texts are valid UTF-8, and whether it counts as a test. A
 * failing check stops at the first problem and returns it as the error.
 */
#include "internal/record/record.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace ostrel::record {

base::Result<void> Record::Validate() const {
  if (Kind.empty()) return base::Failf("no kind");
  if (Origin.empty()) return base::Failf("no origin");
  if (Seq < 1) return base::Failf("seq {} is below 1", Seq);
  // ID == Origin ":" Seq, compared in place (every record read is checked).
  char digits[24];
  // 24 bytes hold any int64_t, 20 characters at the longest, so to_chars can't run out of room.
  const std::string_view seq(digits, std::to_chars(digits, digits + sizeof digits, Seq).ptr);
  const std::string_view id(ID);
  // The size test goes first, so that the colon's index lies inside the ID. "A:12" with Seq 2
  // fails on size: 4 against 3.
  if (id.size() != Origin.size() + 1 + seq.size() || !id.starts_with(Origin) ||
      id[Origin.size()] != ':' || !id.ends_with(seq))
    return base::Failf("id {} is not origin:seq", base::Quote(ID));
  return {};
}

bool Record::IsTest() const { return Test || std::string_view(ID).starts_with("TEST:"); }

base::Result<void> CheckUTF8(const Record& r) {
  const std::pair<const char*, const std::string*> fields[] = {{"kind", &r.Kind},
                                                               {"id", &r.ID},
                                                               {"origin", &r.Origin},
                                                               {"prev", &r.Prev},
                                                               {"hash", &r.Hash}};
  for (const auto& [name, text] : fields)
    if (!base::ValidUTF8(*text)) return base::Failf("{} is not valid UTF-8", name);
  for (const auto& [key, value] : r.Data) {
    if (!base::ValidUTF8(key))
      return base::Failf("data key {} is not valid UTF-8", base::Quote(key));
    // The key passed the check above, so the message can show it unquoted.
    if (auto s = std::get_if<std::string>(&value); s && !base::ValidUTF8(*s))
      return base::Failf("data.{} is not valid UTF-8", key);
  }
  return {};
}

}  // namespace ostrel::record
