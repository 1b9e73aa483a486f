// open-ui as the real executable: a fake xdg-open on PATH records the address it is
// handed, and keys come from ssh-keygen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "fixtures/file_text.h"
#include "fixtures/program_run.h"
#include "fixtures/ssh_key_text.h"
#include "fixtures/temp_dir.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OpenUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    std::ofstream(opener()) << "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OPENER_RECORD\"\n"
                               "exit ${OPENER_EXIT:-0}\n";
    fs::permissions(opener(), fs::perms::owner_all);
    fs::create_directories(home_.path() / ".ssh");
  }

  fs::path opener() const { return bin_.path() / "xdg-open"; }
  fs::path record() const { return bin_.path() / "record"; }
  fs::path keyFile() const { return home_.path() / ".ssh" / "id_ed25519.pub"; }

  // ssh-keygen's public key line, written as `name` under the home's .ssh.
  std::string makeKey(const std::string& name) {
    fs::path key = home_.path() / ".ssh" / name;
    ProgramRun made = runProgram(
        "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "ops@desk", "-f", key.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return contentOf(key.string() + ".pub");
  }

  ProgramRun openUI(const std::vector<std::string>& extra = {}, EnvironmentChanges env = {}) {
    std::vector<std::string> args = {"open-ui"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("HOME", home_.path().string());
    env.emplace("PATH", bin_.path().string() + ":/usr/bin:/bin");
    env.emplace("OPENER_RECORD", record().string());
    return runProgram(MOSSGATE_CLIENT_EXE, args, "", env);
  }

  TempDir bin_;
  TempDir home_;
};

// The key as the address carries it.
std::string escapedKey(const std::string& publicKeyLine) {
  return fragmentKey(publicKeyLine.substr(0, 12 + 68));
}

TEST_F(OpenUITest, OpensTheDefaultListenerWithTheUsersKey) {
  std::string line = makeKey("id_ed25519");
  ASSERT_THAT(line, ::testing::StartsWith("ssh-ed25519 "));
  ProgramRun r = openUI({"-listen", "127.0.0.1:18555"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contentOf(record()), "http://127.0.0.1:17789/#operator-key=" + escapedKey(line) + "\n");
}

TEST_F(OpenUITest, OpensWithoutAKeyWhenTheFileIsUnusable) {
  std::string line = makeKey("other");
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"no key file", [] {}},
      {"a link to a good key",
       [&] { fs::create_symlink(home_.path() / ".ssh" / "other.pub", keyFile()); }},
      {"two lines", [&] { std::ofstream(keyFile()) << line << line; }},
      {"too large", [&] { std::ofstream(keyFile()) << line << std::string(4096, ' '); }},
      {"options", [&] { std::ofstream(keyFile()) << "no-pty " << line; }},
  };
  for (const Case& c : cases) {
    fs::remove(keyFile());
    c.prepare();
    ProgramRun r = openUI();
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    EXPECT_EQ(contentOf(record()), "http://127.0.0.1:17789/#operator-key=\n") << c.what;
  }
}

TEST_F(OpenUITest, FailsWhenTheDesktopCannotOpenIt) {
  ProgramRun refused = openUI({}, {{"OPENER_EXIT", "3"}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("xdg-open: exit status 3"));

  fs::remove(opener());
  ProgramRun missing = openUI({}, {{"PATH", bin_.path().string()}});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("xdg-open was not found on PATH"));
}

}  // namespace
}  // namespace mossgate::testing
