#!/usr/bin/env python3
"""Writes data/racezones.json, the zones data file built into the program.

For each contestable zone of the open world it holds a race map (three capture points, the
middle one weighing 1.2) and, for all but two zones, a war map: a Horde and an Alliance base,
each with the place where players arrive, and three lanes ("top", "mid", "bot") of four capture
points from the Horde side to the Alliance side (Horde inhibitor, Horde tower, Alliance tower,
Alliance inhibitor).

The places below are hand-picked spots on each zone map (0 to 100 on both axes); the lanes are
laid out between the two bases by this script. Run it from the repository's root:

    python3 tools/racezones/generate.py            # writes data/racezones.json
    python3 tools/racezones/generate.py --check    # fails when the file is out of date
"""

import json
import math
import re
import sys
from pathlib import Path

EK = "Eastern Kingdoms"
KAL = "Kalimdor"

# name, map ID, continent, short key (None: the file key), three race points (name, x, y),
# Horde base (name, x, y), Alliance base (name, x, y) or None for a zone with no war map.
ZONES = [
    ("Alterac Mountains", 1416, EK, None,
     [("Ruins of Alterac", 39, 50), ("Corrahn's Dagger", 47, 58), ("Strahnbrad", 61, 43)],
     ("Sofera's Naze", 57, 68), ("Dalaran", 20, 80)),
    ("Arathi Highlands", 1417, EK, "ah",
     [("Northfold Manor", 30, 30), ("Dabyrie's Farmstead", 56, 38), ("Witherbark Village", 68, 68)],
     ("Hammerfall", 73, 33), ("Refuge Pointe", 46, 47)),
    ("Badlands", 1418, EK, None,
     [("Angor Fortress", 42, 27), ("Agmond's End", 52, 58), ("Camp Boff", 40, 80)],
     ("Kargath", 6, 45), ("Hammertoe's Digsite", 53, 34)),
    ("Blasted Lands", 1419, EK, None,
     [("Altar of Storms", 35, 45), ("Rise of the Defiler", 45, 42), ("The Dark Portal", 54, 55)],
     ("Dreadmaul Hold", 42, 14), ("Nethergarde Keep", 65, 20)),
    ("Silverpine Forest", 1421, EK, None,
     [("Fenris Isle", 65, 25), ("Olsen's Farthing", 46, 49), ("Ambermill", 62, 64)],
     ("The Sepulcher", 44, 41), ("The Greymane Wall", 45, 84)),
    ("Western Plaguelands", 1422, EK, None,
     [("Felstone Field", 37, 56), ("Andorhal", 42, 68), ("Dalson's Tears", 46, 52)],
     ("The Bulwark", 27, 57), ("Chillwind Camp", 43, 84)),
    ("Eastern Plaguelands", 1423, EK, None,
     [("Crown Guard Tower", 35, 68), ("Eastwall Tower", 61, 43), ("Northpass Tower", 52, 21)],
     ("Thondroril River", 10, 60), ("Light's Hope Chapel", 81, 59)),
    ("Hillsbrad Foothills", 1424, EK, "hb",
     [("Azurelode Mine", 29, 65), ("Darrow Hill", 50, 35), ("Nethander Stead", 70, 68)],
     ("Tarren Mill", 62, 20), ("Southshore", 51, 57)),
    ("The Hinterlands", 1425, EK, None,
     [("Quel'Danil Lodge", 33, 47), ("Skulk Rock", 56, 43), ("Shaol'watha", 72, 53)],
     ("Revantusk Village", 78, 80), ("Aerie Peak", 14, 46)),
    ("Searing Gorge", 1427, EK, None,
     [("Firewatch Ridge", 27, 42), ("The Cauldron", 50, 52), ("Grimsilt Dig Site", 65, 62)],
     ("Blackchar Cave", 23, 78), ("Dustfire Valley", 72, 28)),
    ("Burning Steppes", 1428, EK, None,
     [("Altar of Storms", 20, 32), ("Ruins of Thaurissan", 63, 38), ("Dreadmaul Rock", 80, 43)],
     ("Flame Crest", 65, 24), ("Morgan's Vigil", 84, 68)),
    ("Deadwind Pass", 1430, EK, None,
     [("Deadman's Crossing", 47, 42), ("The Vice", 57, 63), ("Karazhan", 47, 75)],
     None, None),
    ("Duskwood", 1431, EK, None,
     [("Raven Hill", 18, 56), ("Brightwood Grove", 62, 36), ("The Rotting Orchard", 65, 73)],
     ("Addle's Stead", 20, 70), ("Darkshire", 75, 47)),
    ("Loch Modan", 1432, EK, None,
     [("Silver Stream Mine", 35, 20), ("Ironband's Excavation Site", 64, 66),
      ("Mo'grosh Stronghold", 70, 25)],
     ("Valley of Kings", 20, 76), ("Thelsamar", 35, 47)),
    ("Redridge Mountains", 1433, EK, None,
     [("Render's Camp", 37, 15), ("Alther's Mill", 52, 44), ("Stonewatch Falls", 55, 67)],
     ("Render's Valley", 72, 75), ("Lakeshire", 28, 48)),
    ("Stranglethorn Vale", 1434, EK, None,
     [("Nesingwary's Expedition", 35, 11), ("Gurubashi Arena", 31, 46), ("Mistvale Valley", 31, 64)],
     ("Grom'gol Base Camp", 32, 29), ("Rebel Camp", 37, 4)),
    ("Swamp of Sorrows", 1435, EK, None,
     [("Misty Valley", 14, 35), ("Pool of Tears", 61, 55), ("Stagalbog", 65, 76)],
     ("Stonard", 46, 55), ("The Harborage", 28, 32)),
    ("Westfall", 1436, EK, None,
     [("Gold Coast Quarry", 30, 45), ("Moonbrook", 43, 70), ("Saldean's Farm", 56, 31)],
     ("The Dust Plains", 63, 74), ("Sentinel Hill", 56, 47)),
    ("Wetlands", 1437, EK, None,
     [("Sundown Marsh", 30, 30), ("Angerfang Encampment", 47, 47), ("Thelgen Rock", 62, 57)],
     ("Direforge Hill", 62, 30), ("Menethil Harbor", 10, 60)),
    ("Riverglades", 2548, EK, None,
     [("Stillwater Ford", 30, 40), ("Mossback Crossing", 50, 50), ("Reedmarsh", 70, 60)],
     ("Thornhollow Camp", 80, 25), ("Riverwatch", 20, 75)),
    ("The Barrens", 1413, KAL, None,
     [("The Forgotten Pools", 45, 22), ("Lushwater Oasis", 46, 39), ("The Stagnant Oasis", 55, 42)],
     ("The Crossroads", 52, 30), ("Northwatch Hold", 61, 55)),
    ("Darkshore", 1439, KAL, None,
     [("Bashal'Aran", 44, 36), ("Ameth'Aran", 43, 58), ("Grove of the Ancients", 43, 80)],
     ("Remtravel's Excavation", 36, 85), ("Auberdine", 37, 44)),
    ("Ashenvale", 1440, KAL, "av",
     [("Thistlefur Village", 38, 30), ("Raynewood Retreat", 60, 50), ("Mystral Lake", 50, 67)],
     ("Splintertree Post", 73, 62), ("Astranaar", 36, 50)),
    ("Thousand Needles", 1441, KAL, None,
     [("Highperch", 12, 37), ("Windbreak Canyon", 38, 30), ("Splithoof Crag", 41, 40)],
     ("Freewind Post", 46, 50), ("Camp E'thok", 65, 85)),
    ("Stonetalon Mountains", 1442, KAL, None,
     [("The Charred Vale", 33, 70), ("Windshear Crag", 65, 48), ("Mirkfallon Lake", 48, 40)],
     ("Sun Rock Retreat", 47, 61), ("Stonetalon Peak", 37, 8)),
    ("Desolace", 1443, KAL, None,
     [("Thunder Axe Fortress", 55, 28), ("Kodo Graveyard", 52, 58), ("Mannoroc Coven", 53, 77)],
     ("Shadowprey Village", 24, 72), ("Nijel's Point", 66, 9)),
    ("Feralas", 1444, KAL, None,
     [("The Twin Colossals", 45, 17), ("Dire Maul", 59, 44), ("Lower Wilds", 83, 46)],
     ("Camp Mojache", 75, 44), ("Feathermoon Stronghold", 31, 43)),
    ("Dustwallow Marsh", 1445, KAL, None,
     [("Witch Hill", 55, 27), ("The Quagmire", 45, 50), ("Wyrmbog", 48, 75)],
     ("Brackenwall Village", 36, 31), ("Theramore Isle", 66, 49)),
    ("Tanaris", 1446, KAL, None,
     [("Noonshade Ruins", 60, 35), ("Broken Pillar", 52, 45), ("Dunemaul Compound", 41, 57)],
     ("Thistleshrub Valley", 28, 62), ("Lost Rigger Cove", 73, 47)),
    ("Azshara", 1447, KAL, None,
     [("Legash Encampment", 55, 20), ("Ruins of Eldarath", 37, 53), ("Temple of Arkkoran", 78, 42)],
     ("Valormok", 22, 52), ("Talrendis Point", 12, 78)),
    ("Felwood", 1448, KAL, None,
     [("Jaedenar", 37, 60), ("Bloodvenom Falls", 40, 43), ("Irontree Woods", 48, 22)],
     ("Bloodvenom Post", 34, 53), ("Talonbranch Glade", 62, 25)),
    ("Un'Goro Crater", 1449, KAL, None,
     [("Golakka Hot Springs", 31, 50), ("Fire Plume Ridge", 51, 50), ("The Slithering Scar", 62, 78)],
     ("The Marshlands", 75, 50), ("Lakkari Tar Pits", 48, 18)),
    ("Moonglade", 1450, KAL, None,
     [("Stormrage Barrow Dens", 33, 52), ("Lake Elune'ara", 50, 55), ("Nighthaven", 53, 38)],
     None, None),
    ("Silithus", 1451, KAL, None,
     [("Hive'Ashi", 50, 24), ("Southwind Village", 47, 38), ("Hive'Regal", 60, 72)],
     ("The Crystal Vale", 30, 18), ("Valor's Rest", 80, 18)),
    ("Winterspring", 1452, KAL, None,
     [("Frostfire Hot Springs", 31, 40), ("Lake Kel'Theril", 53, 43), ("Owl Wing Thicket", 65, 62)],
     ("Darkwhisper Gorge", 59, 82), ("Starfall Village", 51, 28)),
    ("Mount Hyjal", 2482, KAL, None,
     [("Shrine of Aviana", 41, 43), ("The Circle of Cinders", 37, 56), ("Sethria's Roost", 30, 80)],
     ("Ashen Lake", 25, 40), ("Nordrassil", 63, 24)),
    ("Shen'dralas", 2652, KAL, None,
     [("Shen'dralas Terrace", 35, 35), ("Moonwell of Shen'dralas", 50, 50), ("Ancient Stair", 65, 65)],
     ("Eastern Causeway", 80, 30), ("Western Causeway", 20, 70)),
]

