// The log is a run of scenes (world PvP skirmishes, duels, fights with creatures, quiet travel),
// separated by pauses and zone changes, told by a fixed cast of players that slowly turns over.
// Everything comes from one seeded generator with integer arithmetic only, so a seed gives the
// same bytes on every machine.
#include "tools/gen-combatlog/generate.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace ostrel::gencombatlog {
namespace {

// A xoshiro256** generator whose four state words are filled by splitmix64. It is plain 64-bit
// integer arithmetic, so the number sequence depends on the seed alone, not on the standard
// library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (uint64_t& w : s_) {
      // The constant is added before each mix, so the four words come from four different inputs.
      // The mixing steps are reversible, so different inputs give different words and the state
      // cannot be all zero, a state the generator would never leave.
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    // The result is taken from the state before the update below. The order of the xors matters
    // too, since each one reads words that earlier ones have already changed.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // A number in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : (next() >> 11) % n; }
  // A number in [lo, hi].
  int64_t range(int64_t lo, int64_t hi) {
    // Needs lo <= hi. With lo == hi the answer is fixed, yet below(1) still takes a number from
    // the generator, so a fixed range moves the sequence on like a wide one.
    return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo + 1)));
  }
  // chance(15) is true for the draws 0 to 14 out of 0 to 99; chance(0) is never true and
  // chance(100) always is.
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The vector must hold something: below(0) gives 0, and v[0] of an empty vector does not
    // exist. The reference is good only as long as the vector stays unchanged.
    return v[below(v.size())];
  }

 private:
  // k must lie between 1 and 63, since a shift by 64 is undefined; the calls use 7 and 45.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

// The kind decides which event name a spell is written under and whether the line has spell
// fields: a Swing is written without them, the others with id, name and school.
enum class Kind { Direct, Periodic, Heal, HoT, Control, Swing, Ranged, Buff, Interrupt };

// One ability of a class. Actors keep pointers to entries and pickSpell() returns references to
// them, so entries must live in storage that outlasts the scenes, as the static tables do.
struct Spell {
  int id;
  const char* name;
  Kind kind;
  int lo, hi;  // amount range; for controls and buffs the aura's length in ms
  int school = 1;
};

struct ClassInfo {
  const char* token;
  int power;  // power type: 0 mana, 1 rage, 3 energy
  std::vector<Spell> spells;
};

// Actor::cls is an index into this table, and both the class and the spell are drawn by position.
// Adding, removing or reordering entries therefore changes the log that a given seed produces. Not
// every class has every kind: a warrior has no heal, a shaman no control.
const std::vector<ClassInfo>& classes() {
  static const std::vector<ClassInfo> c = {
      {"WARRIOR",
       1,
       {{0, "Melee", Kind::Swing, 180, 420},
        {12294, "Mortal Strike", Kind::Direct, 350, 700},
        {78, "Heroic Strike", Kind::Direct, 200, 450},
        {20662, "Execute", Kind::Direct, 600, 1400},
        {1715, "Hamstring", Kind::Direct, 40, 90},
        {5246, "Intimidating Shout", Kind::Control, 8000, 8000},
        {7922, "Charge Stun", Kind::Control, 1000, 1000},
        {72, "Shield Bash", Kind::Interrupt, 0, 0},
        {6673, "Battle Shout", Kind::Buff, 120000, 120000}}},
      {"PALADIN",
       0,
       {{0, "Melee", Kind::Swing, 150, 380},
        {20271, "Judgement", Kind::Direct, 200, 500, 2},
        {635, "Holy Light", Kind::Heal, 600, 1300, 2},
        {19750, "Flash of Light", Kind::Heal, 300, 550, 2},
        {853, "Hammer of Justice", Kind::Control, 3000, 3000, 2},
        {20217, "Blessing of Kings", Kind::Buff, 300000, 300000, 2}}},
      {"HUNTER",
       0,
       {{75, "Auto Shot", Kind::Ranged, 150, 400},
        {3044, "Arcane Shot", Kind::Direct, 200, 420, 64},
        {2643, "Multi-Shot", Kind::Direct, 180, 380},
        {19434, "Aimed Shot", Kind::Direct, 500, 1100},
        {1978, "Serpent Sting", Kind::Periodic, 60, 110, 8},
        {3355, "Freezing Trap", Kind::Control, 10000, 10000, 16},
        {19503, "Scatter Shot", Kind::Control, 4000, 4000}}},
      {"ROGUE",
       3,
       {{0, "Melee", Kind::Swing, 90, 240},
        {1752, "Sinister Strike", Kind::Direct, 150, 320},
        {2098, "Eviscerate", Kind::Direct, 400, 1100},
        {53, "Backstab", Kind::Direct, 350, 800},
        {408, "Kidney Shot", Kind::Control, 5000, 5000},
        {1833, "Cheap Shot", Kind::Control, 4000, 4000},
        {1776, "Gouge", Kind::Control, 4000, 4000},
        {1766, "Kick", Kind::Interrupt, 0, 0},
        {1784, "Stealth", Kind::Buff, 10000, 60000}}},
      {"PRIEST",
       0,
       {{585, "Smite", Kind::Direct, 250, 450, 2},
        {8092, "Mind Blast", Kind::Direct, 400, 700, 32},
        {589, "Shadow Word: Pain", Kind::Periodic, 80, 140, 32},
        {2061, "Flash Heal", Kind::Heal, 500, 900, 2},
        {139, "Renew", Kind::HoT, 100, 180, 2},
        {8122, "Psychic Scream", Kind::Control, 8000, 8000, 32},
        {17, "Power Word: Shield", Kind::Buff, 30000, 30000, 2}}},
      {"MAGE",
       0,
       {{133, "Fireball", Kind::Direct, 500, 900, 4},
        {116, "Frostbolt", Kind::Direct, 400, 750, 16},
        {2136, "Fire Blast", Kind::Direct, 350, 550, 4},
        {118, "Polymorph", Kind::Control, 20000, 20000, 64},
        {122, "Frost Nova", Kind::Control, 8000, 8000, 16},
        {2139, "Counterspell", Kind::Interrupt, 0, 0, 64},
        {1459, "Arcane Intellect", Kind::Buff, 1800000, 1800000, 64}}},
      {"WARLOCK",
       0,
       {{686, "Shadow Bolt", Kind::Direct, 450, 850, 32},
        {172, "Corruption", Kind::Periodic, 90, 150, 32},
        {348, "Immolate", Kind::Direct, 200, 350, 4},
        {5676, "Searing Pain", Kind::Direct, 250, 400, 4},
        {5782, "Fear", Kind::Control, 10000, 10000, 32},
        {6229, "Shadow Ward", Kind::Buff, 30000, 30000, 32}}},
      {"SHAMAN",
       0,
       {{0, "Melee", Kind::Swing, 150, 350},
        {403, "Lightning Bolt", Kind::Direct, 450, 850, 8},
        {8042, "Earth Shock", Kind::Direct, 300, 520, 8},
        {8050, "Flame Shock", Kind::Periodic, 80, 130, 4},
        {331, "Healing Wave", Kind::Heal, 700, 1400, 8},
        {8004, "Lesser Healing Wave", Kind::Heal, 400, 700, 8},
        {8056, "Frost Shock", Kind::Direct, 300, 480, 16}}},
      {"DRUID",
       0,
       {{5176, "Wrath", Kind::Direct, 300, 500, 8},
        {8921, "Moonfire", Kind::Periodic, 70, 140, 64},
        {2912, "Starfire", Kind::Direct, 500, 900, 64},
        {5185, "Healing Touch", Kind::Heal, 800, 1500, 8},
        {774, "Rejuvenation", Kind::HoT, 120, 200, 8},
        {339, "Entangling Roots", Kind::Control, 12000, 12000, 8},
        {5211, "Bash", Kind::Control, 2000, 2000},
        {1126, "Mark of the Wild", Kind::Buff, 1800000, 1800000, 8}}},
  };
  return c;
}

