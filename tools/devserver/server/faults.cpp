// Reading fault scripts from JSON.
#include <nlohmann/json.hpp>

#include "tools/devserver/server/devserver.h"

namespace ostrel::devserver {

namespace {

// Turns JSON text into a list of Fault values, refusing the whole input at the first bad entry.
// ParseFaults parses the text and passes each object to one(), which checks and copies the fields
// in turn and uses integer() for the numeric ones. Nothing is shared between calls, and errors
// travel back as failed Results. Unknown keys are ignored, so a misspelt optional key leaves its
// default in place.
base::Result<int64_t> integer(const nlohmann::json& j, const char* key, int64_t lo, int64_t hi,
                              int64_t fallback) {
  if (!j.contains(key)) return fallback;
  const auto& v = j[key];
  // A key that is present but null fails here; the fallback covers absent keys only. 2.0 fails
  // too, being a float in JSON.
  if (!v.is_number_integer()) return base::Failf("fault {}: want an integer", key);
  // An unsigned value above the int64_t maximum wraps to a negative here, and the range check
  // still refuses it because every caller passes a lo of 0 or 1.
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) return base::Failf("fault {}: {} is not within {} to {}", key, n, lo, hi);
  return n;
}

base::Result<Fault> one(const nlohmann::json& j) {
  if (!j.is_object()) return base::Failf("a fault is a JSON object");
  Fault f;
  if (!j.contains("path") || !j["path"].is_string() || j["path"].get<std::string>().empty())
    return base::Failf("fault path: want a path");
  f.path = j["path"].get<std::string>();
  OSTREL_ASSIGN_OR_RETURN(int64_t status, integer(j, "status", 0, 599, 0));
  // integer() lets 0 to 599 through so that 0 can stand for no status given; 42 passes there and
  // is refused here.
  if (status != 0 && status < 100)
    return base::Failf("fault status: {} is not an HTTP status", status);
  f.status = int(status);
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) return base::Failf("fault headers: want an object");
    for (const auto& [k, v] : j["headers"].items()) {
      if (!v.is_string()) return base::Failf("fault header {}: want a text", k);
      std::string value = v.get<std::string>();
      // A colon would end the name early, and a CR or LF would end the header line and let the
      // rest be read as another header.
      if (k.empty() || k.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        return base::Failf("fault header {}: not a valid header", k);
      f.headers.emplace_back(k, std::move(value));
    }
  }
  if (j.contains("body")) {
    if (!j["body"].is_string()) return base::Failf("fault body: want a text");
    f.body = j["body"].get<std::string>();
    if (f.body->size() > kMaxFaultBody) return base::Failf("fault body: too large");
  }
  OSTREL_ASSIGN_OR_RETURN(int64_t delay, integer(j, "delayMs", 0, kMaxDelay.count(), 0));
  f.delay = std::chrono::milliseconds(delay);
  if (j.contains("signature")) {
    // A value that is not a string becomes empty text, which matches no branch and so gets the
    // same error as an unknown word.
    std::string sig = j["signature"].is_string() ? j["signature"].get<std::string>() : "";
    if (sig == "good") {
      f.signature = Fault::Signature::Good;
    } else if (sig == "missing") {
      f.signature = Fault::Signature::Missing;
    } else if (sig == "bad") {
      f.signature = Fault::Signature::Bad;
    } else {
      return base::Failf("fault signature: want \"good\", \"missing\" or \"bad\"");
    }
  }
  OSTREL_ASSIGN_OR_RETURN(int64_t size, integer(j, "size", 0, kMaxFaultBody, 0));
  f.size = size_t(size);
  OSTREL_ASSIGN_OR_RETURN(int64_t truncate, integer(j, "truncate", 0, kMaxFaultBody, 0));
  f.truncate = size_t(truncate);
  OSTREL_ASSIGN_OR_RETURN(int64_t times, integer(j, "times", 1, kMaxFaults, 1));
  f.times = int(times);
  OSTREL_ASSIGN_OR_RETURN(int64_t skip, integer(j, "skip", 0, kMaxFaults, 0));
  f.skip = int(skip);
  return f;
}

}  // namespace

base::Result<std::vector<Fault>> ParseFaults(std::string_view json) {
  // The false argument turns off exceptions, so malformed text yields a discarded value to test
  // for.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Failf("faults: not JSON");
  std::vector<Fault> out;
  // A lone object counts as a list of one, and an empty array gives an empty list without error.
  if (j.is_array()) {
    if (j.size() > kMaxFaults) return base::Failf("faults: more than {}", kMaxFaults);
    for (const auto& e : j) {
      OSTREL_ASSIGN_OR_RETURN(Fault f, one(e));
      out.push_back(std::move(f));
    }
  } else {
    OSTREL_ASSIGN_OR_RETURN(Fault f, one(j));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace ostrel::devserver
