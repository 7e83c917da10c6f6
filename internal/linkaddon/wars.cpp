// The guild-war keys of a catch-up entry. The war state is carried to the addon key for key as
// the wire writes it, so it goes through its own JSON encoding and is read back into a small
// tree that keeps every number as its decimal text; only the conversion to Lua turns a number
// into a double.
#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/linkaddon/catchup_internal.h"
#include "internal/protocol/codec.h"

namespace ostrel::linkaddon {

namespace {

// A decoded JSON value. Numbers keep their text; object members keep their order.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Object, Array };
  // One member of an object. A struct of its own rather than a std::pair: a pair's element may
  // not be the incomplete JsonValue (libstdc++'s pair checks it under clang), while a vector of
  // an incomplete struct is fine.
  struct Member;
  Kind kind = Kind::Null;
  bool b = false;
  std::string text;  // a number's decimal text, or a string
  std::vector<Member> members;
  std::vector<JsonValue> elems;

  JsonValue* member(std::string_view name);
  void setMember(std::string name, JsonValue v);
  void removeMember(std::string_view name);
};

struct JsonValue::Member {
  std::string name;
  JsonValue value;
};

JsonValue* JsonValue::member(std::string_view name) {
  for (auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

void JsonValue::setMember(std::string name, JsonValue v) {
  if (JsonValue* m = member(name))
    *m = std::move(v);
  else
    members.push_back(Member{std::move(name), std::move(v)});
}

void JsonValue::removeMember(std::string_view name) {
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
}

// Builds the tree from nlohmann-json's SAX events, keeping each number's text: integers arrive
// as 64-bit values (written back in decimal, exactly), anything else with the text as read.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue j;
    j.kind = JsonValue::Kind::Bool;
    j.b = v;
    return add(std::move(j));
  }
  bool number_integer(number_integer_t v) { return number(fmt::format("{}", v)); }
  bool number_unsigned(number_unsigned_t v) { return number(fmt::format("{}", v)); }
  bool number_float(number_float_t, const string_t& text) { return number(text); }
  bool string(string_t& s) {
    JsonValue j;
    j.kind = JsonValue::Kind::String;
    j.text = std::move(s);
    return add(std::move(j));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    err_ = fmt::format("invalid JSON near byte {}: {}", pos, e.what());
    return false;
  }

  const std::string& err() const { return err_; }
  bool done() const { return stack_.empty() && haveRoot_; }
  JsonValue take() { return std::move(root_); }

 private:
  bool number(std::string text) {
    JsonValue j;
    j.kind = JsonValue::Kind::Number;
    j.text = std::move(text);
    return add(std::move(j));
  }
  // Places a finished value in its container, or as the root.
  bool add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      haveRoot_ = true;
      return true;
    }
    JsonValue& top = *stack_.back();
    if (top.kind == JsonValue::Kind::Object)
      top.setMember(std::move(key_), std::move(v));
    else
      top.elems.push_back(std::move(v));
    return true;
  }
  bool open(JsonValue::Kind kind) {
    JsonValue j;
    j.kind = kind;
    JsonValue* placed;
    if (stack_.empty()) {
      root_ = std::move(j);
      haveRoot_ = true;
      placed = &root_;
    } else {
      JsonValue& top = *stack_.back();
      if (top.kind == JsonValue::Kind::Object) {
        top.setMember(key_, std::move(j));
        placed = top.member(key_);
      } else {
        top.elems.push_back(std::move(j));
        placed = &top.elems.back();
      }
    }
    // Children are only added to the innermost open container, so pointers to the containers
    // further out stay valid.
    stack_.push_back(placed);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue root_;
  bool haveRoot_ = false;
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::string err_;
};

base::Result<JsonValue> decode(std::string_view text) {
  TreeBuilder b;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return base::Failf("reading JSON: {}", e.what());
  }
  if (!b.err().empty()) return base::Fail(base::Error(b.err()));
  if (!b.done()) return base::Failf("invalid JSON: unexpected end");
  return b.take();
}

// The value as a Lua value; null gives nil.
base::Result<luasv::Value> jsonToLua(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return luasv::Value();
    case JsonValue::Kind::Bool:
      return luasv::Value(v.b);
    case JsonValue::Kind::String:
      return luasv::Value(v.text);
    case JsonValue::Kind::Number: {
      std::optional<double> d = base::ParseDouble(v.text);
      if (!d || !std::isfinite(*d))
        return base::Failf("reading the number {}: {}", base::Quote(v.text),
                           d ? "value out of range" : "invalid syntax");
      return luasv::Value(*d);
    }
    case JsonValue::Kind::Object: {
      luasv::TablePtr t = luasv::NewTable();
      for (const auto& [name, m] : v.members) {
        OSTREL_ASSIGN_OR_RETURN(luasv::Value x, jsonToLua(m));
        if (!x.IsNil()) t->Set(luasv::Value(name), std::move(x));
      }
      return luasv::Value(t);
    }
    case JsonValue::Kind::Array: {
      luasv::TablePtr t = luasv::NewTable();
      double i = 0;
      for (const JsonValue& e : v.elems) {
        ++i;
        OSTREL_ASSIGN_OR_RETURN(luasv::Value x, jsonToLua(e));
        if (!x.IsNil()) t->Set(i, std::move(x));
      }
      return luasv::Value(t);
    }
  }
  return base::Failf("unexpected JSON value");
}

// An open declaration's race (battlegroup, ruleset, start) moves into the declaration's own row
// as battlegroup, ruleset and raceStart.
void liftRaces(JsonValue& state) {
  JsonValue* declare = state.kind == JsonValue::Kind::Object ? state.member("declare") : nullptr;
  if (!declare || declare->kind != JsonValue::Kind::Array) return;
  for (JsonValue& d : declare->elems) {
    if (d.kind != JsonValue::Kind::Object) continue;
    JsonValue* race = d.member("race");
    if (!race || race->kind != JsonValue::Kind::Object) continue;
    JsonValue r = std::move(*race);
    d.removeMember("race");
    auto take = [&](std::string_view from) {
      JsonValue* m = r.member(from);
      return m ? std::move(*m) : JsonValue{};
    };
    d.setMember("battlegroup", take("battlegroup"));
    d.setMember("ruleset", take("ruleset"));
    d.setMember("raceStart", take("start"));
  }
}

}  // namespace

namespace detail {

base::Result<void> setWarsFromJSON(const luasv::TablePtr& entry, std::string_view json) {
  auto tree = decode(json);
  if (!tree) return base::Fail(tree.error());
  liftRaces(*tree);
  if (tree->kind != JsonValue::Kind::Object) return {};
  for (std::string_view key : kWarKeys) {
    JsonValue* v = tree->member(key);
    if (!v || v->kind == JsonValue::Kind::Null) continue;
    auto lua = jsonToLua(*v);
    if (!lua) return base::Fail(base::Wrap(lua.error(), "{}", key));
    if (!lua->IsNil()) entry->Set(luasv::Value(key), std::move(*lua));
  }
  return {};
}

base::Result<void> setWars(const luasv::TablePtr& entry, const protocol::WarsState& w) {
  auto json = protocol::Marshal(w);
  if (!json) return base::Fail(json.error());
  return setWarsFromJSON(entry, *json);
}

}  // namespace detail

}  // namespace ostrel::linkaddon
