// What the catch-up entry's files share: the section builders of entryTable and the guild-war
// keys' conversion.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/linkaddon/catchup.h"
#include "internal/luasv/luasv.h"
#include "internal/protocol/catchup.h"

namespace ostrel::linkaddon::detail {

// The eight guild-war keys, in the order setWars sets them.
inline constexpr std::string_view kWarKeys[] = {"guild",   "guilds", "declare", "wars",
                                                "warLive", "marks",  "owners",  "ladders"};

// One record's row in the entry's "records" list (its fields under kRowKeys).
luasv::TablePtr recordRow(const record::Record& r);

// Section builders of entryTable.
luasv::TablePtr challengesTable(const protocol::Challenges& c);
luasv::TablePtr guildKosTable(const std::vector<protocol::GuildKosBook>& books);
luasv::TablePtr eventsTable(const std::vector<protocol::CalendarEvent>& events);
luasv::TablePtr racesTable(const protocol::RaceState& r);
luasv::TablePtr actionsTable(const std::map<std::string, ActionAnswer>& actions);

// Sets the war keys in the entry: the state encoded as the wire encodes it, read back with every
// number kept as its decimal text, the open declarations' races lifted into their rows, and each
// war key that holds a value converted to Lua. An error names the key ("wars: ...") and may
// leave the keys set before it in the entry.
base::Result<void> setWars(const luasv::TablePtr& entry, const protocol::WarsState& w);

// The war keys of a JSON text, converted as setWars converts them (the step after encoding),
// into the entry.
base::Result<void> setWarsFromJSON(const luasv::TablePtr& entry, std::string_view json);

}  // namespace ostrel::linkaddon::detail