# The one base with a rally point: Stonetalon's Alliance players gather below the peak.
RALLY = {("Stonetalon Mountains", "alliance"): ("Mirkfallon Post", 45, 25)}

WEIGHTS = (1.0, 1.2, 1.0)
RADII = (40, 50, 40)
ID_PATTERN = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")
LANE_STEPS = ((0.2, "h", "inhibitor"), (0.38, "h", "tower"),
              (0.62, "a", "tower"), (0.8, "a", "inhibitor"))
SIDE = {"h": "horde", "a": "alliance"}


def file_key(name):
    return re.sub(r"[ ']", "", name).lower()


def clamp(v):
    return round(min(97.0, max(3.0, v)), 1)


def lanes_between(short, horde, alliance):
    hx, hy = horde[1], horde[2]
    ax, ay = alliance[1], alliance[2]
    dx, dy = ax - hx, ay - hy
    length = math.hypot(dx, dy)
    px, py = -dy / length, dx / length
    spread = min(18.0, 0.3 * length)
    paths = {}
    for offset in (spread, 0.0, -spread):
        pts = []
        for t, side, role in LANE_STEPS:
            bow = math.sin(math.pi * t)
            pts.append((clamp(hx + dx * t + px * offset * bow),
                        clamp(hy + dy * t + py * offset * bow), side, role))
        paths[offset] = pts
    # "top" is the lane that runs highest on the map (smallest y), "bot" the lowest.
    outer = sorted((spread, -spread), key=lambda o: sum(p[1] for p in paths[o]))
    order = [("top", outer[0]), ("mid", 0.0), ("bot", outer[1])]
    lanes = []
    for lane_id, offset in order:
        points = []
        for x, y, side, role in paths[offset]:
            points.append({
                "id": f"{short}-{lane_id}-{side}-{role}",
                "name": f"{'Horde' if side == 'h' else 'Alliance'} {role} ({lane_id})",
                "x": x, "y": y, "r": 35,
                "role": role, "side": SIDE[side],
            })
        lanes.append({"id": lane_id, "points": points})
    return lanes


