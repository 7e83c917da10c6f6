-- Loads the saved-variables file named by the first argument into an empty environment and
-- prints every global it assigned in a canonical form, one token per line: "=name" before each
-- global, "nil", "true", "false", "n" and the number as %.17g, "s" and the string's bytes in hex,
-- "{N" (N keys), then each key and its value in key order (numbers, strings by bytes, false,
-- true), and "}".
local chunk = assert(loadfile(arg[1]))
local env = {}
setfenv(chunk, env)
chunk()

local rank = { number = 0, string = 1, boolean = 2 }
local function less(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return rank[ta] < rank[tb] end
  if ta == "number" then return a < b end
  if ta == "boolean" then return (not a) and b end
  local n = math.min(#a, #b)
  for i = 1, n do
    local x, y = a:byte(i), b:byte(i)
    if x ~= y then return x < y end
  end
  return #a < #b
end

local out = {}
local function put(s) out[#out + 1] = s end
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
local function dump(v)
  local t = type(v)
  if t == "nil" then put("nil")
  elseif t == "boolean" then put(tostring(v))
  elseif t == "number" then put(string.format("n%.17g", v))
  elseif t == "string" then put("s" .. hex(v))
  elseif t == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, less)
    put("{" .. #keys)
    for _, k in ipairs(keys) do
      dump(k)
      dump(v[k])
    end
    put("}")
  else
    error("unexpected value of type " .. t)
  end
end

local names = {}
for k in pairs(env) do names[#names + 1] = k end
table.sort(names, less)
for _, k in ipairs(names) do
  put("=" .. k)
  dump(env[k])
end
io.write(table.concat(out, "\n"), "\n")
