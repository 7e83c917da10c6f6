// Percent-escaping of one path segment of a web address, as the client escapes the IDs it puts
// into its own paths; callers that build addresses of the service (a player's page) use it too.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::apiclient {

// Escapes a text to stand as one path segment: letters, digits and "-_.~$&+:=@" stay, every
// other byte becomes "%XX" (upper-case hex), so "/" becomes "%2F" and a blank "%20".
std::string PathEscape(std::string_view segment);

}  // namespace ostrel::apiclient
