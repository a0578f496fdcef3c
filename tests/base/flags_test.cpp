/*
 * Parses argument lists against one small set of flags and checks the values, the leftover
 * arguments, the error texts and the usage text. Flags are declared first, then parsed, then
 * queried by name.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace veridy::base {
namespace {

// Covers a text flag with a default, one without, and a switch. Callers take a new set for each
// parse, so values from one case cannot leak into the next.
FlagSet makeFlags() {
  FlagSet f("veridy");
  f.Text("config", "config.yaml", "Path to config file");
  f.Text("listen", "", "Address to listen on (overrides config)");
  f.Switch("version", "Print the version and exit");
  return f;
}

// One dash or two are equal, and a text value may follow as the next argument or after "=". A
// switch takes a value only with "=", so a bare -version never consumes the argument after it.
TEST(Flags, AcceptsTheUsualSpellings) {
  const struct {
    std::vector<std::string> args;
    std::string config;
    std::string listen;
    bool version;
    bool configGiven;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "config.yaml", "", false, false, {}},
      {{"-config", "a.yaml"}, "a.yaml", "", false, true, {}},
      {{"--config", "a.yaml"}, "a.yaml", "", false, true, {}},
      {{"-config=a.yaml", "--listen=:9000"}, "a.yaml", ":9000", false, true, {}},
      {{"-listen", ":9000", "-version"}, "config.yaml", ":9000", true, false, {}},
      {{"-version=false"}, "config.yaml", "", false, false, {}},
      {{"--version=true"}, "config.yaml", "", true, false, {}},
      // An empty value; parsing stops at the bare argument, which is left over.
      {{"-config=", "x", "-version"}, "", "", false, true, {"x", "-version"}},
      {{"-config", "a", "--", "-version"}, "a", "", false, true, {"-version"}},
      {{"-config", "config.yaml"}, "config.yaml", "", false, true, {}},  // the default, named
  };
  for (const auto& c : cases) {
    FlagSet f = makeFlags();
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::kOk) << f.error();
    EXPECT_EQ(f.text("config"), c.config);
    EXPECT_EQ(f.text("listen"), c.listen);
    EXPECT_EQ(f.on("version"), c.version);
    // Tells whether the flag was named at all, not whether its value differs from the default:
    // "-config config.yaml" counts as given although the text is the same.
    EXPECT_EQ(f.given("config"), c.configGiven);
    // Parsing ends at the first bare argument, which is kept, or at "--", which is dropped. A
    // -version after either is left over and does not turn the switch on.
    EXPECT_EQ(f.rest(), c.rest);
  }
}

// Help is an outcome of its own with an empty error, although no help flag was declared. Errors
// name the flag with a single dash; with three dashes the argument is quoted back as typed.
TEST(Flags, HelpAndErrors) {
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-config"}, FlagSet::Outcome::kError, "flag needs an argument: -config"},
      {{"-version=maybe"}, FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config", "x"}, FlagSet::Outcome::kError, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    FlagSet f = makeFlags();
    EXPECT_EQ(f.Parse(c.args), c.want) << c.args[0];
    EXPECT_EQ(f.error(), c.error);
  }
}

// A text flag shows the word "string" and its default, while a switch shows neither. The searches
// pin the layout of single entries and leave their order open.
TEST(Flags, UsageListsHelpAndDefaults) {
  const std::string usage = makeFlags().usage();
  EXPECT_NE(usage.find("-config string\n    \tPath to config file (default \"config.yaml\")"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("-version\n    \tPrint the version and exit\n"), std::string::npos);
}

}  // namespace
}  // namespace veridy::base