def base(short, zone, side, spot, other):
    x, y = spot[1], spot[2]
    dx, dy = x - other[1], y - other[2]
    length = math.hypot(dx, dy)
    arrive = {"name": f"{spot[0]} road", "x": clamp(x + 4 * dx / length),
              "y": clamp(y + 4 * dy / length)}
    out = {"id": f"{short}-base-{side[0]}", "name": spot[0], "x": x, "y": y, "r": 60,
           "arrive": arrive}
    rally = RALLY.get((zone, side))
    if rally:
        out["rally"] = {"id": f"{short}-rally-{side[0]}", "name": rally[0],
                        "x": rally[1], "y": rally[2], "r": 40}
    return out


def build():
    zones = {}
    for name, ui_map, continent, short, race, horde, alliance in ZONES:
        key = file_key(name)
        short = short or key
        points = [{"id": f"{short}-r{i + 1}", "name": p[0], "x": p[1], "y": p[2],
                   "r": RADII[i], "weight": WEIGHTS[i]} for i, p in enumerate(race)]
        zone = {"key": short, "name": name, "uiMap": ui_map, "continent": continent,
                "race": {"points": points}}
        if horde:
            zone["war"] = {
                "bases": {"horde": base(short, name, "horde", horde, alliance),
                          "alliance": base(short, name, "alliance", alliance, horde)},
                "lanes": lanes_between(short, horde, alliance),
            }
        else:
            zone["war"] = None
            zone["raceOnly"] = True
        zone["flags"] = []
        zone["notes"] = []
        zones[key] = zone
    return {
        "about": "Contestable open-world zones: for each a race map (three capture points) "
                 "and, for most, a war map (two bases and three lanes of capture points).",
        "units": {"xy": "zone map 0-100", "r": "yards", "distances": "yards"},
        "laneOrder": "Each lane lists its points from the Horde base to the Alliance base: "
                     "Horde inhibitor, Horde tower, Alliance tower, Alliance inhibitor.",
        "zones": zones,
    }


