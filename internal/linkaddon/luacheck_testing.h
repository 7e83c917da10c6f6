// Test helper: what lua5.1 makes of a Lua file, in a canonical dump that the same dump of a
// luasv value can be compared with (keys in luasv's order, strings as hex, numbers as %.17g).
#pragma once

#include <fmt/format.h>

#include <string>

#include "internal/luasv/luasv.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::linkaddon::testkit {

inline void luaDump(const luasv::Value& v, std::string& out) {
  switch (v.type()) {
    case luasv::Value::Type::Nil:
      out += "nil\n";
      return;
    case luasv::Value::Type::Boolean:
      out += v.AsBool() ? "true\n" : "false\n";
      return;
    case luasv::Value::Type::Number:
      out += fmt::format("n{:.17g}\n", v.AsNumber());
      return;
    case luasv::Value::Type::String:
      out += 's';
      for (unsigned char c : v.AsString()) out += fmt::format("{:02x}", c);
      out += '\n';
      return;
    case luasv::Value::Type::Table:
      out += "{\n";
      for (const auto& [k, x] : *v.TableOrNull()) {
        luaDump(k, out);
        luaDump(x, out);
      }
      out += "}\n";
      return;
  }
}

inline std::string luaDump(const luasv::Value& v) {
  std::string out;
  luaDump(v, out);
  return out;
}

// The chunk loads the file named by arg[1] and dumps the global named by arg[2] the same way.
inline constexpr std::string_view kDumpChunk = R"lua(
local function rank(k)
  local t = type(k)
  if t == "number" then return 0 elseif t == "string" then return 1 else return 2 end
end
local function less(a, b)
  local ra, rb = rank(a), rank(b)
  if ra ~= rb then return ra < rb end
  if ra == 2 then return (not a) and b end
  return a < b
end
local out = {}
local function dump(v)
  local t = type(v)
  if t == "nil" then out[#out + 1] = "nil\n"
  elseif t == "boolean" then out[#out + 1] = tostring(v) .. "\n"
  elseif t == "number" then out[#out + 1] = string.format("n%.17g\n", v)
  elseif t == "string" then
    local hex = v:gsub(".", function(c) return string.format("%02x", c:byte()) end)
    out[#out + 1] = "s" .. hex .. "\n"
  else
    out[#out + 1] = "{\n"
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, less)
    for _, k in ipairs(keys) do dump(k); dump(v[k]) end
    out[#out + 1] = "}\n"
  end
end
local chunk, err = loadfile(arg[1])
if not chunk then io.write("load failed: ", err) os.exit(1) end
local env = {}
setfenv(chunk, env)
chunk()
dump(env[arg[2]])
io.write(table.concat(out))
)lua";

// lua5.1's dump of the global in the file, or its error output.
inline std::string luaFileDump(const std::string& file, const std::string& global) {
  testsupport::LuaRun run = testsupport::RunLua51Chunk(kDumpChunk, {file, global});
  if (run.status != 0) return "lua5.1 failed: " + run.output;
  return run.output;
}

}  // namespace ostrel::linkaddon::testkit