// In the rows below x0 is greater than x1 and y0 greater than y1, so a position is found by going
// down from x0 and y0, as place() does.
struct Zone {
  int map;
  const char* name;
  double x0, x1, y0, y1;  // world bounds of the zone map
};

const std::vector<Zone>& zones() {
  static const std::vector<Zone> z = {
      {1429, "Elwynn Forest", 1722.9, -1971.7, 1535.4, -1935.4},
      {1413, "The Barrens", 2622.9, -7510.4, 1612.5, -5143.8},
      {1440, "Ashenvale", 3914.6, -1320.8, 1741.7, -3285.4},
      {1434, "Stranglethorn Vale", -11070.8, -15160.4, 2220.8, -3927.1},
      {1424, "Hillsbrad Foothills", 1066.7, -2133.3, 400.0, -4400.0},
      {1417, "Arathi Highlands", -133.3, -2400.0, -1600.0, -4400.0},
      {1425, "The Hinterlands", 1633.3, -1366.7, -5766.7, -9900.0},
  };
  return z;
}

// The entries must start with a lower-case ASCII letter, because character() capitalizes the first
// one by arithmetic.
const std::vector<std::string>& syllables() {
  static const std::vector<std::string> s = {"ka",   "ro",  "thi", "mar", "el",  "dra", "gor",
                                             "un",   "vel", "za",  "bri", "tor", "na",  "lus",
                                             "quen", "ash", "mo",  "rik", "sha", "dun"};
  return s;
}

const std::vector<std::string> kRealms = {"Hollowmere", "Stonemaul", "Ashcrag", "Dreadmoor"};
const std::vector<std::string> kCreatures = {"Defias Bandit",    "Kobold Miner", "Young Wolf",
                                             "Razormane Hunter", "Timber Wolf",  "Murloc Forager",
                                             "Mottled Boar"};

// A unit as a scene sees it. Scenes work on copies, so damage, death, controls and changed flags
// vanish with the scene and never reach me_ or pool_.
struct Actor {
  std::string guid, name, flags;
  int cls = -1;  // index in classes(), -1 for a creature
  bool friendly = true;
  int64_t hp = 0, maxHp = 0;
  int power = 0;
  double x = 0, y = 0;
  std::string owner;  // owner's GUID in advanced blocks ("" for none)
  // An index rather than a pointer, since the cast is a vector that may move its elements when it
  // grows.
  int pet = -1;       // index of its pet in the scene's cast
  bool dead = false;
  // An instant on the same clock as Gen::ms_; the unit may act again once ms_ reaches it.
  int64_t busyUntil = 0;           // controlled until
  const Spell* control = nullptr;  // the control on it
};

constexpr std::string_view kZero = "0000000000000000";

// The zone offset the log was always written at; Options::bytes counts the log as it is there.
constexpr int kBudgetOffsetMinutes = -240;

// "M/D/YYYY HH:MM:SS." of a local clock second (seconds since 1970-01-01 00:00 of that clock).
std::string clockText(int64_t sec) {
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For sec =
  // -1 the step below turns day 0, remainder -1 into day -1, remainder 86399, which is 12/31/1969
  // 23:59:59.
  int64_t days = sec / 86400, rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // Days are counted from March 1 of year 0 and split into eras of 400 years, 146097 days each.
  // For 5/19/2026, days is 20592 and z is 740060, giving era 5 and day 9575 of that era.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
  // The year within the era, with leap days taken out first: (9575 - 6) / 365 = 26 in the example.
  // Years start in March, so a leap day is the last day of its year and does not shift the months
  // before it.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March = 0. In the example doy is 79, so mp is 397 / 153 = 2 and the day is
  // 79 - 61 + 1 = 19; mp 2 becomes month 5.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher.
  int64_t y = yoe + era * 400 + (m <= 2);
  // Month and day are not padded, so the length of the text changes with the date. stamp() has to
  // allow for this when it compares two offsets.
  return fmt::format("{}/{}/{} {:02}:{:02}:{:02}.", m, d, y, rem / 3600, rem / 60 % 60, rem % 60);
}

