/*
 * Checks the option parser through its public calls: the accepted syntax, the complaints and the
 * usage text. The table test gives each command line a fresh Opts and FlagSet, so no value carries
 * over between rows. The other tests compare whole listings, or follow one FlagSet through several
 * calls.
 */
#include "internal/common/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::common {
namespace {

// Holds the variables the options write to, so it must outlive the FlagSet made from it.
struct Opts {
  std::string config, server;
  int64_t count = 0;
  bool verbose = false;
};

// Returning the set by value is fine because its stored pointers lead to o, not into the set. Only
// server gets a default that is not empty, zero or false.
FlagSet MakeFlags(Opts& o) {
  FlagSet f("corvane");
  f.String("config", &o.config, "", "Configuration file path");
  f.String("server", &o.server, ":8080", "Server address");
  f.Int("count", &o.count, 0, "Maximum messages");
  f.Bool("verbose", &o.verbose, false, "Enable verbose output");
  return f;
}

// The rows pin down where parsing stops: "file" and a lone "-" stay in the remaining arguments,
// while "--" is dropped. They also show that "-count -5" takes the dashed text as its value, and
// that 0x10 is read as 16.
TEST(FlagSetTest, ParsesTheSyntax) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string server;
    int64_t count;
    bool verbose;
    std::vector<std::string> rest;
    std::string complaint;  // first line on the error stream
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, ":8080", 0, false, {}, ""},
      {{"-server", ":9000"}, FlagSet::Outcome::kOk, ":9000", 0, false, {}, ""},
      {{"--server=:9000"}, FlagSet::Outcome::kOk, ":9000", 0, false, {}, ""},
      {{"-count", "-5"}, FlagSet::Outcome::kOk, ":8080", -5, false, {}, ""},
      {{"-count=0x10"}, FlagSet::Outcome::kOk, ":8080", 16, false, {}, ""},
      {{"-verbose", "-count", "3"}, FlagSet::Outcome::kOk, ":8080", 3, true, {}, ""},
      {{"-verbose=false"}, FlagSet::Outcome::kOk, ":8080", 0, false, {}, ""},
      {{"-verbose=true", "file", "-count", "3"}, FlagSet::Outcome::kOk, ":8080", 0, true, {"file", "-count", "3"}, ""},
      {{"--", "-count", "3"}, FlagSet::Outcome::kOk, ":8080", 0, false, {"-count", "3"}, ""},
      {{"-", "x"}, FlagSet::Outcome::kOk, ":8080", 0, false, {"-", "x"}, ""},
      {{"-h"}, FlagSet::Outcome::kHelp, ":8080", 0, false, {}, "Usage of corvane:"},
      {{"--help"}, FlagSet::Outcome::kHelp, ":8080", 0, false, {}, "Usage of corvane:"},
      {{"-nope"}, FlagSet::Outcome::kError, ":8080", 0, false, {}, "flag provided but not defined: -nope"},
      {{"-count", "abc"},
       FlagSet::Outcome::kError,
       ":8080",
       0,
       false,
       {},
       "invalid value \"abc\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"},
       FlagSet::Outcome::kError,
       ":8080",
       0,
       false,
       {},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-verbose=maybe"},
       FlagSet::Outcome::kError,
       ":8080",
       0,
       false,
       {},
       "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-count"}, FlagSet::Outcome::kError, ":8080", 0, false, {}, "flag needs an argument: -count"},
      {{"---count=1"}, FlagSet::Outcome::kError, ":8080", 0, false, {}, "bad flag syntax: ---count=1"},
  };
  for (const Case& c : cases) {
    Opts o;
    FlagSet f = MakeFlags(o);
    std::ostringstream err;
    EXPECT_EQ(f.Parse(c.args, err), c.outcome) << testing::PrintToString(c.args);
    // Targets and remaining arguments are compared for kOk alone; in the other rows those columns
    // are not checked.
    if (c.outcome == FlagSet::Outcome::kOk) {
      EXPECT_EQ(o.server, c.server);
      EXPECT_EQ(o.count, c.count);
      EXPECT_EQ(o.verbose, c.verbose);
      EXPECT_EQ(f.Args(), c.rest);
      EXPECT_EQ(err.str(), "");
    } else {
      // Help has no complaint, so there the first line is the usage heading itself.
      std::string first = err.str().substr(0, err.str().find('\n'));
      EXPECT_EQ(first, c.complaint) << testing::PrintToString(c.args);
      EXPECT_NE(err.str().find("Usage of corvane:"), std::string::npos);
    }
  }
}

// count is listed before server although it is registered after it, which shows the sorting. Only
// server has a default note, in quotes because it is a string.
TEST(FlagSetTest, StandardUsageListing) {
  Opts o;
  FlagSet f = MakeFlags(o);
  std::ostringstream out;
  f.PrintStandardUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of corvane:\n"
            "  -config string\n    \tConfiguration file path\n"
            "  -count int\n    \tMaximum messages\n"
            "  -server string\n    \tServer address (default \":8080\")\n"
            "  -verbose\n    \tEnable verbose output\n");
}

// One FlagSet is parsed three times, so the explicit 0 has to replace the 2.5 stored by the first
// call.
TEST(FlagSetTest, FloatOption) {
  double speed = 0;
  FlagSet f("feedsim");
  f.Float("speed", &speed, 1, "Replay speed");
  std::ostringstream err, usage;
  EXPECT_EQ(f.Parse({"-speed", "2.5"}, err), FlagSet::Outcome::kOk);
  EXPECT_EQ(speed, 2.5);
  EXPECT_EQ(f.Parse({"-speed=0"}, err), FlagSet::Outcome::kOk);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(f.Parse({"-speed", "fast"}, err), FlagSet::Outcome::kError);
  // The two successful calls wrote nothing to err, so its first line belongs to the failed one.
  EXPECT_EQ(err.str().substr(0, err.str().find('\n')), "invalid value \"fast\" for flag -speed: parse error");
  f.PrintStandardUsage(usage);
  // The listing keeps the registered default of 1, whatever the variable holds by now.
  EXPECT_EQ(usage.str(), "Usage of feedsim:\n  -speed float\n    \tReplay speed (default 1)\n");
}

// The custom text replaces the listing only; the complaint still comes before it.
TEST(FlagSetTest, OwnUsageFunction) {
  Opts o;
  FlagSet f = MakeFlags(o);
  f.SetUsage([](std::ostream& out) { out << "custom\n"; });
  std::ostringstream err;
  EXPECT_EQ(f.Parse({"-x"}, err), FlagSet::Outcome::kError);
  EXPECT_EQ(err.str(), "flag provided but not defined: -x\ncustom\n");
}

}  // namespace
}  // namespace corvane::common
