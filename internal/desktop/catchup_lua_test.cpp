// Catchup.lua with its rows written straight from the records, against the file as it was written
// before: each account's share as a cut Catchup, its entry table with every row built
// (entryTable), the constants counted over those tables (fitConstants) and the text from the Lua
// writer (WriteCatchupEntries). The bytes, the records kept and the count must be the same, over
// cuts by the record budget and by the constant limit, odd texts and numbers; and lua5.1 reads
// the rows back as the records hold them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::desktop {
namespace {

using testkit::catchupOf;
using testkit::Chain;
using testkit::coreOf;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

constexpr const char* kMarkA = "MarkAlpha01";
constexpr const char* kMarkB = "MarkBravo02";

std::string CatchupPath(const std::string& gameDir) {
  return linkaddon::Folder(gameDir) + "/" + std::string(linkaddon::kCatchupFile);
}

// Numbers that take every path of the number text: -0, integers at and around 1e15 and 2^53,
// fractions, exponents both ways, the smallest and largest doubles.
const double kNumbers[] = {-0.0,
                           0.0,
                           1,
                           -1,
                           7,
                           0.5,
                           0.1,
                           1.0 / 3,
                           -2.5,
                           123456.5,
                           999999,
                           1e6,
                           1e15 - 1,
                           1e15,
                           -1e15,
                           1e15 + 0.5e1,
                           9007199254740992.0,
                           9007199254740994.0,
                           1e21,
                           1.2345675e+06,
                           2.5e-05,
                           1e-4,
                           1e-5,
                           5e-324,
                           DBL_MIN,
                           DBL_MAX,
                           -DBL_MAX,
                           1765765465};

// Every byte value, starting at `from`.
std::string AllBytes(int from) {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>((from + i) % 256);
  return s;
}

// n records whose texts and numbers take every path of the writer: escapes and every byte value
// in texts and data keys, keys that are prefixes of each other or hold high bytes, empty texts, a
// long text, the numbers above as data, seq and t at the edges of the integer text, booleans; a
// null record after every seventh.
std::vector<record::RecordPtr> Odd(const std::string& origin, int n) {
  std::vector<record::RecordPtr> out;
  std::string prev;
  const int64_t seqs[] = {1,
                          2,
                          999'999'999'999'999,
                          1'000'000'000'000'000,
                          -1'000'000'000'000'000,
                          std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min(),
                          0};
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<record::Record>();
    r->Kind = i % 5 == 4 ? "" : "kill";
    r->Origin = origin;
    r->Seq = i < 8 ? seqs[i] : i + 1;
    r->ID = origin + ":" + std::to_string(r->Seq);
    r->Prev = prev;
    r->T = i % 3 == 0 ? 1765765465 + i : -i * 1000;
    r->Hash = i % 6 == 5 ? "" : fmt::format("{:08x}", static_cast<uint32_t>(i * 2654435761u));
    size_t k = static_cast<size_t>(i) % std::size(kNumbers);
    r->Data = {{"n", kNumbers[k]},
               {"m", kNumbers[(k * 7 + 3) % std::size(kNumbers)]},
               {"b", i % 2 == 0},
               {"bytes", AllBytes(i)},
               {"esc", std::string("q\"b\\n\nr\rt\tz\0d\x7f"
                                   "e\x80\xff",
                                   17) +
                           std::to_string(i)},
               {"", std::string()},
               {"a", origin},
               {"ab", 1.0 + i},
               {"\xff", std::string(kMarkA)},
               {"1", 2.0},
               {"10", std::string("10")},
               {std::string("k\0\"\\\n\x01", 6), std::string("\x1f\x20", 2)}};
    if (i == 1) r->Data.emplace("long", std::string(70'000, 'x') + AllBytes(3) + "\\\"");
    prev = r->Hash;
    out.push_back(std::move(r));
    if (i % 7 == 6) out.push_back(nullptr);
  }
  return out;
}

// n plain records of one origin, with `distinct` data texts and `numbers` data numbers of their
// own each (and with numbers, one that recurs); their sequence numbers start at 5001, so the
// rows' places in the list are values of their own.
std::vector<record::RecordPtr> Plain(const std::string& origin, int n, int distinct = 0,
                                     int numbers = 0) {
  std::vector<record::RecordPtr> out;
  for (const record::Record& c : Chain(origin, n, 5001)) {
    auto r = std::make_shared<record::Record>(c);
    for (int i = 0; i < distinct; ++i)
      r->Data.emplace("note" + std::to_string(i), r->ID + "/" + std::to_string(i));
    for (int i = 0; i < numbers; ++i)
      r->Data.emplace("v" + std::to_string(i), static_cast<double>(r->Seq) * 1000 + i + 0.5);
    if (numbers > 0)  // and one of 50 numbers that come again and again
      r->Data.emplace("cycle", static_cast<double>(r->Seq % 50) + 0.375);
    out.push_back(std::move(r));
  }
  return out;
}

// What a write gave: the count and cut, and the file's bytes or the error.
struct Written {
  detail::catchupFit fit;
  std::string text;
  std::string err;
};

std::string ReadCatchup(const std::string& gameDir) {
  auto text = base::ReadFile(CatchupPath(gameDir), 1 << 30);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// The file as it was written before: each share as a cut Catchup, its full entry table, the
// count over the tables, the Lua writer.
Written ThroughTables(const std::map<std::string, linkaddon::Catchup>& byMark, size_t records,
                      size_t limit) {
  std::vector<size_t> counts;
  for (const auto& [mark, c] : byMark) counts.push_back(c.Records.size());
  std::vector<size_t> shares = detail::fairShares(counts, records);
  std::map<std::string, luasv::TablePtr> entries;
  size_t i = 0;
  for (const auto& [mark, c] : byMark) {
    linkaddon::Catchup cut = c;
    cut.Records.resize(shares[i++]);
    entries.emplace(mark, linkaddon::entryTable(cut));
  }
  Written out;
  out.fit = detail::fitConstants(entries, limit);
  if (!out.fit.fits) return out;
  testsupport::TempDir dir;
  linkaddon::WriteResult w = linkaddon::WriteCatchupEntries(dir.Path(), entries);
  if (w.Err())
    out.err = w.Err()->Text();
  else
    out.text = ReadCatchup(dir.Path());
  return out;
}

// The same through the parts: entries without rows, records counted and written as they are.
Written ThroughParts(const std::map<std::string, linkaddon::Catchup>& byMark, size_t limit) {
  std::map<std::string, linkaddon::CatchupPart> parts;
  for (const auto& [mark, c] : byMark) {
    linkaddon::CatchupPart& p = parts[mark];
    p.entry = linkaddon::entryWithoutRecords(c);
    for (const record::RecordPtr& r : c.Records)
      if (r) p.records.push_back(r.get());
  }
  Written out;
  out.fit = detail::fitParts(parts, limit);
  if (!out.fit.fits) return out;
  testsupport::TempDir dir;
  linkaddon::WriteResult w = linkaddon::WriteCatchupParts(dir.Path(), parts);
  if (w.Err())
    out.err = w.Err()->Text();
  else
    out.text = ReadCatchup(dir.Path());
  return out;
}

void ExpectSame(const Written& got, const Written& want, const std::string& what) {
  EXPECT_EQ(got.fit.fits, want.fit.fits) << what;
  EXPECT_EQ(got.fit.constants, want.fit.constants) << what;
  EXPECT_EQ(got.fit.kept, want.fit.kept) << what;
  EXPECT_EQ(got.err, want.err) << what;
  EXPECT_EQ(got.text.size(), want.text.size()) << what;
  EXPECT_TRUE(got.text == want.text) << what;  // not printed: megabytes
}

// Text as hex, as the Lua check below prints it.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string NumberText(double d) { return fmt::format("{:.17g}", d == 0 ? 0.0 : d); }

// lua5.1's reading of the file's rows: per mark its count, then per row its id, seq and t and
// its data in byte order of the keys (texts as hex, numbers as %.17g).
constexpr const char* kRowsChunk = R"lua(
dofile(arg[1])
local function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
local function val(v)
  if type(v) == "number" then return "n" .. string.format("%.17g", v) end
  if type(v) == "string" then return "s" .. hex(v) end
  return "b" .. tostring(v)
end
for _, m in ipairs({"MarkAlpha01", "MarkBravo02"}) do
  local r = OstrelAppCatchup[m].records
  io.write(m, " ", #r, "\n")
  for i = 1, #r do
    io.write(val(r[i].id), " ", val(r[i].kind), " ", val(r[i].prev), " ", val(r[i].hash), " ",
             val(r[i].seq), " ", val(r[i].t))
    local keys = {}
    for k in pairs(r[i].data) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do io.write(" ", hex(k), "=", val(r[i].data[k])) end
    io.write("\n")
  end
end
)lua";

// The same from the records themselves: the first `kept` rows of each mark's list.
std::string RowsWanted(const std::map<std::string, linkaddon::Catchup>& byMark,
                       const std::map<std::string, size_t>& kept) {
  std::string out;
  for (const auto& [mark, c] : byMark) {
    size_t n = kept.at(mark);
    out += fmt::format("{} {}\n", mark, n);
    for (const record::RecordPtr& r : c.Records) {
      if (!r) continue;
      if (n-- == 0) break;
      out += "s" + Hex(r->ID) + " s" + Hex(r->Kind) + " s" + Hex(r->Prev) + " s" + Hex(r->Hash) +
             " n" + NumberText(static_cast<double>(r->Seq)) + " n" +
             NumberText(static_cast<double>(r->T));
      for (const auto& kv : r->Data) {
        out += " " + Hex(kv.first) + "=";
        if (const double* d = std::get_if<double>(&kv.second))
          out += "n" + NumberText(*d);
        else if (const std::string* s = std::get_if<std::string>(&kv.second))
          out += "s" + Hex(*s);
        else
          out += std::get<bool>(kv.second) ? "btrue" : "bfalse";
      }
      out += "\n";
    }
  }
  return out;
}

struct Fixture {
  SyncEnv env;
  std::unique_ptr<App> app;
  std::vector<AccountPtr> accs;

  Fixture() {
    env.Saved("ACCA", SavedWith(Chain("Alice-Realm", 3), kMarkA, "Horde"));
    env.Saved("ACCB", SavedWith(Chain("Bob-Realm", 2), kMarkB, "Alliance"));
    app = env.Open();
    auto r = app->SyncOnce(env.ctx);
    EXPECT_FALSE(r.Err()) << r.Err()->Text();
    auto l = app->Accounts();
    EXPECT_TRUE(l);
    if (l) accs = *l;
  }
  static std::string SavedWith(const std::vector<record::Record>& records, const std::string& mark,
                               const std::string& faction) {
    luasv::TablePtr db = DB(records, mark);
    db->Set("faction", faction);
    return SavedText(db);
  }
  // Account i's working fields: read and written with the engine's lock held.
  Account::Impl& A(size_t i) { return accs.at(i)->impl(); }
  // A copy of the accounts' shares by mark, taken under the engine's lock.
  std::map<std::string, linkaddon::Catchup> ByMark() {
    detail::engineLock l(coreOf(*app).engineMu);
    return {{A(0).mark, *A(0).catchup}, {A(1).mark, *A(1).catchup}};
  }
  // The records of account i's share set, under the engine's lock.
  void SetRecords(size_t i, std::vector<record::RecordPtr> records) {
    detail::engineLock l(coreOf(*app).engineMu);
    A(i).catchup->Records = std::move(records);
  }
  void Write(size_t records) {
    detail::engineLock l(coreOf(*app).engineMu);
    catchupOf(*app).mem.records = records;
    catchupOf(*app).writeCatchups(accs);
  }
};

// writeCatchups itself, over cuts by the record budget (shares of odd records with null ones
// among them, a long text, other sections beside the rows): the same bytes as through the
// tables, and lua5.1 reads back every row it kept as the records hold them.
TEST(CatchupLua, RowsFromTheRecordsWriteTheTablesBytes) {
  OSTREL_REQUIRE_LUA51();
  Fixture f;
  ASSERT_EQ(f.accs.size(), 2u);
  {
    detail::engineLock l(coreOf(*f.app).engineMu);
    ASSERT_TRUE(f.A(0).catchup && f.A(1).catchup);
    f.A(0).catchup->Records = Odd("Bob-Realm", 40);
    f.A(0).catchup->Unnamed = {"Player-1-U", std::string(kMarkB), "\"\\\n"};
    f.A(0).catchup->ReportsReceived = {"r1", "Bob-Realm:1"};
    f.A(1).catchup->Records = Odd("Alice-Realm", 25);
  }
  struct Case {
    size_t records;
    std::map<std::string, size_t> kept;
  } cases[] = {
      {1000, {{kMarkA, 40}, {kMarkB, 25}}},  // nothing cut
      {30, {{kMarkA, 14}, {kMarkB, 14}}},    // 15 of each list, one of them null
      {7, {{kMarkA, 4}, {kMarkB, 3}}},
      {0, {{kMarkA, 0}, {kMarkB, 0}}},
  };
  for (const Case& c : cases) {
    f.Write(c.records);
    std::string got = ReadCatchup(f.env.Game().Dir());
    Written want = ThroughTables(f.ByMark(), c.records, detail::kCatchupConstants);
    ASSERT_TRUE(want.fit.fits && want.err.empty()) << want.err;
    EXPECT_EQ(want.fit.kept, c.kept) << c.records;
    EXPECT_EQ(got.size(), want.text.size()) << c.records;
    EXPECT_TRUE(got == want.text) << c.records;
    auto run = testsupport::RunLua51Chunk(kRowsChunk, {CatchupPath(f.env.Game().Dir())});
    ASSERT_EQ(run.status, 0) << run.output.substr(0, 2000);
    EXPECT_EQ(run.output, RowsWanted(f.ByMark(), c.kept)) << c.records;
  }
}

// fitParts and WriteCatchupParts over cuts by the constant limit: at the full count, one below
// it, fractions of it, at the count of the entries without rows (every row cut) and one below
// that (nothing fits, nothing written), for plain records, records with many values of their
// own (more than the count's tables are first made for) and odd ones. The same count, the same
// records kept, the same bytes.
TEST(CatchupLua, CutsByTheConstantLimitAreTheTablesCuts) {
  Fixture f;
  ASSERT_EQ(f.accs.size(), 2u);
  struct Lists {
    const char* name;
    std::vector<record::RecordPtr> a, b;
  } lists[] = {
      {"plain", Plain("Bob-Realm", 300), Plain("Alice-Realm", 120)},
      {"many values", Plain("Bob-Realm", 200, 6), Plain("Alice-Realm", 90, 3)},
      // More distinct texts and numbers than the count's tables are first made for (some two
      // texts and one number a row, and a few thousand more): they grow on the way.
      {"growing", Plain("Bob-Realm", 100, 60, 60), Plain("Alice-Realm", 40, 10, 10)},
      {"odd", Odd("Bob-Realm", 60), Odd("Alice-Realm", 33)},
  };
  for (Lists& l : lists) {
    f.SetRecords(0, l.a);
    f.SetRecords(1, l.b);
    std::map<std::string, linkaddon::Catchup> byMark = f.ByMark();
    size_t all = ThroughTables(byMark, SIZE_MAX, detail::kCatchupConstants).fit.constants;
    std::map<std::string, linkaddon::Catchup> bare = byMark;
    for (auto& [mark, c] : bare) c.Records.clear();
    size_t head = ThroughTables(bare, SIZE_MAX, detail::kCatchupConstants).fit.constants;
    ASSERT_LT(head, all) << l.name;
    for (size_t limit : {detail::kCatchupConstants, all, all - 1, all - 17, all / 2, all / 5,
                         head + 1, head, head - 1}) {
      std::string what = fmt::format("{}, limit {} (all {}, head {})", l.name, limit, all, head);
      Written want = ThroughTables(byMark, SIZE_MAX, limit);
      ExpectSame(ThroughParts(byMark, limit), want, what);
      if (limit == head - 1) {
        EXPECT_FALSE(want.fit.fits) << what;
      }
      if (limit == head) {
        EXPECT_EQ(want.fit.kept, (std::map<std::string, size_t>{{kMarkA, 0}, {kMarkB, 0}}));
      }
    }
  }
}

// What the Lua writer refuses is refused alike, with its own error: a non-finite number in a
// row's data, and a value of an entry nested as deep as the writer allows (98 tables below the
// entry's key, the last one 99 deep in the file) and deeper.
TEST(CatchupLua, RefusalsAreTheWritersOwn) {
  Fixture f;
  ASSERT_EQ(f.accs.size(), 2u);
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::vector<record::RecordPtr> records = Plain("Bob-Realm", 3);
    auto r = std::make_shared<record::Record>(*records[1]);
    r->Data.emplace("x", bad);
    records[1] = r;
    f.SetRecords(0, records);
    Written want = ThroughTables(f.ByMark(), SIZE_MAX, detail::kCatchupConstants);
    EXPECT_FALSE(want.err.empty());
    ExpectSame(ThroughParts(f.ByMark(), detail::kCatchupConstants), want, std::to_string(bad));
  }

  // Tables nested n deep under an entry's key, the rows beside them.
  auto nested = [](int n) {
    luasv::TablePtr t = luasv::NewTable();
    luasv::TablePtr inner = t;
    for (int i = 1; i < n; ++i) {
      luasv::TablePtr next = luasv::NewTable();
      inner->Set(1, next);
      inner = next;
    }
    inner->Set("end", true);
    return t;
  };
  std::vector<record::RecordPtr> records = Plain("Bob-Realm", 2);
  for (int depth : {97, 98, 99, 100}) {
    std::map<std::string, luasv::TablePtr> entries;
    std::map<std::string, linkaddon::CatchupPart> parts;
    linkaddon::Catchup c;
    c.T = 1700000000;
    c.Records = records;
    luasv::TablePtr full = linkaddon::entryTable(c);
    full->Set("deep", nested(depth));
    entries.emplace(kMarkA, full);
    linkaddon::CatchupPart& p = parts[kMarkA];
    p.entry = linkaddon::entryWithoutRecords(c);
    p.entry->Set("deep", nested(depth));
    for (const record::RecordPtr& r : records) p.records.push_back(r.get());
    testsupport::TempDir a, b;
    linkaddon::WriteResult wa = linkaddon::WriteCatchupEntries(a.Path(), entries);
    linkaddon::WriteResult wb = linkaddon::WriteCatchupParts(b.Path(), parts);
    ASSERT_EQ(static_cast<bool>(wa.Err()), static_cast<bool>(wb.Err())) << depth;
    EXPECT_EQ(static_cast<bool>(wa.Err()), depth >= 99) << depth;
    if (wa.Err())
      EXPECT_EQ(wa.Err()->Text(), wb.Err()->Text());
    else
      EXPECT_TRUE(ReadCatchup(a.Path()) == ReadCatchup(b.Path())) << depth;
  }
}

}  // namespace
}  // namespace ostrel::desktop