// Holds the clock, the generator, the output buffer and the population, and writes the log as a
// run of scenes. The scenes share ms_, zone_ and rng_, so an added or removed draw anywhere
// changes what comes after it.
class Gen {
 public:
  // The sink is kept by reference, so it must outlive this object. The generator and seed_ must be
  // set before the body runs, because the start time, me_ and the pool all come from them.
  Gen(const Options& opt, const std::function<void(std::string_view)>& sink)
      : rng_(opt.seed),
        seed_(opt.seed),
        limit_(opt.bytes),
        sink_(sink),
        offsetSec_(int64_t{opt.utcOffsetMinutes} * 60),
        offsetText_(OffsetText(opt.utcOffsetMinutes) + "  "),
        width_(opt.blockWidth) {
    // 2026-05-19 00:00:00 UTC (20:00 at UTC-4), moved by the seed up to a month.
    ms_ = (1779148800LL + static_cast<int64_t>(rng_.below(30 * 86400))) * 1000;
    // ID 0 is kept for the player: newPlayer() draws IDs from 1 up, so the pool never contains
    // this character.
    me_ = character(0);
    if (!opt.meGUID.empty()) me_.guid = opt.meGUID;
    if (!opt.meName.empty()) me_.name = opt.meName;
    me_.friendly = true;
    // The character may have been drawn as hostile, so both its side and its flags are overwritten
    // here.
    me_.flags = "0x511";
    for (int i = 0; i < 600; i++) pool_.push_back(newPlayer(rng_.chance(50)));
  }

