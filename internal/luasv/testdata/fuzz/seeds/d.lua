
OstrelDB = {
	["accountMark"] = "A7K2Q9",
	["faction"] = "Horde",
	["chains"] = {
		["Kezzik-Aggra"] = 1,
		["Lyssa-Aggra"] = 1,
		["Thrallbane-Aggra"] = 1,
	},
	["records"] = {
		["Lyssa-Aggra:1"] = {
			["hash"] = "d48c1169",
			["seq"] = 1,
			["t"] = 1700000474,
			["id"] = "Lyssa-Aggra:1",
			["kind"] = "kill",
			["prev"] = "0",
			["data"] = {
				["victimName"] = "Gwyn-Draenor",
			},
			["origin"] = "Lyssa-Aggra",
		},
		["Thrallbane-Aggra:1"] = {
			["data"] = {
				["victimName"] = "Faolan-Kazzak",
			},
			["id"] = "Thrallbane-Aggra:1",
			["origin"] = "Thrallbane-Aggra",
			["seq"] = 1,
			["t"] = 1700000610,
			["kind"] = "assist",
			["hash"] = "8f86148a",
			["prev"] = "0",
		},
		["Kezzik-Aggra:1"] = {
			["origin"] = "Kezzik-Aggra",
			["id"] = "Kezzik-Aggra:1",
			["t"] = 1700000200,
			["seq"] = 1,
			["prev"] = "0",
			["kind"] = "kill",
			["hash"] = "e9ee11c1",
			["data"] = {
				["victimName"] = "Eryn-Draenor",
			},
		},
	},
}
