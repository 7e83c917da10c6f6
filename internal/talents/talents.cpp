#include "internal/talents/talents.h"

namespace ostrel::talents {

const base::Error errNotImportString = base::Error::Sentinel("talents: not a talent import string");
const base::Error errVersion = base::Error::Sentinel("talents: serialization version not supported");
const base::Error errUnknownSpec = base::Error::Sentinel("talents: spec not known in this client build");
const base::Error errNoFit = base::Error::Sentinel("talents: the string doesn't fit the spec's tree");

std::vector<Node> Named(std::string_view) { return {}; }
base::Result<std::shared_ptr<const Loadout>> Decode(std::string_view) { return base::Fail(errNotImportString); }
std::string Spec(const Loadout&) { return ""; }
std::vector<std::string> Key(const Loadout&, size_t) { return {}; }
std::optional<Node> Has(const Loadout*, std::string_view) { return std::nullopt; }
std::string DisplaySpec(int, std::string_view, const Loadout*) { return ""; }
base::Result<void> Init() { return {}; }

}  // namespace ostrel::talents
