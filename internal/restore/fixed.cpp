// The restore addon's fixed files and the header of its generated ones.
#include "internal/restore/restore.h"

namespace ostrel::restore {

const std::string_view kToc = R"toc(## Interface: 16001
## Title: Ostrel Restore
## Notes: Keeps the Ostrel addon's saved data on WoW Razariz. Written by the Ostrel desktop app; fills in only what the game didn't load.
## Version: 1

Restore.lua
Account.lua
Characters.lua
)toc";

// Loaded first: collects the copies that Account.lua and Characters.lua file with ns.Add, and
// hands them out when the main addon has loaded, only for variables the game left nil.
const std::string_view kRestoreLua =
    R"lua(-- Written by the Ostrel desktop app; rewritten whenever the game saves.
-- As each addon loads, any saved variable the game left empty (nil) is set from
-- the app's copy and noted in OstrelRestoreFilled; what the game did load stays.

local _, ns = ...
ns.pending = {}
OstrelRestoreFilled = {}

function ns.Add(addon, name, load)
  local list = ns.pending[addon]
  if not list then
    list = {}
    ns.pending[addon] = list
  end
  list[name] = load
end

local frame = CreateFrame("Frame")
frame:RegisterEvent("ADDON_LOADED")
frame:SetScript("OnEvent", function(self, event, addon)
  local list = ns.pending[addon]
  if not list then
    return
  end
  ns.pending[addon] = nil
  for name, load in pairs(list) do
    if _G[name] == nil then
      _G[name] = load()
      OstrelRestoreFilled[name] = true
    end
  end
end)
)lua";

const std::string_view kGeneratedHeader =
    "-- Written by the Ostrel desktop app. Do not edit: it is rewritten when the game saves.\n"
    "local _, ns = ...\n"
    "local character = (string.gsub(UnitName(\"player\") or \"\", \" \", \"-\"))\n";

}  // namespace ostrel::restore
