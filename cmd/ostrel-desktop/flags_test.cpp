/*
 * Tests the flag parser on a small made-up flag set, then on the flags the program defines. The
 * first two tests use Fixture, whose parser writes into the fixture's own members, and the parse
 * table builds a new one per case so that no value carries over. The last test calls DefineFlags
 * on an Options object and follows the arguments left by Parse into its command and argument.
 */
#include "cmd/ostrel-desktop/flags.h"

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/program.h"

namespace ostrel::cmd {
namespace {

// The parser holds pointers to the members beside it, so a copied Fixture would still write into
// the original. The data flag has a non-empty default so that cases can show it kept or replaced,
// and the usage text has a default to print.
struct Fixture {
  FlagSet fs{"prog"};
  std::string server, data;
  bool once = false;
  Fixture() {
    fs.String("server", &server, "", "server address");
    fs.String("data", &data, "/d", "data folder");
    fs.Bool("once", &once, false, "one pass");
  }
};

// Besides the plain forms, the table fixes the less obvious rules: a repeated flag keeps its last
// value ("-data a -data b" gives "b"), "--" is dropped from the rest while "-" and "" stay in it,
// and three minuses are a syntax error.
TEST(Flags, ParseTable) {
  using O = FlagSet::Outcome;
  // For a Help or Error case only the outcome and message are compared, so its other expected
  // values are mere fillers.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string server, data;
    bool once;
    std::vector<std::string> rest;
    std::string message;
  } cases[] = {
      {{}, O::Ok, "", "/d", false, {}, ""},
      {{"-server", "http://s", "status"}, O::Ok, "http://s", "/d", false, {"status"}, ""},
      {{"--server=http://s", "-once"}, O::Ok, "http://s", "/d", true, {}, ""},
      {{"-once=false", "status", "-server", "x"},
       O::Ok,
       "",
       "/d",
       false,
       {"status", "-server", "x"},
       ""},
      {{"-once", "false"}, O::Ok, "", "/d", true, {"false"}, ""},
      {{"-once=T"}, O::Ok, "", "/d", true, {}, ""},
      {{"-server", "-once"}, O::Ok, "-once", "/d", false, {}, ""},
      {{"-server="}, O::Ok, "", "/d", false, {}, ""},
      {{"-data", "a", "-data", "b"}, O::Ok, "", "b", false, {}, ""},
      {{"--", "-once"}, O::Ok, "", "/d", false, {"-once"}, ""},
      {{"-", "-once"}, O::Ok, "", "/d", false, {"-", "-once"}, ""},
      {{"", "-once"}, O::Ok, "", "/d", false, {"", "-once"}, ""},
      {{"-h"}, O::Help, "", "/d", false, {}, ""},
      {{"--help"}, O::Help, "", "/d", false, {}, ""},
      {{"-x"}, O::Error, "", "/d", false, {}, "flag provided but not defined: -x"},
      {{"-server"}, O::Error, "", "/d", false, {}, "flag needs an argument: -server"},
      {{"-once=maybe"},
       O::Error,
       "",
       "/d",
       false,
       {},
       "invalid boolean value \"maybe\" for -once: parse error"},
      {{"---once"}, O::Error, "", "/d", false, {}, "bad flag syntax: ---once"},
      {{"-=x"}, O::Error, "", "/d", false, {}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    // All cases share the same checks, so the arguments are added to a failure message to tell
    // which case broke.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    auto p = f.fs.Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.message, c.message);
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.data, c.data);
    EXPECT_EQ(f.once, c.once);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// The flags are defined as server, data, once, v but are expected in name order. Only data shows a
// default, since the others are empty or false, and v alone keeps its text on the flag's line.
TEST(Flags, UsageAsGoPrintsIt) {
  Fixture f;
  bool v = false;
  f.fs.Bool("v", &v, false, "verbose");
  EXPECT_EQ(f.fs.Usage(),
            "Usage of prog:\n"
            "  -data string\n"
            "    \tdata folder (default \"/d\")\n"
            "  -once\n"
            "    \tone pass\n"
            "  -server string\n"
            "    \tserver address\n"
            "  -v\tverbose\n");
}

TEST(Flags, TheProgramsTable) {
  FlagSet fs("ostrel-desktop");
  Options opt;
  DefineFlags(fs, opt);
  // Nothing has been parsed yet: defining the flags is what puts the defaults into opt.
  EXPECT_EQ(opt.logOrigin, "ostrel.gg/log");
  EXPECT_EQ(opt.logKey, kLogKey);
  EXPECT_FALSE(opt.once);
  std::string usage = fs.Usage();
  // Each piece is searched for separately, so the order of the entries isn't checked here. The
  // data and log-key pieces stop partway, which leaves the remainder of those entries unchecked.
  for (const char* want :
       {"  -server string\n    \tserver address (default: the saved setting, else "
        "https://ostrel.gg)\n",
        "  -game string\n    \tWoW Razariz folder (default: the saved setting, else look in the "
        "usual places)\n",
        "  -data string\n    \twhere the app keeps its keys and state",
        "  -log-origin string\n    \tpublic log name (checkpoint origin) (default "
        "\"ostrel.gg/log\")\n",
        "  -log-key string\n    \tpublic log verifier key (default \"ostrel.gg/log+",
        "  -once\n    \tone upload pass and one log check, then exit\n"})
    EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;

  // The empty argument ends the flags after "-once", so the rest is {"", "x"}, and "x" keeps its
  // place as the argument after an empty command.
  auto p = fs.Parse({"-once", "", "x"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok);
  // Parse only returns the remaining arguments, so they must be handed to opt before its methods
  // are asked about them.
  opt.args = p.rest;
  EXPECT_TRUE(opt.Console());
  EXPECT_EQ(opt.Command(), "");  // an empty first argument counts as no command
  EXPECT_EQ(opt.Argument(), "x");
}

}  // namespace
}  // namespace ostrel::cmd