  // Writes the version and zone lines first, then scenes until the size is reached. The zone must
  // be chosen before the first scene, since placing units and writing blocks both read zone_.
  // These opening lines are written even when the size limit is 0.
  void run() {
    buf_.reserve(kChunk + 4096);
    version();
    changeZone();
    while (room()) {
      scene();
      ms_ += rng_.range(500, 90000);
      if (rng_.chance(8)) changeZone();
      // About 0.2% of the scenes are followed by a new header and zone, as if the log had been
      // started again. The second draw happens only when the first succeeds.
      if (rng_.chance(1) && rng_.chance(20)) {
        version();
        changeZone();
      }
      // The cast turns over slowly, so the parser keeps meeting new units.
      for (int i = 0; i < 3; i++) pool_[rng_.below(pool_.size())] = newPlayer(rng_.chance(50));
    }
    // Hands over the tail, which is smaller than a chunk and so was not sent by end().
    flush(true);
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  // A character of the realm's population: the same ID is always the same character.
  Actor character(uint64_t id) {
    // A generator of its own, seeded from the log's seed and the ID, makes the character
    // independent of how far rng_ has advanced. Someone who left the pool and is drawn again has
    // the same name, class and health.
    Rng r(seed_ * 0x9e3779b97f4a7c15ULL + id);
    Actor a;
    // ID 1 gives Player-4701-0A000001. The IDs in use stay far below the range that would need a
    // ninth digit.
    a.guid = fmt::format("Player-4701-{:08X}", 0x0A000000 + id);
    std::string n = r.pick(syllables()) + r.pick(syllables());
    if (r.chance(50)) n += r.pick(syllables());
    n[0] = static_cast<char>(n[0] - 'a' + 'A');
    a.name = n + "-" + r.pick(kRealms);
    a.cls = static_cast<int>(r.below(classes().size()));
    a.friendly = r.chance(50);
    a.flags = a.friendly ? "0x518" : "0x548";
    a.maxHp = a.hp = r.range(2800, 5200);
    return a;
  }

  // Someone of the given side from the realm's population.
  Actor newPlayer(bool friendly) {
    // Draws until the side fits. A character is friendly with even odds, so this takes about two
    // tries on average, and someone already in the pool can be drawn again.
    while (true) {
      Actor a = character(1 + rng_.below(kPopulation));
      if (a.friendly == friendly) return a;
    }
  }

  // ---- writing

  // Whether the log is still short of its size, counted at UTC-4 with blocks of 19 fields (the
  // scenes then end at the same line whatever the offset and width). The count is taken modulo
  // 2^64: `shorter_` may be negative, but the sum, the log's size at UTC-4, never is.
  bool room() const { return written_ + buf_.size() + static_cast<uint64_t>(shorter_) < limit_; }

  void stamp() {
    int64_t sec = ms_ / 1000;
    // The clock text and its length difference are the same for a whole second, so they are worked
    // out only when the second changes. stampSec_ starts at -1, which makes the first line compute
    // them.
    if (sec != stampSec_) {
      stampSec_ = sec;
      stampText_ = clockText(sec + offsetSec_);
      stampShorter_ = 0;
      if (offsetSec_ != int64_t{kBudgetOffsetMinutes} * 60) {
        // Compares the two stamp lengths for the same instant. At 00:00 UTC on 5/10 the UTC-4
        // clock reads 5/9: its date is one character shorter but "-4" is one longer than "0", so
        // the difference is 0. On most days the dates are equally long and it is 1.
        size_t there = clockText(sec + int64_t{kBudgetOffsetMinutes} * 60).size() +
                       OffsetText(kBudgetOffsetMinutes).size();
        // offsetText_ ends with two blanks that OffsetText() does not give, hence the 2 taken off.
        stampShorter_ = static_cast<int64_t>(there) -
                        static_cast<int64_t>(stampText_.size() + offsetText_.size() - 2);
      }
    }
    buf_ += stampText_;
    fmt::format_to(std::back_inserter(buf_), "{:03}", ms_ % 1000);
    buf_ += offsetText_;
    // Added for each line, not for each new second, because every line carries a stamp.
    shorter_ += stampShorter_;
  }

  // The only place that checks the buffer's size, and it does so just after a line break, so every
  // chunk the sink gets ends with a whole line.
  void end() {
    buf_ += '\n';
    if (buf_.size() >= kChunk) flush(false);
  }

  void flush(bool) {
    if (buf_.empty()) return;
    // Counting the bytes before clearing the buffer keeps the sum in room() unchanged by a flush.
    written_ += buf_.size();
    // The sink gets a view into buf_, which is emptied right after the call, so it must copy what
    // it wants to keep.
    sink_(buf_);
    buf_.clear();
  }

  // Like the other field writers, it begins with a comma and leaves none at the end, so the pieces
  // can follow an event name in any number.
  void unit(const Actor& a) {
    fmt::format_to(std::back_inserter(buf_), ",{},\"{}\",{},0x0", a.guid, a.name, a.flags);
  }
  void none() { buf_ += ",0000000000000000,nil,0x80000000,0x80000000"; }
  void spell(const Spell& s) {
    fmt::format_to(std::back_inserter(buf_), ",{},\"{}\",0x{:x}", s.id, s.name, s.school);
  }

  // Writes the advanced block of one unit. Width must be 16 to 19. The same random numbers are
  // drawn at every width, so the scenes that follow do not depend on it.
  void block(const Actor& a) {
    const Zone& z = zones()[zone_];
    // A narrower block lacks one, two or three of the zeros of its middle.
    const std::string_view middle =
        std::string_view(",0,0,0").substr(0, static_cast<size_t>(2 * (width_ - 16)));
    // Each missing zero takes its comma with it, two characters in all: a block of 17 fields is 4
    // shorter than one of 19.
    shorter_ += (19 - width_) * 2;
    fmt::format_to(std::back_inserter(buf_),
                   ",{},{},{},{},{},{},{}{},{},{},{},{},{:.2f},{:.2f},{},{:.4f},60", a.guid,
                   a.owner.empty() ? kZero : std::string_view(a.owner), std::max<int64_t>(a.hp, 0),
                   a.maxHp, rng_.range(200, 1400), rng_.range(0, 800), rng_.range(800, 4000),
                   middle, a.cls >= 0 ? classes()[a.cls].power : 0, a.power,
                   a.cls >= 0 && classes()[a.cls].power == 0 ? 5000 : 100, rng_.range(0, 300), a.x,
                   a.y, z.map, static_cast<double>(rng_.range(0, 62831)) / 10000);
  }

  void version() {
    stamp();
    buf_ += "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.15.8,PROJECT_ID,2";
    end();
  }

  // May pick the zone the log is already in. Both lines are written at the same instant, and
  // scenes place their units in the new zone from then on.
  void changeZone() {
    zone_ = static_cast<int>(rng_.below(zones().size()));
    const Zone& z = zones()[zone_];
    stamp();
    fmt::format_to(std::back_inserter(buf_), "ZONE_CHANGE,{},\"{}\",0", z.map, z.name);
    end();
    stamp();
    fmt::format_to(std::back_inserter(buf_), "MAP_CHANGE,{},\"{}\",{:.1f},{:.1f},{:.1f},{:.1f}",
                   z.map, z.name, z.x0, z.x1, z.y0, z.y1);
    end();
  }

  // Time moves only by amounts of zero or more, here and in the scenes, so the stamps never run
  // backwards.
  void tick(int lo, int hi) { ms_ += rng_.range(lo, hi); }

  void place(std::vector<Actor>& cast) {
    const Zone& z = zones()[zone_];
    // Somewhere inside the map, a little beyond its edge now and then.
    double u = static_cast<double>(rng_.range(-20, 1020)) / 1000,
           v = static_cast<double>(rng_.range(-20, 1020)) / 1000;
    // u and v run from -0.02 to 1.02 across the map. In Elwynn Forest v = 0.5 gives x = 1722.9 -
    // 0.5 * 3694.6 = -124.4. The cast is then scattered up to 30 to either side of this point.
    double cx = z.x0 - v * (z.x0 - z.x1), cy = z.y0 - u * (z.y0 - z.y1);
    for (Actor& a : cast) {
      a.x = cx + static_cast<double>(rng_.range(-300, 300)) / 10;
      a.y = cy + static_cast<double>(rng_.range(-300, 300)) / 10;
    }
  }

  void drift(Actor& a) {
    a.x += static_cast<double>(rng_.range(-20, 20)) / 10;
    a.y += static_cast<double>(rng_.range(-20, 20)) / 10;
  }

  // ---- events

  const Spell& pickSpell(const Actor& a, std::initializer_list<Kind> kinds) {
    // The answer for units without a class, and for classes where the draw finds no fitting spell.
    // Static, because it is returned by reference.
    static const Spell melee{0, "Melee", Kind::Swing, 80, 200};
    if (a.cls < 0) return melee;
    const auto& spells = classes()[a.cls].spells;
    // Drawing is limited to 20 tries, so melee can come back even when a fitting spell exists: one
    // spell among a warrior's nine is missed about 9% of the time. Callers that need a certain
    // kind must check the kind they got.
    for (int tries = 0; tries < 20; tries++) {
      const Spell& s = spells[rng_.below(spells.size())];
      if (std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end()) return s;
    }
    return melee;
  }

  // A hit; returns true when it killed.
  bool damage(Actor& src, Actor& dst, const Spell& s) {
    drift(src);
    int64_t amount = rng_.range(s.lo, s.hi);
    bool crit = rng_.chance(15);
    if (crit) amount = amount * 3 / 2;
    int64_t overkill = -1;
    // -1 stands for no kill. A hit of 420 on 300 health leaves overkill 120, and a hit of exactly
    // 300 kills with overkill 0.
    if (amount >= dst.hp) overkill = amount - dst.hp;
    dst.hp -= amount;
    stamp();
    const Actor& info = src;
    if (s.kind == Kind::Swing) {
      buf_ += "SWING_DAMAGE";
      unit(src);
      unit(dst);
    } else {
      buf_ += s.kind == Kind::Ranged     ? "RANGE_DAMAGE"
              : s.kind == Kind::Periodic ? "SPELL_PERIODIC_DAMAGE"
                                         : "SPELL_DAMAGE";
      unit(src);
      unit(dst);
      spell(s);
    }
    block(info);
    fmt::format_to(std::back_inserter(buf_), ",{},{},{},{},0,0,0,{},nil,nil", amount, amount,
                   overkill, s.school, crit ? "1" : "nil");
    if (width_ == 18 && s.kind != Kind::Swing) {
      buf_ += ",ST";  // the damage-type word of that client's spell damage
      // These three characters exist only at width 18, so they are taken off the saving to keep
      // the size counted at 19 fields the same.
      shorter_ -= 3;
    }
    end();
    return dst.hp <= 0;
  }

  // Changes no health and moves nobody; the reason for the miss is drawn evenly from the eight
  // words.
  void miss(Actor& src, Actor& dst, const Spell& s) {
    static const char* kinds[] = {"DODGE", "PARRY",  "MISS",   "RESIST",
                                  "BLOCK", "ABSORB", "IMMUNE", "EVADE"};
    const char* k = kinds[rng_.below(std::size(kinds))];
    stamp();
    if (s.kind == Kind::Swing) {
      buf_ += "SWING_MISSED";
      unit(src);
      unit(dst);
      fmt::format_to(std::back_inserter(buf_), ",{},nil", k);
    } else {
      buf_ += s.kind == Kind::Ranged ? "RANGE_MISSED" : "SPELL_MISSED";
      unit(src);
      unit(dst);
      spell(s);
      fmt::format_to(std::back_inserter(buf_), ",{},nil", k);
      // k is a plain char pointer, so it is wrapped to compare the text and not the address. Only
      // these two reasons carry an amount, and only on spell and ranged lines.
      if (std::string_view(k) == "ABSORB" || std::string_view(k) == "RESIST") {
        fmt::format_to(std::back_inserter(buf_), ",{},nil", rng_.range(50, 400));
      }
    }
    end();
  }

  // The line holds the full amount along with the part that was too much. At 3800 of 4000 health a
  // heal of 500 is written with 300 over, and health stops at 4000. The local `room` hides the
  // method of that name in here.
  void heal(Actor& src, Actor& dst, const Spell& s) {
    drift(src);
    int64_t amount = rng_.range(s.lo, s.hi);
    int64_t room = dst.maxHp - dst.hp;
    int64_t over = amount > room ? amount - room : 0;
    dst.hp = std::min(dst.maxHp, dst.hp + amount);
    stamp();
    buf_ += s.kind == Kind::HoT ? "SPELL_PERIODIC_HEAL" : "SPELL_HEAL";
    unit(src);
    unit(dst);
    spell(s);
    block(src);
    fmt::format_to(std::back_inserter(buf_), ",{},{},{},0,{}", amount, amount, over,
                   rng_.chance(10) ? "1" : "nil");
    end();
  }

  // A null dst writes the empty target. The start of a cast has no advanced block, so it also
  // takes none of the block's random draws.
  void castSpell(Actor& src, Actor* dst, const Spell& s, bool start) {
    stamp();
    buf_ += start ? "SPELL_CAST_START" : "SPELL_CAST_SUCCESS";
    unit(src);
    if (dst) {
      unit(*dst);
    } else {
      none();
    }
    spell(s);
    if (!start) block(src);
    end();
  }

  // Only writes the line; whether a unit is held by a control is kept in busyUntil, which the
  // scenes set themselves.
  void aura(const Actor& src, const Actor& dst, const Spell& s, bool applied, bool debuff) {
    stamp();
    buf_ += applied ? "SPELL_AURA_APPLIED" : "SPELL_AURA_REMOVED";
    unit(src);
    unit(dst);
    spell(s);
    buf_ += debuff ? ",DEBUFF" : ",BUFF";
    end();
  }

  // An interrupt needs a cast to stop, so the target first starts one of its own and is cut off
  // 100 to 900 ms later. Units without a class have nothing to cast, and no line is written for
  // them.
  void interrupt(Actor& src, Actor& dst, const Spell& s) {
    if (dst.cls < 0) return;
    const Spell& stopped = pickSpell(dst, {Kind::Direct, Kind::Heal});
    castSpell(dst, &src, stopped, true);
    tick(100, 900);
    stamp();
    buf_ += "SPELL_INTERRUPT";
    unit(src);
    unit(dst);
    spell(s);
    // The line names two spells: the one that interrupted, written above, and then the one that
    // was stopped.
    fmt::format_to(std::back_inserter(buf_), ",{},\"{}\",0x{:x}", stopped.id, stopped.name,
                   stopped.school);
    end();
  }

  void energize(Actor& a) {
    stamp();
    buf_ += "SPELL_ENERGIZE";
    unit(a);
    unit(a);
    buf_ += ",29166,\"Innervate\",0x8";
    block(a);
    fmt::format_to(std::back_inserter(buf_), ",{},0.0000,0,5000", rng_.range(100, 600));
    end();
  }

  // killer may be null, and then no kill line can appear. A kill line is written for 60% of the
  // kills by the player or a friendly unit; the death line always follows, with no source.
  void died(const Actor& victim, const Actor* killer) {
    if (killer && (killer->guid == me_.guid || killer->friendly) && rng_.chance(60)) {
      stamp();
      buf_ += "PARTY_KILL";
      unit(*killer);
      unit(victim);
      buf_ += ",0";
      end();
    }
    tick(0, 300);
    stamp();
    buf_ += "UNIT_DIED";
    none();
    unit(victim);
    buf_ += ",0";
    end();
  }

  // ---- scenes

  void scene() {
    // Out of 100 scenes about 45 are skirmishes, 15 duels, 25 fights with creatures and 15 quiet
    // stretches.
    uint64_t r = rng_.below(100);
    if (r < 45) {
      skirmish();
    } else if (r < 60) {
      duel();
    } else if (r < 85) {
      creatures();
    } else {
      quiet();
    }
  }

  // Adds a pet or a summon for hunters and warlocks.
  void addPet(std::vector<Actor>& cast, size_t owner) {
    // The owner must be a player, since its cls is used as an index. Owners other than hunters and
    // warlocks are left without a pet.
    const char* token = classes()[cast[owner].cls].token;
    bool hunter = std::string_view(token) == "HUNTER";
    if (!hunter && std::string_view(token) != "WARLOCK") return;
    Actor pet;
    // ids_ only grows, so no two pets or creatures in a log share a GUID.
    pet.guid = hunter ? fmt::format("Pet-0-4701-1-{}-416-{:010X}", zones()[zone_].map, ++ids_)
                      : fmt::format("Creature-0-4701-1-{}-416-{:010X}", zones()[zone_].map, ++ids_);
    pet.name = hunter ? "Fang" : "Imp";
    pet.friendly = cast[owner].friendly;
    pet.flags = cast[owner].guid == me_.guid ? "0x1111"
                : cast[owner].friendly       ? "0x1118"
                                             : "0x1148";
    pet.maxHp = pet.hp = rng_.range(1200, 2500);
    pet.x = cast[owner].x;
    pet.y = cast[owner].y;
    // The two kinds of pet are tied to their owners in different ways: a hunter's by the owner
    // field of its own blocks, a warlock's by a summon line written here.
    if (hunter) {
      pet.owner = cast[owner].guid;  // named in the pet's advanced blocks
    } else {
      static const Spell summon{688, "Summon Imp", Kind::Buff, 0, 0, 32};
      stamp();
      buf_ += "SPELL_SUMMON";
      unit(cast[owner]);
      unit(pet);
      spell(summon);
      end();
    }
    // The size before the push is the index the pet is about to get.
    cast[owner].pet = static_cast<int>(cast.size());
    cast.push_back(pet);
  }

  // A fight between two sides that ends when its time is up, when the log is full, or when the
  // unit whose turn it is has no living enemy.
  void skirmish() {
    std::vector<Actor> cast;
    bool withMe = rng_.chance(70);
    if (withMe) cast.push_back(me_);
    // Without the player at least one ally is drawn, so the friendly side is never empty at the
    // start.
    int allies = static_cast<int>(rng_.range(withMe ? 0 : 1, 4)),
        foes = static_cast<int>(rng_.range(1, 5));
    for (int i = 0; i < allies; i++) cast.push_back(pickPlayer(true));
    for (int i = 0; i < foes; i++) cast.push_back(pickPlayer(false));
    place(cast);
    // Taken before pets are added: addPet() makes the cast longer, and the loop must visit the
    // players only.
    size_t players = cast.size();
    for (size_t i = 0; i < players; i++) {
      cast[i].hp = cast[i].maxHp;
      cast[i].dead = false;
      cast[i].busyUntil = 0;
      if (rng_.chance(60)) addPet(cast, i);
    }
    int64_t endAt = ms_ + rng_.range(15000, 90000);
    while (ms_ < endAt && room()) {
      tick(40, 450);
      Actor& a = cast[rng_.below(cast.size())];
      // The turn is lost but its time has already passed, so a controlled unit comes free as the
      // fight goes on.
      if (a.dead || a.busyUntil > ms_) continue;
      bool isPet = a.cls < 0 || !a.owner.empty() || a.name == "Imp";
      std::vector<size_t> enemies, friends;
      for (size_t i = 0; i < cast.size(); i++) {
        if (cast[i].dead) continue;
        (cast[i].friendly == a.friendly ? friends : enemies).push_back(i);
      }
      if (enemies.empty()) break;
      // References into the cast stay valid through this loop because nothing is added to it here.
      Actor& target = cast[rng_.pick(enemies)];
      if (isPet) {
        static const Spell bite{0, "Melee", Kind::Swing, 60, 180};
        static const Spell firebolt{3110, "Firebolt", Kind::Direct, 80, 160, 4};
        const Spell& s = a.name == "Imp" ? firebolt : bite;
        if (rng_.chance(8)) {
          miss(a, target, s);
        } else if (damage(a, target, s)) {
          target.dead = true;
          died(target, &a);
        }
        continue;
      }
      uint64_t r = rng_.below(100);
      // A class without heals does not lose this turn: it falls through to the controls below,
      // since r < 12 is also below 18. For a warrior 18% of the turns go there, for a class that
      // finds its heal only 6%.
      if (r < 12 && !friends.empty()) {
        const Spell& s = pickSpell(a, {Kind::Heal, Kind::HoT});
        if (s.kind == Kind::Heal || s.kind == Kind::HoT) {
          Actor& f = cast[rng_.pick(friends)];
          if (s.kind == Kind::Heal) {
            castSpell(a, &f, s, true);
            // Direct heals have a cast time between start and result; heals over time land at
            // once.
            tick(800, 2500);
          }
          heal(a, f, s);
          continue;
        }
      }
      if (r < 18) {
        const Spell& s = pickSpell(a, {Kind::Control, Kind::Interrupt});
        if (s.kind == Kind::Control) {
          castSpell(a, &target, s, false);
          aura(a, target, s, true, true);
          // The control holds for a quarter to the whole of its length: 2000 to 8000 ms for one of
          // 8000. A newer control replaces the one before it.
          target.busyUntil = ms_ + rng_.range(s.lo / 4, s.lo);
          target.control = &s;
        } else if (s.kind == Kind::Interrupt) {
          interrupt(a, target, s);
        }
        continue;
      }
      if (r < 24) {
        miss(a, target, pickSpell(a, {Kind::Direct, Kind::Swing, Kind::Ranged}));
        continue;
      }
      if (r < 27) {
        energize(a);
        continue;
      }
      const Spell& s = pickSpell(a, {Kind::Direct, Kind::Periodic, Kind::Swing, Kind::Ranged});
      if (s.kind == Kind::Direct && rng_.chance(40)) {
        castSpell(a, &target, s, true);
        tick(500, 2500);
      }
      if (damage(a, target, s)) {
        // The flag takes the target out of later turns; died() itself writes only the lines.
        target.dead = true;
        died(target, &a);
      }
    }
    // Controls still up end with the fight.
    for (Actor& a : cast) {
      // Each removal moves the clock a little, so a control that runs out meanwhile is passed
      // over. The dead get no removal line.
      if (a.busyUntil > ms_ && !a.dead && a.control) {
        tick(0, 200);
        aura(a, a, *a.control, false, true);
      }
    }
  }

  void duel() {
    // The opponent comes from the friendly side and is made hostile in this copy only, so the pool
    // still holds a friendly player.
    std::vector<Actor> cast{me_, pickPlayer(true)};
    cast[1].flags = "0x548";  // a duel opponent shows as hostile
    cast[1].friendly = false;
    place(cast);
    for (Actor& a : cast) {
      a.hp = a.maxHp;
      a.busyUntil = 0;
    }
    stamp();
    buf_ += "SPELL_CAST_SUCCESS";
    unit(cast[1]);
    none();
    buf_ += ",7266,\"Duel\",0x1";
    block(cast[1]);
    end();
    // A fixed wait of three seconds before the first action; it still takes one draw from the
    // generator.
    tick(3000, 3000);
    // After three minutes without a winner the duel simply stops.
    const int64_t giveUp = ms_ + 180000;
    while (room() && ms_ < giveUp) {
      tick(100, 900);
      size_t who = rng_.below(2);
      Actor& a = cast[who];
      Actor& b = cast[1 - who];
      if (a.busyUntil > ms_) continue;
      uint64_t r = rng_.below(100);
      if (r < 15) {
        const Spell& s = pickSpell(a, {Kind::Control});
        if (s.kind == Kind::Control) {
          castSpell(a, &b, s, false);
          aura(a, b, s, true, true);
          int64_t len = rng_.range(s.lo / 3, s.lo);
          b.busyUntil = ms_ + len;
          if (rng_.chance(50)) {  // broken or run out within the duel
            // The clock jumps to the control's end, so nobody acts in between and b is free again
            // at this very instant: busyUntil equals ms_ and is no longer greater.
            ms_ += len;
            aura(a, b, s, false, true);
          }
          continue;
        }
      }
      if (r < 25) {
        const Spell& s = pickSpell(a, {Kind::Heal, Kind::HoT, Kind::Buff});
        // A buff changes nothing but the log. A Swing here means no fitting spell was found, and
        // the turn passes without a line.
        if (s.kind == Kind::Buff) {
          aura(a, a, s, true, false);
        } else if (s.kind != Kind::Swing) {
          heal(a, a, s);
        }
        continue;
      }
      if (r < 33) {
        miss(a, b, pickSpell(a, {Kind::Direct, Kind::Swing, Kind::Ranged}));
        continue;
      }
      const Spell& s = pickSpell(a, {Kind::Direct, Kind::Periodic, Kind::Swing, Kind::Ranged});
      // Twice the highest amount is more than the 1.5 times a critical hit can do, so a hit that
      // passes this check cannot kill. With 4000 maximum health, 1200 left and a highest amount of
      // 420, 1200 - 840 = 360 is below 400 and the duel ends before the hit.
      if (b.hp - s.hi * 2 < b.maxHp / 10) {
        // The duel ends at a sliver of health: no one dies.
        b.hp = b.maxHp / 20;
        break;
      }
      damage(a, b, s);
    }
  }

  // The player, at times with a pet, against one to four creatures, until all of them are dead or
  // the log is full; there is no time limit.
  void creatures() {
    std::vector<Actor> cast{me_};
    if (rng_.chance(50)) addPet(cast, 0);
    int n = static_cast<int>(rng_.range(1, 4));
    for (int i = 0; i < n; i++) {
      Actor c;
      c.guid = fmt::format("Creature-0-4701-0-{}-{}-{:010X}", zones()[zone_].map,
                           rng_.range(100, 3000), ++ids_);
      c.name = rng_.pick(kCreatures);
      c.flags = "0xa48";
      c.friendly = false;
      c.maxHp = c.hp = rng_.range(600, 1800);
      cast.push_back(c);
    }
    place(cast);
    cast[0].hp = cast[0].maxHp;
    while (room()) {
      tick(200, 1500);
      std::vector<size_t> alive;
      // Starts after the player and leaves out a pet, so the list holds only the creatures still
      // to be fought. It is rebuilt each round because they die along the way.
      for (size_t i = 1; i < cast.size(); i++) {
        if (!cast[i].dead && cast[i].cls < 0 && cast[i].owner.empty() && cast[i].name != "Imp" &&
            cast[i].name != "Fang") {
          alive.push_back(i);
        }
      }
      if (alive.empty()) break;
      Actor& c = cast[rng_.pick(alive)];
      uint64_t r = rng_.below(100);
      if (r < 30) {
        static const Spell claw{0, "Melee", Kind::Swing, 30, 90};
        // Drawn from the whole cast, so it can be a creature. Then nothing is written and only
        // time has passed.
        Actor& victim = cast[rng_.below(cast.size())];
        if (victim.cls >= 0 || victim.name == "Fang" || victim.name == "Imp") {
          if (rng_.chance(20)) {
            miss(c, victim, claw);
          } else {
            damage(c, victim, claw);
            // The hit may have taken health to zero or below; raising it to 1 keeps the player and
            // the pet in the fight, since no death is played out for them here.
            victim.hp = std::max<int64_t>(victim.hp, 1);
          }
        }
        continue;
      }
      // With a pet, 30% of these turns are the pet's. Without one the chance is not drawn at all.
      Actor& hitter =
          cast[cast[0].pet >= 0 && rng_.chance(30) ? static_cast<size_t>(cast[0].pet) : 0];
      const Spell s =
          hitter.cls >= 0
              ? pickSpell(hitter, {Kind::Direct, Kind::Swing, Kind::Ranged, Kind::Periodic})
              : Spell{0, "Melee", Kind::Swing, 60, 180};
      if (rng_.chance(7)) {
        miss(hitter, c, s);
      } else if (damage(hitter, c, s)) {
        c.dead = true;
        died(c, &hitter);
      }
    }
  }

  // Travel without a fight: buffs, energy gains, passers-by and falls. Rounds that need a buff
  // stay silent for classes that have none, such as hunters and shamans.
  void quiet() {
    std::vector<Actor> cast{me_};
    place(cast);
    Actor& me = cast[0];
    int n = static_cast<int>(rng_.range(3, 25));
    for (int i = 0; i < n && room(); i++) {
      tick(300, 6000);
      uint64_t r = rng_.below(100);
      if (r < 40) {
        const Spell& s = pickSpell(me, {Kind::Buff});
        if (s.kind == Kind::Buff) {
          castSpell(me, &me, s, false);
          aura(me, me, s, true, false);
        }
      } else if (r < 60) {
        // This player was never placed in the zone, which does no harm because an aura line
        // carries no position.
        Actor other = pickPlayer(rng_.chance(50));
        const Spell& s = pickSpell(other, {Kind::Buff});
        if (s.kind == Kind::Buff) aura(other, other, s, rng_.chance(60), false);
      } else if (r < 75) {
        energize(me);
      } else if (r < 80) {
        // A fall.
        int64_t amount = rng_.range(50, 900);
        stamp();
        buf_ += "ENVIRONMENTAL_DAMAGE";
        none();
        unit(me);
        buf_ += ",Falling";
        // The block shows the player's health as it was, since a fall is not taken off it.
        block(me);
        fmt::format_to(std::back_inserter(buf_), ",{},{},-1,1,0,0,0,nil,nil,nil", amount, amount);
        end();
      } else {
        const Spell& s = pickSpell(me, {Kind::Buff});
        if (s.kind == Kind::Buff) aura(me, me, s, false, false);
      }
    }
  }

  // Prefers people already in the pool. After 50 misses it draws from the whole population
  // instead, and that character does not join the pool.
  Actor pickPlayer(bool friendly) {
    for (int tries = 0; tries < 50; tries++) {
      const Actor& a = pool_[rng_.below(pool_.size())];
      if (a.friendly == friendly) return a;
    }
    return newPlayer(friendly);
  }

  // Characters of the realm that the log can meet; the cast of the moment is drawn from them and
  // turns over slowly, so units leave the parser's memory and come back.
  static constexpr uint64_t kPopulation = 20000;

  // The one source of chance for the scenes; only character() uses a generator of its own.
  Rng rng_;
  // Kept beside rng_, whose state moves on, because character() needs the unchanged seed each
  // time.
  uint64_t seed_;
  uint64_t limit_;
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
  uint64_t written_ = 0;
  // How much shorter the lines so far are here than at UTC-4 with blocks of 19 fields.
  int64_t shorter_ = 0;
  int64_t ms_ = 0;  // the instant, Unix ms
  const int64_t offsetSec_;
  const std::string offsetText_;  // with the two blanks after it
  const int width_;               // of the advanced blocks
  int64_t stampSec_ = -1;
  std::string stampText_;  // the clock of stampSec_ up to its milliseconds
  int64_t stampShorter_ = 0;
  // Raised before each use, so the first pet or creature gets 1.
  uint64_t ids_ = 0;  // pets and creatures
  int zone_ = 0;
  Actor me_;
  std::vector<Actor> pool_;
};

}  // namespace

