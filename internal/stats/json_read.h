// Reading the zones data file's JSON: members are matched by name without regard to letter case
// (the last matching member wins), unknown members are ignored, and a null value reads as an
// absent one. Included only by this package's sources.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace ostrel::stats {

using Json = nlohmann::ordered_json;

base::Result<Json> parseJson(std::string_view data);

// The member of obj named `name` (letter case aside), or null when absent or JSON null.
const Json* member(const Json& obj, std::string_view name);

// Field readers: an absent or null value leaves `out` alone; a value of another type fails with
// "json: <path>: want <kind>".
base::Result<void> readString(const Json* v, std::string& out, const std::string& path);
base::Result<void> readInt(const Json* v, int& out, const std::string& path);
base::Result<void> readFloat(const Json* v, double& out, const std::string& path);
// Succeeds for an object, or for an absent value (then *present is false).
base::Result<void> wantObject(const Json* v, bool& present, const std::string& path);
base::Result<void> wantArray(const Json* v, bool& present, const std::string& path);

}  // namespace ostrel::stats
