/*
 * Checks the zone tables and the functions that clean, key and accept zone names. The first test
 * pins table sizes and a few entries, so adding a row to a table means changing the counts here.
 * The others each run a list of inputs through one function and print the input on failure. Many
 * inputs are written as escaped UTF-8 bytes, to cover composed and decomposed letters, unusual
 * blanks and broken sequences.
 */
#include <gtest/gtest.h>

#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {
namespace {

const std::string kSilverpineRu =
    "\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb5\xd0\xb1\xd1\x80\xd1\x8f\xd0\xbd\xd1\x8b\xd0\xb9 "
    "\xd0\xb1\xd0\xbe\xd1\x80";  // Серебряный бор

TEST(ZoneTables, Counts) {
  EXPECT_EQ(zoneNames().size(), 51u);
  // One less than the number of IDs, since two maps share the name "Zephras Isle".
  EXPECT_EQ(knownZoneNames().size(), 50u);
  EXPECT_EQ(instanceZones().size(), 30u);
  // The 30 keys of instanceZones plus the six extra names checked at the end of this test.
  EXPECT_EQ(instanceKeys().size(), 36u);
  ASSERT_EQ(zoneAliases().size(), 1u);
  EXPECT_EQ(zoneAliases().begin()->first, kSilverpineRu);
  // Thirteen Cyrillic letters of two bytes each and one blank make 27, which guards the escaped
  // bytes against a slip.
  EXPECT_EQ(kSilverpineRu.size(), 27u);
  EXPECT_EQ(zoneAliases().begin()->second, "Silverpine Forest");
  EXPECT_EQ(zoneIDs().size(), 50u);
  // Either ID is accepted, so the test doesn't depend on which of the two maps wins.
  EXPECT_TRUE(zoneIDs().at("Zephras Isle") == 2521 || zoneIDs().at("Zephras Isle") == 2665);
  EXPECT_EQ(zoneIDs().at("Orgrimmar"), 1454);
  EXPECT_FALSE(zoneNames().contains(1414));
  EXPECT_FALSE(zoneNames().contains(1415));
  // Comparing vectors fixes the order of the zones as well as their names.
  EXPECT_EQ(instanceZones().at("blackrockdepths"),
            (std::vector<std::string>{"Burning Steppes", "Searing Gorge"}));
  EXPECT_EQ(instanceZones().at("ruinsoflordaeron"), (std::vector<std::string>{"Undercity"}));
  for (const char* k : {"lowerblackrockspire", "upperblackrockspire", "ahnqirajtemple",
                        "warsonggulch", "arathibasin", "alteracvalley"})
    EXPECT_TRUE(instanceKeys().contains(k)) << k;
}

// The continent map 1414, zero and a negative ID all give an empty name.
TEST(ZoneName, Table) {
  const std::pair<int, std::string> cases[] = {
      {1413, "The Barrens"},
      {1414, ""},
      {0, ""},
      {2665, "Zephras Isle"},
      {2521, "Zephras Isle"},
      {1458, "Undercity"},
      {1449, "Un'Goro Crater"},
      {-1, ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ZoneName(id), want) << id;
}

// Some literals are split in two because a hex escape takes in every hex digit that follows: in
// "\xff" followed by "Byte" the B would otherwise become part of the escape.
TEST(NormalizeZone, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Stormwind\tCity\n", "Stormwind City"},
      {"Stormwind City", "Stormwind City"},
      {"", ""},
      {" \t\r\n ", ""},
      {"A  \xc2\xa0\xe2\x80\x83 B", "A B"},  // no-break space, em space
      {"Caf\x65\xcc\x81", "Caf\xc3\xa9"},    // e + combining acute -> é
      {"Qu\xe2\x80\xa8"
       "el",
       "Qu el"},  // line separator
      {"Bad\xff"
       "Byte",
       "Bad\xef\xbf\xbd"
       "Byte"},                                            // invalid UTF-8 -> U+FFFD
      {"\xe2\x80", "\xef\xbf\xbd"},                        // cut sequence
      {"Zero\xe2\x80\x8bWidth", "Zero\xe2\x80\x8bWidth"},  // U+200B is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeZone(in), want) << in;
}

// The refused rows include characters that look close to allowed ones: a superscript two is no
// decimal digit, and a curly quotation mark is not the ASCII apostrophe.
TEST(PlainZone, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"Un'Goro Crater", true},
      {"Shen'dralas", true},
      {"", true},
      {"Stormwind City", true},
      {kSilverpineRu, true},
      {"Zone 51", true},
      {"Caf\xc3\xa9", true},
      {"\xd9\xa3", true},  // Arabic-Indic digit three (a decimal digit)
      {"Dun-Morogh", true},
      {"Orgrimmar!", false},
      {"Zul(Farrak)", false},
      {"St. Vale", false},
      {"Tab\tZone", false},
      {"\xc2\xb2", false},            // superscript two: a number, not a decimal digit
      {"\xe2\x85\xa0", false},        // Roman numeral one
      {"Quote\xe2\x80\x99s", false},  // right single quotation mark
      {"Bad\xff", false},             // invalid UTF-8
      {"\xef\xbf\xbd", false},        // U+FFFD itself is a symbol
      {"Caf\x65\xcc\x81", false},     // a combining mark is not a letter
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PlainZone(in), want) << in;
}

// "The " shrinks to an empty key, while "Theramore" shows that the prefix needs its blank. An
// invalid byte is dropped and the text around it is kept.
TEST(UndergroundKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"The Deadmines", "deadmines"},
      {"the deadmines", "thedeadmines"},
      {"Ahn'Qiraj Temple", "ahnqirajtemple"},
      {"Upper Blackrock Spire", "upperblackrockspire"},
      {"Zul'Farrak", "zulfarrak"},
      {"The ", ""},
      {"Theramore", "theramore"},
      {"\xe2\x84\xaa"
       "arazhan",
       "karazhan"},  // Kelvin sign lower-cases to k
      {"Caf\xc3\xa9 42", "caf42"},
      {"Bad\xff"
       "Byte",
       "badbyte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(undergroundKey(in), want) << in;
}

TEST(KnownZone, Table) {
  struct Case {
    std::string name;
    int mapID;
    bool want;
  };
  // The ID 5 belongs to no zone, so the dungeon and battleground rows pass by their key alone. The
  // ID 1429 is a zone, which lets "Goldshire" through but not an empty name or one with a full
  // stop or a broken byte. "the deadmines" fails because its key keeps the lower-case article.
  const Case cases[] = {
      {"Orgrimmar", 0, true},
      {"Orgrimmar", 1413, true},
      {"Orgrimmar", 99999, true},
      {kSilverpineRu, 0, true},
      {"The Deadmines", 5, true},
      {"Blackrock Depths", 5, true},
      {"Upper Blackrock Spire", 5, true},
      {"Warsong Gulch", 5, true},
      {"Ahn'Qiraj Temple", 5, true},
      {"Goldshire", 1429, true},
      {"Goldshire", 0, false},
      {"Orgrimmar!", 1454, false},
      {"Orgrimmar!", 0, false},
      {"", 1429, false},
      {"the deadmines", 5, false},
      {"Scarlet Monastery", 0, true},
      {"Ruins of Lordaeron", 0, true},
      {"Bad\xff", 1429, false},
      {"St. Goldshire", 1429, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KnownZone(c.name, c.mapID), c.want) << c.name << " " << c.mapID;
}

}  // namespace
}  // namespace ostrel::stats
