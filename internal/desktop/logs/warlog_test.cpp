/*
 * Feeds whole log lines to a warLog through read and then looks into its public maps. Since read
 * returns true for a guild-war line even when its content is refused, the tests check both the
 * return value and what was stored. Joining of parts, the limits on waiting parts and the
 * replacing of rosters and sightings are tested by the order in which lines are fed to one store.
 * The sighting store is also run on its own, with random steps, against a simple model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/desktop/logs/warlog.h"

namespace ostrel::desktop {
namespace {

// G1 and G2 share realm 1 and G3 is of realm 2; the roster tests depend on this, as a reporter's
// realm must match its GUID.
const std::string G1 = "Player-1-0A1B", G2 = "Player-1-0C2D", G3 = "Player-2-FF";

// The query goes in as given, so a case must write its own percent escapes. The time stamp in
// front shows that the tag need not open the line.
std::string aLine(const std::string& word, const std::string& q, const std::string& mark = "M1") {
  return "12/15 02:04:25  [Lua] OSTRELA1 " + mark + " " + word + " " + q;
}
// The three fields every action needs and nothing more, so a word's own fields are added per case.
std::string base(const std::string& id = "a1") { return "id=" + id + "&t=1765765465&guid=" + G1; }

TEST(WarLines, ActionsAcceptedAndRefused) {
  struct Case {
    std::string name, word, query;
    bool ok;
  };
  // Refused rows mostly sit next to an accepted form. The war of 9007199254740993 is 2^53 + 1, the
  // first value over the limit. Part numbers are tried with a leading zero, at 0, above the total
  // and with a total of 151, one more than allowed.
  std::vector<Case> cases = {
      {"tax", "tax", base() + "&percent=5", true},
      {"tax capital T", "Tax", base() + "&percent=5", false},
      {"tax over 100", "tax", base() + "&percent=101", false},
      {"no guid", "tax", "id=a1&t=1765765465&percent=5", false},
      {"guid lower hex", "tax", "id=a1&t=1765765465&guid=Player-1-0a1b&percent=5", false},
      {"bad id", "tax", "id=a%20b&t=1765765465&guid=" + G1 + "&percent=5", false},
      {"t 0", "tax", "id=a1&t=0&guid=" + G1 + "&percent=5", false},
      {"key twice", "tax", base() + "&percent=5&percent=6", false},
      {"item without =", "tax", base() + "&percent", false},
      {"empty key", "tax", base() + "&=5&percent=5", false},
      {"part 1/1", "tax", base() + "&percent=5&part=1/1", true},
      {"part 01/2", "tax", base() + "&percent=5&part=01/2", false},
      {"part 0/2", "tax", base() + "&percent=5&part=0/2", false},
      {"part 3/2", "tax", base() + "&percent=5&part=3/2", false},
      {"part 1/151", "tax", base() + "&percent=5&part=1/151", false},
      {"signup in", "signup", base() + "&war=7&in=1", true},
      {"signup out", "signup", base() + "&war=7&in=0", true},
      {"signup true", "signup", base() + "&war=7&in=true", false},
      {"signup no war", "signup", base() + "&in=1", false},
      {"war over 2^53", "signup", base() + "&war=9007199254740993&in=1", false},
      {"officers", "officers", base() + "&ranks=1,2&add=" + G2, true},
      {"officers 02", "officers", base() + "&ranks=1,2,02", false},
      {"officers empty ranks", "officers", base() + "&ranks=", true},
      {"officers no ranks", "officers", base(), false},
      {"roster no standby", "roster", base() + "&war=3&roster=" + G1 + "," + G2, true},
      {"roster empty", "roster", base() + "&war=3&roster=", true},
      {"roster missing", "roster", base() + "&war=3&standby=" + G1, false},
      {"roster 41", "roster",
       base() + "&war=3&roster=" +
           [] {
             // Makes 41 well-formed GUIDs, 100 to 140 in the last part, so only the limit of 40
             // can refuse the list.
             std::string s;
             for (int i = 0; i < 41; ++i)
               s += (i ? "," : "") + std::string("Player-1-") + std::to_string(100 + i);
             return s;
           }(),
       false},
      {"declare", "declare", base() + "&battlegroup=bg-1&ruleset=std&start=1765800000&stake=10",
       true},
      {"declare with a capital", "declare",
       base() + "&battlegroup=BG&ruleset=std&start=1765800000&stake=10", false},
      {"allies", "allies", base() + "&war=3&guild=The%20Dawn&invite=1", true},
      {"allies bar", "allies", base() + "&war=3&guild=a%7Cb&invite=1", false},
      {"answer", "answer", base() + "&war=3&accept=0", true},
      {"time", "time", base() + "&war=3&start=1765800000", true},
      {"unknown word", "surrender", base() + "&war=3", false},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, so the count below is that of one line.
    detail::warLog w;
    // The added "\r" must not become part of the last value, or "percent=5" would stop being a
    // number. Refused rows must be consumed too.
    EXPECT_TRUE(w.read(aLine(c.word, c.query) + "\r")) << c.name;
    // Indexing adds an empty list for a mark that isn't there, so a refused line reads as 0.
    EXPECT_EQ(w.actions["M1"].size(), c.ok ? 1u : 0u) << c.name;
  }
  detail::warLog w;
  ASSERT_TRUE(w.read(aLine("officers", base() + "&ranks=1,2&add=" + G2)));
  const auto& req = std::get<protocol::OfficersRequest>(w.actions["M1"][0].Req);
  EXPECT_EQ(req.Ranks, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(req.Add, std::vector<std::string>{G2});
  // The line had no leaveOut key, which counts as an empty list.
  EXPECT_TRUE(req.LeaveOut.empty());
  // The mark: 1 to 40 ASCII letters and digits.
  EXPECT_TRUE(w.read(aLine("tax", base() + "&percent=5", std::string(41, 'm'))));
  EXPECT_TRUE(w.read(aLine("tax", base() + "&percent=5", "a-b")));
  // Counts marks, not actions: neither the mark of 41 letters nor the one with a dash was added
  // beside M1.
  EXPECT_EQ(w.actions.size(), 1u);
  // At most 100 wait per mark.
  for (int i = 0; i < 120; ++i) w.read(aLine("tax", base("x" + std::to_string(i)) + "&percent=5"));
  // M1 already held the officers action, so 121 were offered and 21 did not stay.
  EXPECT_EQ(w.actions["M1"].size(), 100u);
}

TEST(WarLines, PartsJoinedInAnyOrderOnce) {
  detail::warLog w;
  // Each part repeats id, t, guid and war; only the roster differs.
  std::string q = base() + "&war=3";
  EXPECT_TRUE(w.read(aLine("roster", q + "&roster=" + G2 + "&part=2/2")));
  EXPECT_TRUE(w.read(aLine("roster", q + "&roster=" + G2 + "&part=2/2")));  // read twice
  // The same part twice fills one place only; counted twice, it would have completed the line
  // without part 1.
  EXPECT_TRUE(w.actions["M1"].empty());
  EXPECT_TRUE(w.read(aLine("roster", q + "&roster=" + G1 + "&part=1/2")));
  ASSERT_EQ(w.actions["M1"].size(), 1u);
  // The order follows the part numbers: G1 comes first although its part was read last.
  EXPECT_EQ(std::get<protocol::RosterRequest>(w.actions["M1"][0].Req).Roster,
            (std::vector<std::string>{G1, G2}));
  EXPECT_TRUE(w.partial.empty());
  // The byte count must return to zero with the last open line, or it would creep up to the limit.
  EXPECT_EQ(w.partialBytes, 0u);

  // Parts whose t differ drop the line.
  w.read(aLine("roster", "id=b&t=1&guid=" + G1 + "&war=3&roster=&part=1/2"));
  // The id is the same, so both parts belong to one line, and their different t makes them
  // disagree.
  w.read(aLine("roster", "id=b&t=2&guid=" + G1 + "&war=3&roster=&part=2/2"));
  EXPECT_EQ(w.actions["M1"].size(), 1u);

  // Another m replaces the open line.
  w.read(aLine("roster", "id=c&t=1&guid=" + G1 + "&war=3&roster=" + G1 + "&part=1/2"));
  // The total changes from 2 to 3 under the same id. The open line with G1 is given up and part
  // 2/3 starts a new one.
  w.read(aLine("roster", "id=c&t=1&guid=" + G1 + "&war=3&roster=" + G2 + "&part=2/3"));
  w.read(aLine("roster", "id=c&t=1&guid=" + G1 + "&war=3&roster=" + G3 + "&part=1/3"));
  // Parts 1 and 2 of 3 are in, so nothing is complete yet.
  EXPECT_EQ(w.actions["M1"].size(), 1u);
  // This part has no roster key at all, and the line still completes: a list need not appear in
  // every part.
  w.read(aLine("roster", "id=c&t=1&guid=" + G1 + "&war=3&part=3/3"));
  ASSERT_EQ(w.actions["M1"].size(), 2u);
  // G1, from the given-up line of two parts, must not show up here.
  EXPECT_EQ(std::get<protocol::RosterRequest>(w.actions["M1"][1].Req).Roster,
            (std::vector<std::string>{G3, G2}));
}

TEST(WarLines, PartialStoreBoundedInCountAndBytes) {
  detail::warLog w;
  // Fills the store to its limit of 50 open lines. The percent is left for part 2, so a later part
  // can complete a line.
  for (int i = 0; i < 50; ++i) w.read(aLine("tax", base("p" + std::to_string(i)) + "&part=1/2"));
  EXPECT_EQ(w.partial.size(), 50u);
  w.read(aLine("tax", base("p7") + "&part=2/2&percent=1"));  // an existing key throws nothing
  // p7 got its second part and left, which frees one place.
  EXPECT_EQ(w.partial.size(), 49u);
  w.read(aLine("tax", base("p50") + "&part=1/2"));
  // p50 took the free place, so this is the line that pushes one out.
  w.read(aLine("tax", base("p51") + "&part=1/2"));
  EXPECT_EQ(w.partial.size(), 50u);
  // The first opened (p0) went.
  EXPECT_FALSE(w.read(std::string("no tag")));
  // Were p0 still open, this part would complete it and give a second action. Instead it starts p0
  // anew and waits for part 1.
  w.read(aLine("tax", base("p0") + "&part=2/2&percent=1"));
  EXPECT_EQ(w.actions["M1"].size(), 1u);  // only p7 completed

  // Bytes: parts of 16 KiB each, lines of 150 parts; the total stays under the bound and one
  // warning is logged.
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger log(sink);
  detail::warLog b;
  b.log = &log;
  // With the other fields the body stays below 16384 bytes, so no line is refused for its size.
  std::string filler(16000, 'x');
  // 10 lines of 149 parts with 16000 bytes each come to about 23.8 million bytes, well over the 8
  // MiB bound, while 10 open lines are far below the limit of 50. Part 150 is never sent, so no
  // line completes and frees its bytes.
  for (int line = 0; line < 10; ++line)
    for (int part = 1; part <= 149; ++part)
      b.read(aLine("tax", base("big" + std::to_string(line)) + "&f=" + filler +
                              "&part=" + std::to_string(part) + "/150"));
  EXPECT_LE(b.partialBytes, detail::kMaxPartialBytes);
  // Rules out a store that meets the bound by keeping nothing.
  EXPECT_GT(b.partialBytes, 0u);
  size_t sum = 0;
  for (const auto& [k, p] : b.partial) sum += p.bytes;
  // The running total must equal a fresh sum; a drop that forgot to subtract its bytes would show
  // here.
  EXPECT_EQ(sum, b.partialBytes);
  // Lines are dropped more than once in this run, but only the first drop is logged.
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(sink->Has({"guild war line parts dropped"}));
}

std::string gLine(const std::string& q) { return "[Lua] OSTRELG1 M1 " + q; }

TEST(WarLines, RostersAcceptedAndRefused) {
  // Adding an empty guild to this makes a complete guildless report.
  std::string head = "reporter=" + G1 + "&at=1765765465&realm=1";
  // The leader G2 has rank 0 and the reporter G1 has rank 1, which meets both membership rules.
  std::string full = head + "&guild=The%20Dawn&leader=" + G2 +
                     "&ranks=1Boss,0Member&members=" + G1 + ".1," + G2 + ".0";
  struct Case {
    std::string name, query;
    bool ok;
  };
  // The guildless row and the one without a guild item differ only in "&guild=": an empty value is
  // a statement, a missing key an error. In the last row the rank "1" is a flag with no name after
  // it.
  std::vector<Case> cases = {
      {"full", full, true},
      {"guildless", head + "&guild=", true},
      {"no guild item", head, false},
      {"other realm", "reporter=" + G1 + "&at=1765765465&realm=2&guild=", false},
      {"leader of rank 1",
       head + "&guild=G&leader=" + G2 + "&ranks=1B,0M&members=" + G1 + ".0," + G2 + ".1", false},
      {"reporter not a member", head + "&guild=G&leader=" + G2 + "&ranks=1B&members=" + G2 + ".0",
       false},
      {"no ranks", head + "&guild=G&leader=" + G2 + "&ranks=&members=" + G1 + ".1," + G2 + ".0",
       false},
      {"rank 10", head + "&guild=G&leader=" + G2 + "&ranks=1B&members=" + G1 + ".10," + G2 + ".0",
       false},
      {"rank name short",
       head + "&guild=G&leader=" + G2 + "&ranks=1&members=" + G1 + ".1," + G2 + ".0", false},
  };
  for (const Case& c : cases) {
    detail::warLog w;
    EXPECT_TRUE(w.read(gLine(c.query))) << c.name;
    EXPECT_EQ(w.rosters["M1"].size(), c.ok ? 1u : 0u) << c.name;
  }
  detail::warLog w;
  w.read(gLine(full));
  const auto& r = w.rosters["M1"].at(G1);
  EXPECT_EQ(r.Guild, "The Dawn");
  ASSERT_EQ(r.Ranks.size(), 2u);
  // The leading 1 of "1Boss" became the flag and is no longer in the name.
  EXPECT_TRUE(r.Ranks[0].CanInvite);
  EXPECT_EQ(r.Ranks[1].Name, "Member");
  EXPECT_EQ(r.Members[1].Rank, 0);
  // Equal seenAt replaces, earlier is ignored.
  w.read(gLine(head + "&guild="));
  EXPECT_TRUE(w.rosters["M1"].at(G1).Guild.empty());
  // Cutting off the head reuses the guild, leader, ranks and members with an at 465 lower. Had it
  // been taken, the guild would be "The Dawn" again.
  w.read(gLine("reporter=" + G1 + "&at=1765765000&realm=1" + full.substr(head.size())));
  EXPECT_TRUE(w.rosters["M1"].at(G1).Guild.empty());
  // A roster in parts joins its members.
  detail::warLog p;
  // Neither part is a valid roster alone: this one lacks the leader among its members and the next
  // has no ranks.
  p.read(gLine(head + "&guild=G&leader=" + G2 + "&ranks=1B&members=" + G1 + ".0&part=1/2"));
  p.read(gLine(head + "&guild=G&leader=" + G2 + "&members=" + G2 + ".0&part=2/2"));
  ASSERT_EQ(p.rosters["M1"].size(), 1u);
  EXPECT_EQ(p.rosters["M1"].at(G1).Members.size(), 2u);
}

TEST(WarLines, SightingsAcceptedRefusedAndMerged) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The fields after the mark, in fixed order. The rows try a count one above 1000, a war of 0, a
  // missing field and a kind that is neither census nor witness.
  std::vector<Case> cases = {
      {"census", "census 5 " + G1 + " 1765765465 10 12 -", true},
      {"census layer", "census 5 " + G1 + " 1765765465 10 12 L-1", true},
      {"census layer 33", "census 5 " + G1 + " 1765765465 10 12 " + std::string(33, 'a'), false},
      {"census count 1001", "census 5 " + G1 + " 1765765465 1001 12 -", false},
      {"census war 0", "census 0 " + G1 + " 1765765465 1 1 -", false},
      {"six fields", "census 5 " + G1 + " 1765765465 1 1", false},
      {"witness none", "witness 5 " + G1 + " 1765765465 gate-1 - -", true},
      {"witness seen", "witness 5 " + G1 + " 1765765465 gate-1 - " + G2 + "," + G3, true},
      {"witness bad point", "witness 5 " + G1 + " 1765765465 Gate - -", false},
      {"other kind", "tally 5 " + G1 + " 1765765465 1 1 -", false},
  };
  for (const Case& c : cases) {
    detail::warLog w;
    EXPECT_TRUE(w.read("[Lua] OSTRELC1 M1 " + c.text)) << c.name;
    // Adds up both stores, so a row need not say which kind it is.
    EXPECT_EQ(w.census["M1"].size() + w.witness["M1"].size(), c.ok ? 1u : 0u) << c.name;
  }
  detail::warLog w;
  w.read("[Lua] OSTRELC1 M1 census 5 " + G1 + " 100 1 1 -");
  EXPECT_TRUE(w.census["M1"].begin()->second.Layer.empty());
  w.read("[Lua] OSTRELC1 M1 witness 5 " + G1 + " 100 gate-1 - " + G2);
  w.read("[Lua] OSTRELC1 M1 witness 5 " + G1 + " 100 gate-1 - " + G3 + "," + G2);
  ASSERT_EQ(w.witness["M1"].size(), 1u);
  // Same war, GUID, at and point, so the second line replaces the first. The list is the later one
  // in its own order, not a union of both.
  EXPECT_EQ(w.witness["M1"].begin()->second.Seen, (std::vector<std::string>{G3, G2}));
  // 500 per mark: the oldest goes first.
  for (int i = 0; i < 510; ++i)
    w.read("[Lua] OSTRELC1 M1 census 5 " + G1 + " " + std::to_string(1000 + i) + " 1 1 -");
  EXPECT_EQ(w.census["M1"].size(), 500u);
  // The key is written out by hand in the form censusKey builds: war, GUID and at.
  EXPECT_FALSE(w.census["M1"].contains("5:" + G1 + ":100"));
}

// The sighting store against the plain rule it keeps: a full store loses the sighting with the
// smallest at, the smallest key among equals; one below a cutoff is forgotten; the newest come
// first, equal ages in key order. Random steps over a few keys and ages, checked against a plain
// map after every step.
TEST(WarLines, SightStoreKeepsWhatThePlainRuleKeeps) {
  struct S {
    int64_t At = 0;
    int tag = 0;
  };
  // Only At means something to the store. The tag is the number of the step that wrote the value,
  // so a stale value under the right key is noticed.
  detail::sightStore<S> store;
  std::map<std::string, S> plain;
  // A fixed start value makes each run take the same steps, so a failing step number can be
  // reached again.
  uint64_t rnd = 12345;
  auto next = [&](uint64_t n) {
    rnd = rnd * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat after short periods, so the result is taken from the
    // upper ones. The multiplication wraps, which is defined for unsigned numbers.
    return (rnd >> 33) % n;
  };
  const size_t most = 8;
  for (int step = 0; step < 5000; ++step) {
    // 20 keys compete for 8 places, so the store is often full and both new and held keys come up.
    std::string key = "k" + std::to_string(next(20));
    uint64_t op = next(10);
    if (op < 7) {
      // Only six different ages, so ties are frequent and the order by key gets tested.
      S v{int64_t(next(6)), step};
      // Replacing a held key removes nothing, even in a full store.
      if (!plain.contains(key) && plain.size() >= most) {
        // min_element returns the first of equal elements and the map runs in key order, so a tie
        // goes to the smallest key, as in the store's index.
        auto oldest = std::min_element(
            plain.begin(), plain.end(),
            [](const auto& a, const auto& b) { return a.second.At < b.second.At; });
        plain.erase(oldest);
      }
      plain[key] = v;
      store.put(key, v, most);
    } else if (op < 9) {
      EXPECT_EQ(store.erase(key), plain.erase(key) == 1);
    } else {
      // Cutoffs of 0 to 3 against ages of 0 to 5: a 0 removes nothing, and ages from 3 up always
      // stay.
      int64_t cutoff = int64_t(next(4));
      std::erase_if(plain, [&](const auto& kv) { return kv.second.At < cutoff; });
      store.eraseBefore(cutoff);
    }
    // Stops at the first difference, since later steps would only repeat it.
    ASSERT_EQ(store.size(), plain.size()) << "step " << step;
    for (const auto& [k, v] : plain) {
      ASSERT_TRUE(store.contains(k)) << "step " << step;
      ASSERT_EQ(store.find(k)->tag, v.tag) << "step " << step;
    }
    std::vector<std::pair<std::string, S>> order(plain.begin(), plain.end());
    // The input is in key order and a stable sort keeps that among equal ages, which is the order
    // newest promises.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second.At > b.second.At; });
    // Five is below the eight places, so the limit can fall in the middle of a group of equal age.
    auto newest = store.newest(5);
    ASSERT_EQ(newest.size(), std::min<size_t>(5, order.size()));
    for (size_t i = 0; i < newest.size(); ++i) ASSERT_EQ(newest[i].tag, order[i].second.tag);
    if (order.empty()) {
      EXPECT_FALSE(store.newestAt());
    } else {
      EXPECT_EQ(store.newestAt(), order[0].second.At);
    }
  }
}

TEST(WarLines, OnlyWarTagsAreConsumed) {
  detail::warLog w;
  // Lines with the R and P tags are for other readers, so read must leave them.
  EXPECT_FALSE(w.read("[Lua] OSTRELR1 M1 k=kill"));
  EXPECT_FALSE(w.read("[Lua] OSTRELP1 M1 x"));
  EXPECT_FALSE(w.read("plain line"));
  // The next three are broken in different places: a cut-off escape, nothing after the tag, and a
  // mark with no text. All must still be consumed.
  EXPECT_TRUE(w.read("[Lua] OSTRELA1 M1 tax id=%"));
  EXPECT_TRUE(w.read("[Lua] OSTRELG1 "));
  EXPECT_TRUE(w.read("[Lua] OSTRELC1 M1"));
  // Valid but for its size: the padding takes the body over 16384 bytes.
  EXPECT_TRUE(
      w.read("[Lua] OSTRELA1 M1 tax " + base() + "&percent=5&pad=" + std::string(17000, 'x')));
  // Not even an empty entry for M1 may be left behind by the refused lines.
  EXPECT_TRUE(w.actions.empty());
}

}  // namespace
}  // namespace ostrel::desktop
