
OstrelDB = {
	["accountMark"] = "A7K2Q9",
	["hooks"] = {
		["onLogin"] = nil --[[ skipped inline function ]],
		["frame"] = nil --[[ skipped userdata ]],
		["self"] = nil --[[ skipped recursive table ]],
		["ratio"] = nil --[[ nan ]],
		["kept"] = 0.25,
	},
	["records"] = {
		{
			["kind"] = "kill",
			["seq"] = 1,
			["note"] = "--[[ not a comment ]]",
		}, -- [1]
		nil --[[ skipped inline function ]], -- [2]
		{
			["kind"] = "duel",
			["seq"] = 3,
			["score"] = nil --[[ nan ]],
		}, -- [3]
		nil --[[ skipped userdata ]], -- [4]
		nil --[[ skipped recursive table ]], -- [5]
		nil --[[ nan ]], -- [6]
		"last", -- [7]
	},
	--[==[ a note over several lines,
	with ]] and ]=] and [[ inside
	]==]
	["faction"] = "Horde",
}
OstrelSeen = nil --[[ skipped userdata ]]
OstrelCount = 3 --[=[ ]] ]=] OstrelAfter = {--[[a]]1--[[b]],--[[c]]}
