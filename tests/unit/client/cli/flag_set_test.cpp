#include "client/cli/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mossgate::client {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string data;
  std::string alias;
};

TEST(FlagSet, ParsesLikeTheProgramsOptions) {
  const std::vector<ParseCase> cases = {
      {{}, ParseOutcome::kOk, "def", ""},
      {{"-data", "x"}, ParseOutcome::kOk, "x", ""},
      {{"--data", "x"}, ParseOutcome::kOk, "x", ""},
      {{"-data=x=y"}, ParseOutcome::kOk, "x=y", ""},
      {{"--data="}, ParseOutcome::kOk, "", ""},
      {{"-data", "-alias"}, ParseOutcome::kOk, "-alias", ""},  // a value may start with a dash
      {{"-data", "a", "-data", "b"}, ParseOutcome::kOk, "b", ""},
      {{"stray", "-data", "x"}, ParseOutcome::kOk, "def", ""},  // stops at a non-option
      {{"-alias", "a", "--", "-data", "x"}, ParseOutcome::kOk, "def", "a"},
      {{"-", "-data", "x"}, ParseOutcome::kOk, "def", ""},
      {{"---data", "x"}, ParseOutcome::kError, "def", ""},
      {{"-=x"}, ParseOutcome::kError, "def", ""},
      {{"-other"}, ParseOutcome::kError, "def", ""},
      {{"-alias"}, ParseOutcome::kError, "def", ""},
      {{"-help=1"}, ParseOutcome::kHelp, "def", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream errors;
    FlagSet flags("prog", errors);
    std::string data, alias;
    flags.addString("data", &data, "def", "state");
    flags.addString("alias", &alias, "", "alias");
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(flags.parse(c.args), c.outcome) << joined;
    EXPECT_EQ(data, c.data) << joined;
    EXPECT_EQ(alias, c.alias) << joined;
    EXPECT_EQ(errors.str().empty(), c.outcome == ParseOutcome::kOk) << joined;
  }
}

TEST(FlagSet, SummaryListsOptionsSortedWithDefaults) {
  std::ostringstream errors;
  FlagSet flags("./prog", errors);
  std::string a, b;
  flags.addString("zeta", &a, "", "last one");
  flags.addString("alpha", &b, "C:\\dir \"x\"", "first one");
  flags.printSummary();
  EXPECT_EQ(errors.str(),
            "Usage of ./prog:\n"
            "  -alpha string\n    \tfirst one (default \"C:\\\\dir \\\"x\\\"\")\n"
            "  -zeta string\n    \tlast one\n");
}

}  // namespace
}  // namespace mossgate::client
