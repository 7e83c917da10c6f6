// The command-line flag parser. Every command line that worked before reads the same way:
// "-name value", "-name=value", "--name" the same as "-name", a boolean flag set by its bare name
// (or "-name=false"), flags ending at the first argument that is not one or after "--", and "-h"
// or "-help" asking for the usage text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ostrel::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag; the target takes the default now and the parsed value later.
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);

  enum class Outcome {
    Ok,     // flags read; Rest holds the arguments after them
    Help,   // -h or -help: print Usage and end with status 0
    Error,  // print Message and Usage, end with status 2
  };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string message;            // for Error: the error line, without a line feed
    std::vector<std::string> rest;  // for Ok
  };
  // Parses the arguments after the program's name.
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag in name order: "  -name" (" string" after a text
  // flag's name), its usage after a tab (on the same line for a one-letter boolean flag, else on
  // the next after four blanks; the usage's own line breaks indented the same way), and
  // " (default <value>)" unless the default is false or empty (a text's value quoted).
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string def;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Reads a boolean text: 1, t, T, TRUE, true, True for true; 0, f, F, FALSE, false, False for
// false; false and nothing set for any other text.
bool ParseBool(const std::string& s, bool* out);

}  // namespace ostrel::cmd
