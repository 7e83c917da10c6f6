// The real Lua 5.1 as the judge: what the writer emits, and texts of the subset written by hand,
// must load in lua5.1 to the same values that Parse reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/luasv/luasv.h"
#include "internal/luasv/random_internal.h"

namespace ostrel::luasv {
namespace {

bool haveLua() { return std::system("command -v lua5.1 >/dev/null 2>&1") == 0; }

// The same canonical form as testdata/dump.lua prints. Names assigned nil are left out, since
// Lua does not keep them.
void dump(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Nil:
      out += "nil\n";
      return;
    case Value::Type::Boolean:
      out += v.AsBool() ? "true\n" : "false\n";
      return;
    case Value::Type::Number:
      out += fmt::format("n{:.17g}\n", v.AsNumber());
      return;
    case Value::Type::String:
      out += 's';
      for (unsigned char c : v.AsString()) out += fmt::format("{:02x}", c);
      out += '\n';
      return;
    case Value::Type::Table:
      out += fmt::format("{{{}\n", v.TableOrNull()->Len());
      for (const auto& [k, x] : *v.TableOrNull()) {
        dump(k, out);
        dump(x, out);
      }
      out += "}\n";
      return;
  }
}

std::string dumpGlobals(const Globals& g) {
  std::string out;
  for (const auto& [name, v] : g) {
    if (v.IsNil()) continue;
    out += "=" + name + "\n";
    dump(v, out);
  }
  return out;
}

// What lua5.1 makes of the text, through testdata/dump.lua.
std::string luaDump(const std::string& text, const std::string& file) {
  {
    std::ofstream f(file, std::ios::binary);
    f << text;
  }
  std::string cmd = "lua5.1 testdata/dump.lua '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out = "lua5.1 failed: " + out;
  if (out == "\n") out.clear();  // no globals
  return out;
}

TEST(Oracle, EmittedValuesLoadInLua) {
  if (!haveLua()) GTEST_SKIP() << "lua5.1 is not on PATH";
  const std::string file = testing::TempDir() + "luasv_oracle.lua";
  detail::RandomValues r(7001);
  // Twenty random sets per file, their names prefixed by the set's number.
  for (int batch = 0; batch < 6; ++batch) {
    Globals g;
    for (int round = batch * 20; round < batch * 20 + 20; ++round)
      for (auto& [name, v] : r.globals(round)) g[fmt::format("r{}_{}", round, name)] = v;
    auto text = Emit(g);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto back = Parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    ASSERT_EQ(luaDump(*text, file), dumpGlobals(*back)) << "batch " << batch;
  }
  std::remove(file.c_str());
}

// Texts in the subset that are not the writer's own forms. (Left out: a positional entry and a
// keyed entry for the same key, as in {'a', [1] = 'b'}: the reader lets the later one win, while
// Lua stores positional entries after the keyed ones.)
TEST(Oracle, HandWrittenTextsReadAsLuaReadsThem) {
  if (!haveLua()) GTEST_SKIP() << "lua5.1 is not on PATH";
  const std::string file = testing::TempDir() + "luasv_oracle_hand.lua";
  const char* texts[] = {
      "a = 1 b = 2\nc = 3",
      "x = {1, 2; 3, [10] = 'ten', ['k'] = \"v\", [true] = false,}",
      "x = {nil, 2, nil}",
      "x = {[1] = 'a', 'b'}",
      "x = {[1] = 'a', [1] = nil, [2] = nil, [2] = 'c'}",
      "n = {007, 1., .5, -.5, 1E3, 1e+3, 25e-6, -0, 0x10, 0XfF, -0x10, 0xFFFFFFFFFFFFFFFF, "
      "0x7fffffffffffffff}",
      "n = {123456789012345678901234567890, 1e308, 1e-320, 4e-324, 2.5e-324, 0.1e1, 000.000}",
      "n = {9007199254740993, 9007199254740995, "
      "1.00000000000000011102230246251565404236316680908203125}",
      "s = {\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\'\", '\\0012', '\\65\\066\\0671', '\\255\\0\\9', "
      "'a\\\nb'}",
      "s = '\\128\\200\\255' t = \"it's\" u = 'say \"hi\"'",
      "s = \"\x80\xff\xc3\xa9\x01\x7f\"",
      "-- comment\nx = 1 -- trailing\n--[ not long\ny = {--c\n2--c\n}--",
      "x\n=\n{\n[\n1\n]\n=\n2\n,\n}",
      "x = {{{{{}}}}} y = {{}, {}, {{}}}",
  };
  for (const char* text : texts) {
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
    EXPECT_EQ(luaDump(text, file), dumpGlobals(*back)) << text;
  }
  std::remove(file.c_str());
}

// Long comments as the game client writes them after values it cannot save, in a file of the
// client's shape (tab indentation, "-- [n]" after list items), and texts around their edges: read
// as lua5.1 reads them, or refused by both.
TEST(Oracle, LongCommentsReadAsLuaReadsThem) {
  if (!haveLua()) GTEST_SKIP() << "lua5.1 is not on PATH";
  const std::string file = testing::TempDir() + "luasv_oracle_comments.lua";
  std::ifstream in("testdata/client_comments.lua", std::ios::binary);
  ASSERT_TRUE(in) << "testdata/client_comments.lua";
  std::stringstream client;
  client << in.rdbuf();
  const std::string accepted[] = {
      client.str(),
      "x = --[[ long ]] 1",
      "x = 1\n--[==[ long ]==]",
      "x = 1\n\n--[=",
      "x = 1 --[=x\ny = 2 --[==\nz = 3 --[ [\nw = 4",
      "x = 1 --[==[ ]] ]=] ]===] ] ==] ]==]y = 2",
      "x = 1 --[==[ [==[ [[ ]==] y = 2 --[=[ [[ ]=] z = 3 --[[ [=[ ]] w = 4",
      "x = 1 ---[[ a line comment ]]\ny = 2",
      "x = {--[[a]][--[[b]]1--[[c]]]--[[d]]=--[[e]]2--[[f]],--[[g]]}--[[h]]",
      "x --[[\n]] = --[[\r\n\r\n]] {nil --[[ nan ]], 'b' --[[]], nil --[[ skipped userdata ]]}",
      "x = '--[[ a string ]]' y = \"]]\" --[[ ' \" ]]",
      "x = 1 --[[]]--[[]]--[=[]=] y = 2--[",
  };
  for (const std::string& text : accepted) {
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
    EXPECT_EQ(luaDump(text, file), dumpGlobals(*back)) << text;
  }
  const std::string refused[] = {
      "x = 1 --[[ not closed",
      "x = 1 --[==[ not closed ]=] ]] ]===]",
      "x = 1 --[[ nested [[ ]]",
      "x = {1, --[[\n\n",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(Parse(text).has_value()) << text;
    EXPECT_TRUE(luaDump(text, file).starts_with("lua5.1 failed")) << text;
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace ostrel::luasv
