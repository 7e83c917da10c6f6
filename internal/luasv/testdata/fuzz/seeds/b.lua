OstrelDB = {
	["records"] = {
		["A:1"] = {
			["kind"] = "kill", -- c
			["s"] = "\65\n\\\"x",
		},
	},
}