// Runs to the end before it returns, calling the sink once per chunk of about 1 MiB and once for
// the rest. The result can run a little past the asked size, because scenes check for room between
// steps, not within a line.
void Generate(const Options& opt, const std::function<void(std::string_view)>& sink) {
  Gen g(opt, sink);
  g.run();
}

// Gathers the whole log in memory, so it suits small sizes; Generate() holds about one chunk at a
// time.
std::string GenerateText(const Options& opt) {
  std::string out;
  Generate(opt, [&](std::string_view s) { out += s; });
  return out;
}

// Gives "2" for 120, "-1:30" for -90 and "0" for 0, with no plus sign. The sign is written apart
// from the hours, or -30 would lose it: its hour part is 0, and the text must be "-0:30".
std::string OffsetText(int minutes) {
  int64_t m = minutes;
  std::string out = m < 0 ? "-" : "";
  if (m < 0) m = -m;
  out += std::to_string(m / 60);
  if (m % 60 != 0) out += fmt::format(":{:02}", m % 60);
  return out;
}

// Reads an offset as hours, or hours and two-digit minutes, with an optional sign: "+5:30" gives
// 330 and "-4" gives -240. Empty text, "4:5" and "14:01" give no value.
std::optional<int> ParseOffset(std::string_view text) {
  bool west = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    west = text.front() == '-';
    text.remove_prefix(1);
  }
  // A number of one to `most` digits, or -1.
  auto number = [](std::string_view d, size_t least, size_t most) {
    // Checking the length first also keeps n small enough never to overflow.
    if (d.size() < least || d.size() > most) return -1;
    int n = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  size_t colon = text.find(':');
  // Without a colon, find() gives npos and substr() takes the whole text as the hours.
  int h = number(text.substr(0, colon), 1, 2);
  int m = colon == std::string_view::npos ? 0 : number(text.substr(colon + 1), 2, 2);
  // The limit of 14 hours holds in both directions, as the sign is applied only afterwards.
  if (h < 0 || m < 0 || m > 59 || h * 60 + m > 14 * 60) return std::nullopt;
  return west ? -(h * 60 + m) : h * 60 + m;
}

std::string StampText(int64_t unixMs, int utcOffsetMinutes) {
  int64_t local = unixMs + int64_t{utcOffsetMinutes} * 60000;
  // As in clockText(), the remainder may be negative. For -250 ms at offset 0 the step below makes
  // it second -1 and 750 ms, so the stamp reads 12/31/1969 23:59:59.7500, where the last 0 is the
  // offset.
  int64_t sec = local / 1000, ms = local % 1000;
  if (ms < 0) {
    ms += 1000;
    sec--;
  }
  return fmt::format("{}{:03}{}", clockText(sec), ms, OffsetText(utcOffsetMinutes));
}

}  // namespace ostrel::gencombatlog
