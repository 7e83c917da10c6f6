// What the client's own files share: the description of one endpoint, and the check that an
// answer holds its fields.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "internal/apiclient/apiclient.h"

namespace ostrel::apiclient::detail {

enum class Signing { Signed, Unsigned };

struct Endpoint {
  std::string_view method;
  std::string_view path;  // the call's path, appended to the base address
  Signing signing = Signing::Signed;
  size_t limit = kAnswerLimit;  // the answer-size limit
};

// The first of the keys that the JSON text's top-level object lacks, a key whose value is null
// counting as lacking; absent when it holds them all. Text that is not a JSON object lacks the
// first key.
std::optional<std::string_view> MissingKey(std::string_view json,
                                           std::initializer_list<std::string_view> keys);

}  // namespace ostrel::apiclient::detail
