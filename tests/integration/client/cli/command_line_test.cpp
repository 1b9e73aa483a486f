// The executable's command line: usage, unknown commands, option errors and help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/program_run.h"

namespace mossgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// The text of a single log line, or a marker when the output is not exactly one.
std::string logText(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, kLogLine)) return "<not one log line: " + err + ">";
  return m[1];
}

TEST(CommandLine, NoArgumentsLogsUsage) {
  ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(logText(r.err),
            "Usage: mossgate-client enroll|set-alias|open-ui|open-ssh-settings|run|service|"
            "install-service|uninstall-service|ssh-maintenance|ssh-approval-service|"
            "install-ssh-approval|uninstall-ssh-approval");
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, UnknownCommands) {
  // Subcommands compare exactly; options placed before the subcommand become the subcommand.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"RUN"}, {"-data", "/tmp", "run"}, {"bogus", "-data", "/tmp"}, {""}}) {
    ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(logText(r.err), "unknown command") << args[0];
  }
}

struct OptionErrorCase {
  std::vector<std::string> args;
  std::string firstLine;
};

TEST(CommandLine, OptionErrorsExitTwoWithSummary) {
  const std::vector<OptionErrorCase> cases = {
      {{"run", "-request", "x"}, "flag provided but not defined: -request"},
      {{"run", "--fingerprint=x"}, "flag provided but not defined: -fingerprint"},
      {{"enroll", "-work", "x"}, "flag provided but not defined: -work"},
      {{"run", "-data"}, "flag needs an argument: -data"},
      {{"ssh-maintenance", "-request"}, "flag needs an argument: -request"},
      // The option error wins over the unknown subcommand.
      {{"RUN", "-nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, c.args);
    EXPECT_EQ(r.exitCode, 2) << c.firstLine;
    EXPECT_THAT(r.err, StartsWith(c.firstLine + "\nUsage of " + MOSSGATE_CLIENT_EXE + ":\n"));
    EXPECT_THAT(r.err, HasSubstr("  -data string\n"));
  }
}

TEST(CommandLine, HelpListsOptionsAndExitsZero) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    ProgramRun r =
        runProgram(MOSSGATE_CLIENT_EXE, {"enroll", flag}, "", {{"ProgramData", "/var/lib/pd"}});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_THAT(r.err, StartsWith(std::string("Usage of ") + MOSSGATE_CLIENT_EXE + ":\n"));
    EXPECT_THAT(r.err, HasSubstr("client state directory (default \"/var/lib/pd/Mossgate\")"));
    EXPECT_THAT(r.err, HasSubstr("local dashboard address (default \"127.0.0.1:17789\")"));
    EXPECT_THAT(r.err, HasSubstr("device alias visible in the management panel\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("-request")));
  }
  ProgramRun maintenance = runProgram(MOSSGATE_CLIENT_EXE, {"ssh-maintenance", "-h"});
  EXPECT_EQ(maintenance.exitCode, 0);
  EXPECT_THAT(maintenance.err, HasSubstr("locally approved SSH request identifier"));
  EXPECT_THAT(maintenance.err, HasSubstr("Windows OpenSSH host fingerprint"));
  EXPECT_THAT(maintenance.err, HasSubstr("protected local directory for the temporary tunnel"));
}

TEST(CommandLine, DataDefaultWithoutProgramDataIsRelative) {
  ProgramRun r = runProgram(MOSSGATE_CLIENT_EXE, {"run", "-h"}, "", {{"ProgramData", std::nullopt}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("client state directory (default \"Mossgate\")"));
}

}  // namespace
}  // namespace mossgate::testing
