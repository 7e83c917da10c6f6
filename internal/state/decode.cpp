// Reading a state file of any layout (decode_fast.cpp reads this program's own layout quicker).
// The file grows with every item ever sent, so it is decoded in one pass of parse events straight
// into the State, without building a document tree first.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/quote.h"
#include "internal/state/state_internal.h"

namespace ostrel::state::detail {

namespace {

using json = nlohmann::json;

// Writes parse events through a JsonWriter, reproducing one JSON value nested at most
// kMaxReportDepth levels.
class Forwarder {
 public:
  // A handler for sax_parse, which calls these methods in text order. Returning true lets the
  // parser go on; false stops it at once. The writer must outlive this object.
  explicit Forwarder(base::JsonWriter& w) : w_(w) {}

  bool null() {
    w_.Null();
    return true;
  }
  bool boolean(bool v) {
    w_.Bool(v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    w_.Int(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    w_.Uint(v);
    return true;
  }
  // The parsed double is written and the source text ignored, so a number's original spelling is
  // not kept.
  bool number_float(json::number_float_t v, const std::string&) {
    w_.Float(v);
    return true;
  }
  bool string(std::string& v) {
    w_.String(v);
    return true;
  }
  // JSON text has no binary values; the parser's event interface asks for the method all the same.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    // The depth check comes before the writer is touched, so a level that is refused is never
    // opened in the output.
    if (!deeper()) return false;
    w_.BeginObject();
    return true;
  }
  bool key(std::string& k) {
    w_.Key(k);
    return true;
  }
  bool end_object() {
    w_.EndObject();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    w_.BeginArray();
    return true;
  }
  bool end_array() {
    w_.EndArray();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

  int depth() const { return depth_; }
  // The parser's error text, when parsing stopped on one.
  std::string error;
  // Set when parsing stopped at a value nested too deep.
  bool tooDeep = false;

 private:
  // Counts open objects and arrays together. Levels 1 to kMaxReportDepth pass; the next one sets
  // tooDeep, which tells this stop apart from a syntax error.
  bool deeper() {
    if (depth_ >= kMaxReportDepth) {
      tooDeep = true;
      return false;
    }
    ++depth_;
    return true;
  }

  base::JsonWriter& w_;
  int depth_ = 0;
};

std::string tooDeepText() {
  return fmt::format("is nested deeper than {} levels", kMaxReportDepth);
}

// One parse event's value.
struct Val {
  enum Kind { Null, Bool, Int, Uint, Float, String, Object, Array } kind;
  // The event methods fill these fields by position, so their order matters. Only the field that
  // matches kind has meaning.
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  // Points at the parser's own string, which a reader may move from. It holds for the current
  // event and must not be kept.
  std::string* s = nullptr;
};

// The parser reports negative integers as Int and the others as Uint, a split that error texts
// hide by calling both "integer".
const char* kindName(Val::Kind k) {
  switch (k) {
    case Val::Null:
      return "null";
    case Val::Bool:
      return "boolean";
    case Val::Int:
    case Val::Uint:
      return "integer";
    case Val::Float:
      return "number";
    case Val::String:
      return "string";
    case Val::Object:
      return "object";
    case Val::Array:
      return "array";
  }
  return "value";
}

// Turns parse events into state with a stack of contexts, one for each open container it reads.
// key() remembers a name, value() stores a scalar or pushes a context according to the top of the
// stack, and end() pops and stores what was gathered. The outer object moves Root to Top, the sent
// object pushes Sent, and the strings there are filed under key_. A fault in a tally mark costs
// that mark; elsewhere false ends the parse.
class Decoder {
 public:
  // With entries given, sent items are collected there and s.Sent is not filled. Null means they
  // go straight into the map.
  Decoder(State& s, SentEntries* entries) : s_(s), entries_(entries) {}

  bool null() { return value({Val::Null}); }
  bool boolean(bool v) { return value({Val::Bool, v}); }
  bool number_integer(json::number_integer_t v) { return value({Val::Int, false, v}); }
  bool number_unsigned(json::number_unsigned_t v) { return value({Val::Uint, false, 0, v}); }
  bool number_float(json::number_float_t v, const std::string& text) {
    // Val has no room for a double, so a captured float is passed on here. Elsewhere the kind is
    // enough, since no field of the state accepts a float.
    if (top() == F::Capture) return capture_->number_float(v, text);
    return value({Val::Float});
  }
  bool string(std::string& v) { return value({Val::String, false, 0, 0, &v}); }
  bool binary(json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return value({Val::Object}); }
  bool start_array(std::size_t) { return value({Val::Array}); }

  bool key(std::string& k) {
    switch (top()) {
      case F::Skip:
        return true;
      case F::Capture:
        return capture_->key(k);
      default:
        key_.assign(k);
        return true;  // a copy: both buffers keep their room
    }
  }

  bool end_object() { return end(true); }
  bool end_array() { return end(false); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

  std::string error;

 private:
  // What the event at the top of the stack belongs to.
  enum class F {
    // Skip and Capture each stand for a whole subtree, whatever its depth: depth_ counts the
    // levels of the one, the Forwarder those of the other. The remaining contexts match a single
    // container, except Root, which lies beneath the outermost value.
    Root,
    Top,
    Sent,
    Rosters,
    Roster,
    Tally,
    TallyMark,
    Apart,
    Spot,
    Flushes,
    Skip,
    Capture
  };

  F top() const { return stack_.back(); }

  bool fail(std::string msg) {
    // The first message wins, so a later one can't hide the cause.
    if (error.empty()) error = std::move(msg);
    return false;
  }
  bool wrong(std::string_view field, const Val& v, std::string_view want) {
    return bad(fmt::format("{}: cannot read {} as {}", field, kindName(v.kind), want), v);
  }
  // A value that doesn't read: inside a tally mark it spoils only that mark, which is dropped at
  // its end (the value skipped whole, the first fault kept as the reason); anywhere else it fails
  // the file.
  bool bad(std::string why, const Val& v) {
    if (top() != F::TallyMark && top() != F::Apart && top() != F::Spot && top() != F::Flushes)
      return fail(std::move(why));
    if (markFault_.empty()) markFault_ = std::move(why);
    // Returning through skip lets the parse go on. An object found where an offset belongs pushes
    // Skip, so its keys are not read as fields of the mark.
    return skip(v);
  }

  // Null leaves out as it was. Integers too big for 64 bits reach here as Float and are refused by
  // kind; those that fit only the unsigned type, from 9223372036854775808 up, fail the range
  // check.
  bool intValue(std::string_view field, const Val& v, int64_t& out) {
    switch (v.kind) {
      case Val::Null:
        return true;
      case Val::Int:
        out = v.i;
        return true;
      case Val::Uint:
        if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return bad(fmt::format("{}: {} is out of range", field, v.u), v);
        out = static_cast<int64_t>(v.u);
        return true;
      default:
        return wrong(field, v, "an integer");
    }
  }
  // An offset or a read of a mark: an integer that is not negative.
  bool placeValue(std::string_view field, const Val& v, int64_t& out) {
    if (!intValue(field, v, out)) return false;
    // The negative number is already in out. That has no effect on the result, because the
    // recorded fault drops the whole mark at its end.
    if (out < 0) return bad(negativeText(field, out), v);
    return true;
  }
  bool boolValue(std::string_view field, const Val& v, bool& out) {
    if (v.kind == Val::Null) return true;
    if (v.kind != Val::Bool) return wrong(field, v, "a boolean");
    out = v.b;
    return true;
  }
  bool textValue(std::string_view field, const Val& v, std::string& out) {
    if (v.kind == Val::Null) return true;
    if (v.kind != Val::String) return wrong(field, v, "a string");
    out = std::move(*v.s);
    return true;
  }
  // A value under a key this reader does not know: skipped whole.
  bool skip(const Val& v) {
    // A scalar is over with its own event, but a container must be followed to its close. For
    // {"a":[1]} depth_ goes 1, 2, 1, 0, and end() pops the single Skip at 0.
    if (v.kind == Val::Object || v.kind == Val::Array) {
      stack_.push_back(F::Skip);
      depth_ = 1;
    }
    return true;
  }

  bool value(const Val& v) {
    switch (top()) {
      case F::Skip:
        if (v.kind == Val::Object || v.kind == Val::Array) ++depth_;
        return true;
      case F::Capture:
        return forward(v);
      case F::Root:
        if (v.kind == Val::Null) return true;  // a null file leaves the fresh state
        if (v.kind != Val::Object) return wrong("state", v, "an object");
        stack_.push_back(F::Top);
        return true;
      case F::Top:
        return topValue(v);
      case F::Sent:
        // Null counts as an empty mark, as it does in the map. Repeated keys are not merged here;
        // Add just notes that the order is broken. Other kinds fall through to the type error
        // below.
        if (entries_ && (v.kind == Val::Null || v.kind == Val::String)) {
          entries_->Add(key_, v.kind == Val::Null ? std::string_view() : *v.s);
          return true;
        }
        if (v.kind == Val::Null) {
          s_.Sent.insert_or_assign(s_.Sent.end(), std::move(key_), std::string());
          return true;
        }
        if (v.kind != Val::String) return wrong(kStateKeys.sent, v, "a string");
        // Files are written in key order, so the end is the right place almost always.
        s_.Sent.insert_or_assign(s_.Sent.end(), std::move(key_), std::move(*v.s));
        return true;
      case F::Rosters:
        if (v.kind == Val::Null) {
          s_.GuildRosters.insert_or_assign(std::move(key_), SentRoster{});
          return true;
        }
        if (v.kind != Val::Object) return wrong(kStateKeys.guildRosters, v, "an object");
        // The roster's own field names will overwrite key_, so the guild's key is set aside until
        // the closing brace. Tally marks and spots do the same with theirs.
        rosterKey_ = std::move(key_);
        roster_ = SentRoster{};
        stack_.push_back(F::Roster);
        return true;
      case F::Roster:
        return rosterValue(v);
      case F::Tally:
        // Null lands here too, unlike in the rosters, where it gives an empty entry.
        if (v.kind != Val::Object) {
          // Not a mark at all: the entry goes alone.
          dropTallyMark(s_, std::move(key_),
                        fmt::format("{}: cannot read {} as an object", kStateKeys.combatTally,
                                    kindName(v.kind)));
          return skip(v);
        }
        tallyKey_ = std::move(key_);
        tally_ = TallyMark{};
        markFault_.clear();
        stack_.push_back(F::TallyMark);
        return true;
      case F::TallyMark:
        return tallyValue(v);
      case F::Apart:
        if (v.kind != Val::Object) return wrong(kTallyKeys.apart, v, "an object");
        spotKey_ = std::move(key_);
        spot_ = TallySpot{};
        stack_.push_back(F::Spot);
        return true;
      case F::Spot:
        return spotValue(v);
      case F::Flushes: {
        int64_t at = 0;
        // intValue would let null through and leave 0, a real offset, so null is caught first.
        if (v.kind == Val::Null)
          return bad(fmt::format("{}: cannot read null as an offset", kTallyKeys.flushes), v);
        // An element of the wrong kind also returns true and a 0 is pushed for it, but the fault
        // is recorded by then and the list goes with its mark.
        if (!placeValue(kTallyKeys.flushes, v, at)) return false;
        tally_.Flushes.push_back(at);
        return true;
      }
    }
    return true;
  }

  // When a key appears twice, null has two effects: on the scalar fields it keeps what the earlier
  // one set, while on the three maps it empties what the earlier one filled.
  bool topValue(const Val& v) {
    const StateKeys& k = kStateKeys;
    if (key_ == k.installId) return textValue(key_, v, s_.InstallID);
    if (key_ == k.trustedCheckpoint) return textValue(key_, v, s_.TrustedCheckpoint);
    if (key_ == k.keyRegistered) {
      if (v.kind == Val::Null) return true;
      if (v.kind != Val::Bool) return wrong(key_, v, "a boolean");
      s_.KeyRegistered = v.b;
      return true;
    }
    if (key_ == k.lastUpload) {
      if (v.kind == Val::Null) return true;
      if (v.kind != Val::String) return wrong(key_, v, "a time");
      // Two levels of optional: an empty outer one means the text is no time and fails the file,
      // while an empty inner one is a valid time that reads as absent, such as
      // 0001-01-01T00:00:00Z.
      auto t = parseTime(*v.s);
      if (!t)
        return fail(fmt::format("{}: {} is not an RFC 3339 time", k.lastUpload, base::Quote(*v.s)));
      s_.LastUpload = *t;
      return true;
    }
    if (key_ == k.addonSeedAt) return intValue(key_, v, s_.AddonSeedAt);
    if (key_ == k.sent) {
      if (v.kind == Val::Null) {
        s_.Sent.clear();
        if (entries_) entries_->Clear();
        return true;
      }
      if (v.kind != Val::Object) return wrong(key_, v, "an object");
      stack_.push_back(F::Sent);
      return true;
    }
    if (key_ == k.guildRosters) {
      if (v.kind == Val::Null) {
        s_.GuildRosters.clear();
        return true;
      }
      if (v.kind != Val::Object) return wrong(key_, v, "an object");
      stack_.push_back(F::Rosters);
      return true;
    }
    if (key_ == k.tallyWatermark) return watermarkValue(v);
    if (key_ == k.combatTally) {
      if (v.kind == Val::Null) {
        s_.CombatTally.clear();
        // The dropped list came from the same object as the marks, so the two are cleared
        // together.
        s_.DroppedTally.marks.clear();
        return true;
      }
      if (v.kind != Val::Object) return wrong(key_, v, "an object");
      stack_.push_back(F::Tally);
      return true;
    }
    return skip(v);
  }

  // The tally's watermark. One that doesn't read (not a whole number, or below zero) can't say
  // which logs were finished: a row sent twice can never be taken back, so every log written
  // before now counts as finished, as for a mark that doesn't read. Null is none.
  bool watermarkValue(const Val& v) {
    if (v.kind == Val::Null) return true;
    if (v.kind == Val::Int && v.i >= 0) {
      s_.TallyWatermark = v.i;
      return true;
    }
    if (v.kind == Val::Uint && v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
      s_.TallyWatermark = int64_t(v.u);
      return true;
    }
    // This doesn't go through wrong(), which would fail the whole file from this context. So -1,
    // 1.5 and "x" all give the present time, and skip steps over an object or array.
    s_.TallyWatermark = base::UnixNanos(base::SystemClock().Now());
    return skip(v);
  }

  bool tallyValue(const Val& v) {
    const TallyKeys& k = kTallyKeys;
    // A null in place of what names the log or a cursor would read as a cursor at the log's start,
    // and send its rows again: it spoils the mark. (A null row, read or time stands for one that
    // holds back no more than the field left out.)
    if (v.kind == Val::Null && (key_ == k.head || key_ == k.offset || key_ == k.flushed ||
                                key_ == k.flushes || key_ == k.apart))
      return bad(fmt::format("{}: cannot read null", key_), v);
    if (key_ == k.head) return textValue(k.head, v, tally_.Head);
    if (key_ == k.offset) return placeValue(k.offset, v, tally_.Offset);
    // At is the one number of a mark that may be negative; the offsets and counts beside it go
    // through placeValue.
    if (key_ == k.at) return intValue(k.at, v, tally_.At);
    if (key_ == k.read) return placeValue(k.read, v, tally_.Read);
    if (key_ == k.cut) return placeValue(k.cut, v, tally_.Cut);
    if (key_ == k.written) return placeValue(k.written, v, tally_.Written);
    if (key_ == k.row) return textValue(k.row, v, tally_.Row);
    if (key_ == k.flushed) return boolValue(k.flushed, v, tally_.Flushed);
    if (key_ == k.flushes) {
      if (v.kind != Val::Array) return wrong(k.flushes, v, "an array");
      stack_.push_back(F::Flushes);
      return true;
    }
    if (key_ == k.apart) {
      if (v.kind != Val::Object) return wrong(k.apart, v, "an object");
      stack_.push_back(F::Apart);
      return true;
    }
    return skip(v);
  }

  // One entry of a mark's "apart".
  bool spotValue(const Val& v) {
    const TallyKeys& k = kTallyKeys;
    // Faults found here are recorded against the enclosing mark, so one bad spot drops the mark
    // with all its other spots. A null row is accepted and leaves Row empty.
    if (v.kind == Val::Null && (key_ == k.offset || key_ == k.flushed))
      return bad(fmt::format("{}: cannot read null", key_), v);
    if (key_ == k.offset) return placeValue(k.offset, v, spot_.Offset);
    if (key_ == k.row) return textValue(k.row, v, spot_.Row);
    if (key_ == k.flushed) return boolValue(k.flushed, v, spot_.Flushed);
    return skip(v);
  }

  bool rosterValue(const Val& v) {
    const RosterKeys& k = kRosterKeys;
    if (key_ == k.sentAt) return intValue(k.sentAt, v, roster_.SentAt);
    if (key_ == k.report) {
      if (v.kind == Val::Null) return true;
      if (v.kind != Val::Object) return wrong(k.report, v, "an object");
      writer_ = base::JsonWriter(false);
      // The Forwarder keeps a reference to writer_, a member of this same object, so a Decoder
      // must not be copied or moved while a capture is open.
      capture_.emplace(writer_);
      stack_.push_back(F::Capture);
      // The event that opened the report has been used up by this call, so it is replayed by hand.
      // It brings the capture to depth 1, and the matching close brings it back to 0.
      return captured(capture_->start_object(0));
    }
    return skip(v);
  }

  bool forward(const Val& v) {
    switch (v.kind) {
      case Val::Null:
        return capture_->null();
      case Val::Bool:
        return capture_->boolean(v.b);
      case Val::Int:
        return capture_->number_integer(v.i);
      case Val::Uint:
        return capture_->number_unsigned(v.u);
      case Val::Float:
        return true;  // handled in number_float
      case Val::String:
        return capture_->string(*v.s);
      case Val::Object:
        return captured(capture_->start_object(0));
      case Val::Array:
        return captured(capture_->start_array(0));
    }
    return true;
  }
  // A report nested too deep fails the file: it would be written back many times its size.
  bool captured(bool ok) {
    // The start methods return false for excess depth alone, and the guild's key in the message
    // shows which report to look at.
    if (!ok && capture_->tooDeep)
      return fail(fmt::format("{}: {} of {} {}", kStateKeys.guildRosters, kRosterKeys.report,
                              base::Quote(rosterKey_), tooDeepText()));
    return ok;
  }

  bool end(bool object) {
    switch (top()) {
      case F::Skip:
        if (--depth_ == 0) stack_.pop_back();
        return true;
      case F::Capture:
        if (object)
          capture_->end_object();
        else
          capture_->end_array();
        // Depth 0 means the report's own brace has just closed. For {"a":[1]} the depth runs 1, 2,
        // 1, 0, so the inner bracket does not end the capture.
        if (capture_->depth() == 0) {
          stack_.pop_back();
          roster_.Report = writer_.Take();
          capture_.reset();
        }
        return true;
      case F::Roster:
        stack_.pop_back();
        // The roster is stored at its closing brace, complete. If a guild appears twice, the later
        // entry replaces the earlier one.
        s_.GuildRosters.insert_or_assign(std::move(rosterKey_), std::move(roster_));
        return true;
      case F::Flushes:
        stack_.pop_back();
        return true;
      case F::Spot:
        stack_.pop_back();
        tally_.Apart.insert_or_assign(std::move(spotKey_), std::move(spot_));
        return true;
      case F::TallyMark:
        stack_.pop_back();
        // A mark is judged as a whole once all its fields are read, so a fault in its last field
        // still discards the good ones before it.
        if (markFault_.empty())
          keepTallyMark(s_, std::move(tallyKey_), std::move(tally_));
        else
          dropTallyMark(s_, std::move(tallyKey_), std::move(markFault_));
        // A moved-from string has no guaranteed content, and the next test for a fault relies on
        // this one being empty.
        markFault_.clear();
        return true;
      default:
        // The plain containers have stored their entries along the way and need no more than the
        // pop. Root is not popped, since a value that isn't an object opens no context on it, so
        // top() has something to read throughout.
        stack_.pop_back();
        return true;
    }
  }

  State& s_;
  SentEntries* entries_;
  std::vector<F> stack_{F::Root};
  std::string key_;
  // Has meaning only while Skip is on top. One counter is enough, because containers inside a
  // skipped value raise it and push nothing.
  int depth_ = 0;
  std::string rosterKey_;
  SentRoster roster_;
  std::string tallyKey_;
  TallyMark tally_;
  // The first fault of the mark being read (empty: none so far).
  std::string markFault_;
  std::string spotKey_;
  TallySpot spot_;
  base::JsonWriter writer_;
  std::optional<Forwarder> capture_;
};

}  // namespace

// Flushes end up ascending without repeats, so 30, 10, 30 becomes 10, 30. Together with
// dropTallyMark this keeps a log either among the marks or among the dropped ones, not both, and
// the last entry read for a log decides which.
void keepTallyMark(State& s, std::string log, TallyMark mark) {
  std::sort(mark.Flushes.begin(), mark.Flushes.end());
  mark.Flushes.erase(std::unique(mark.Flushes.begin(), mark.Flushes.end()), mark.Flushes.end());
  std::erase_if(s.DroppedTally.marks, [&](const DroppedMark& d) { return d.Log == log; });
  // The moves come last because the erase above still compares against log.
  s.CombatTally.insert_or_assign(std::move(log), std::move(mark));
}

void dropTallyMark(State& s, std::string log, std::string why) {
  if (auto it = s.CombatTally.find(log); it != s.CombatTally.end()) s.CombatTally.erase(it);
  auto& dropped = s.DroppedTally.marks;
  auto it = std::find_if(dropped.begin(), dropped.end(),
                         [&](const DroppedMark& d) { return d.Log == log; });
  // A log is listed once, with its latest reason. The search is linear through the dropped marks.
  if (it != dropped.end())
    it->Why = std::move(why);
  else
    dropped.push_back({std::move(log), std::move(why)});
}

std::string negativeText(std::string_view field, int64_t v) {
  return fmt::format("{}: {} is negative", field, v);
}

void SentEntries::Add(std::string_view key, std::string_view mark) {
  // Must run before the push, while back() is still the previous entry. An equal key also clears
  // sorted_, so sorted_ stands for strictly rising keys with no duplicates.
  if (!entries_.empty() && !(this->key(entries_.back()) < key)) sorted_ = false;
  // The position is taken before the appends, and the mark follows its key directly. Adding "ab"
  // with "x" and then "c" with an empty mark records 0, 2, 1 and 3, 1, 0. Positions stay valid
  // when bytes_ grows and moves, as pointers would not.
  entries_.push_back({bytes_.size(), key.size(), mark.size()});
  bytes_.append(key);
  bytes_.append(mark);
}

void SentEntries::Clear() {
  bytes_.clear();
  entries_.clear();
  sorted_ = true;
}

// Fields are stored as they are read, so after a failure out may be partly filled and should not
// be used. Text after the first value is a failure as well.
base::Result<void> decodeStateGeneral(std::string_view text, State& out, SentEntries* sent) {
  Decoder d(out, sent);
  try {
    if (json::sax_parse(text.begin(), text.end(), &d)) return {};
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return base::Fail(base::Error(d.error.empty() ? std::string("malformed JSON") : d.error));
}

// Output goes to w while parsing, so a failure can leave part of the value written there.
std::optional<std::string> copyJson(std::string_view text, base::JsonWriter& w) {
  Forwarder f(w);
  try {
    if (json::sax_parse(text.begin(), text.end(), &f)) return std::nullopt;
  } catch (const std::exception& e) {
    return "is not JSON: " + std::string(e.what());
  }
  // Tested first because a stop for depth leaves error empty and would otherwise be reported as
  // malformed JSON.
  if (f.tooDeep) return tooDeepText();
  return "is not JSON: " + (f.error.empty() ? std::string("malformed JSON") : f.error);
}

}  // namespace ostrel::state::detail
