/*
 * Parses command-line arguments into variables owned by the caller and builds the usage text from
 * the same table. String and Bool fill flags_ with pointers to those variables, so they must be
 * called before Parse and the variables must stay alive until it is done. Parse writes each value
 * as soon as it is read, so flags ahead of a faulty argument keep their new values when it returns
 * an error.
 */
#include "cmd/ostrel-desktop/flags.h"

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace ostrel::cmd {

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  // def is moved only now, after the target has taken its copy. Defining a name again replaces its
  // entry.
  flags_[name] = Flag{false, target, nullptr, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "false", std::move(usage)};
}

bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed p;
  auto fail = [&](std::string msg) {
    p.outcome = Outcome::Error;
    p.message = std::move(msg);
    p.rest.clear();
    return p;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" also stops the parsing and stays in the rest, whereas "--"
    // is skipped below.
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that isn't a flag
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-server=a=b" gives the name "server" and the value "a=b". The
    // value must be copied out before the name is cut.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") {
        p.outcome = Outcome::Help;
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bare boolean flag never takes the next argument: in "-once false" the flag becomes true
      // and "false" ends the flags.
      if (!hasValue) value = "true";
      if (!ParseBool(value, f.flag))
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      continue;
    }
    // The next argument is taken whatever it looks like, so "-server -once" sets the server to
    // "-once".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    *f.text = value;
  }
  p.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return p;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    // With a one-letter name this is four characters, as in "  -v", the most the length test below
    // allows for the same line.
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter boolean flag keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // The inserted text is six characters long, and stepping over it keeps the search from finding
    // its line break again and looping forever.
    for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; at += 6)
      usage.replace(at, 1, "\n    \t");
    line += usage;
    if (f.isBool ? f.def != "false" : !f.def.empty())
      line += f.isBool ? " (default " + f.def + ")" : " (default " + base::Quote(f.def) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace ostrel::cmd
