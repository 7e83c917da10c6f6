// The writer: globals and values back to Lua text.
#include <cmath>

#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/luasv/luasv.h"

namespace ostrel::luasv {

namespace {

// Appends one value at the given table depth. Recursion is bounded by kMaxDepth, which also
// stops a table that contains itself.
base::Result<void> emitValue(std::string& out, const Value& v, int depth) {
  switch (v.type()) {
    case Value::Type::Nil:
      out += "nil";
      return {};
    case Value::Type::Boolean:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Value::Type::Number: {
      double d = v.AsNumber();
      // NaN and the infinities fail here before anything of the number is appended, though text
      // already written for enclosing tables stays in out.
      if (!std::isfinite(d))
        return base::Failf("{} can't be written as a Lua number", base::FormatNumber(d));
      out += base::FormatNumber(d);
      return {};
    }
    case Value::Type::String:
      AppendQuoted(out, v.AsString());
      return {};
    case Value::Type::Table: {
      // The outermost table has depth 0, so with a limit of 100 the depths 0 to 99 pass and a
      // table inside a hundred others fails.
      if (depth >= kMaxDepth) return base::Failf("tables nested deeper than {}", kMaxDepth);
      out += "{\n";
      for (const Table::Entry& e : *v.TableOrNull()) {
        out += '[';
        OSTREL_RETURN_IF_ERROR(emitValue(out, e.key, depth + 1));
        out += "] = ";
        OSTREL_RETURN_IF_ERROR(emitValue(out, e.value, depth + 1));
        out += ",\n";
      }
      out += '}';
      return {};
    }
  }
  return base::Failf("unsupported value type {}", v.TypeName());
}

}  // namespace

// Plain bytes are copied in runs: an escaped byte first flushes the run before it, then starts a
// new one behind it. For a"b, i = 1 appends a, sets run to 2 and writes the escape; the b follows
// after the loop. Bytes from 128 up pass unchanged.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte from 128 up would compare below 32 and be escaped.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 32 && c != 127 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        // Three digits even for small codes, because Lua reads up to three: byte 1 before the
        // character 9 gives \0019, while \19 would be read as byte 19.
        char esc[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10)};
        out.append(esc, 4);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

base::Result<std::string> EmitValue(const Value& value) {
  std::string out;
  OSTREL_RETURN_IF_ERROR(emitValue(out, value, 0));
  return out;
}

// Appends behind whatever out holds; on failure the part written so far remains.
base::Result<void> EmitValueTo(std::string& out, const Value& value) {
  return emitValue(out, value, 0);
}

base::Result<std::string> Emit(const Globals& globals) {
  // Names are checked before any value is written, so a bad name is reported ahead of a bad value.
  for (const auto& [name, value] : globals)
    if (!IsValidName(name))
      return base::Failf("{} is not a valid variable name", base::Quote(name));
  std::string out;
  for (const auto& [name, value] : globals) {  // the map keeps the names in byte order
    out += name;
    out += " = ";
    if (auto r = emitValue(out, value, 0); !r) return base::Fail(base::Wrap(r.error(), "{}", name));
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::luasv