def check(doc):
    zones = doc["zones"]
    assert len(zones) == 37, len(zones)
    assert sum(1 for z in zones.values() if z["continent"] == EK) == 20
    assert sum(1 for z in zones.values() if z["war"]) == 35
    seen = set()
    for key, z in zones.items():
        pts = z["race"]["points"]
        assert len(pts) == 3, key
        for p in pts:
            assert len(p["id"]) <= 32 and ID_PATTERN.match(p["id"]), p["id"]
            assert p["name"] and 0 < p["x"] < 100 and 0 < p["y"] < 100, p
            assert 10 <= p["r"] <= 100 and 0 < p["weight"] <= 2, p
            assert p["id"] not in seen, p["id"]
            seen.add(p["id"])
        if z["war"]:
            ids = [b["id"] for b in z["war"]["bases"].values()]
            ids += [p["id"] for lane in z["war"]["lanes"] for p in lane["points"]]
            assert len(ids) == len(set(ids)) == 14, key
            for i in ids:
                assert ID_PATTERN.match(i), i


def main():
    doc = build()
    check(doc)
    text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    path = Path(__file__).resolve().parents[2] / "data" / "racezones.json"
    if "--check" in sys.argv[1:]:
        if path.read_text(encoding="utf-8") != text:
            sys.exit(f"{path} is out of date: run {sys.argv[0]}")
        return
    path.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
