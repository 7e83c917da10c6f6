// What the client's own files share: the description of one endpoint.
#pragma once

#include <cstddef>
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

}  // namespace ostrel::apiclient::detail
