#include "client/dashboard/operator_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "fixtures/ssh_key_text.h"
#include "fixtures/temp_dir.h"

namespace mossgate::client {
namespace {

using testing::sshWire;
using testing::TempDir;

// 32 key bytes chosen so that the base64 holds both "+" and "/".
const std::string kKeyBytes =
    std::string("\x00\x00\xfb\xef\xbe\xff\xff\xff", 8) + std::string(24, '\x01');
const std::string kBase64 = core::encodeBase64(sshWire({"ssh-ed25519", kKeyBytes}));
const std::string kKey = "ssh-ed25519 " + kBase64;
const std::string kRSA =
    "ssh-rsa " + core::encodeBase64(sshWire({"ssh-rsa", "\x01\x00\x01", std::string(129, '\x5a')}));
const std::string kSecurityKey =
    "sk-ssh-ed25519@openssh.com " +
    core::encodeBase64(sshWire({"sk-ssh-ed25519@openssh.com", kKeyBytes, "ssh:"}));

void writeKeyFile(const std::filesystem::path& home, const std::string& content) {
  std::filesystem::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_ed25519.pub", std::ios::binary) << content;
}

TEST(DefaultOperatorKey, NormalisesOnePlainEd25519Key) {
  ASSERT_NE(kBase64.find('+'), std::string::npos);
  ASSERT_NE(kBase64.find('/'), std::string::npos);
  struct Case {
    const char* what;
    std::string content;
    std::string want;
  };
  std::string padded = kKey + " c";
  padded += std::string(kOperatorKeyFileLimit - padded.size() - 1, 'x') + "\n";
  const Case cases[] = {
      {"comment and line end", kKey + " ops@desk\r\n", kKey},
      {"blanks around", "\n \t" + kKey + "\t\n\n", kKey},
      {"exactly 4096 bytes", padded, kKey},
      {"4097 bytes", padded + "\n", ""},
      {"two keys on two lines", kKey + "\n" + kKey + "\n", ""},
      {"a comment line before the key", "# mine\n" + kKey, ""},
      {"options", "no-pty " + kKey, ""},
      {"RSA", kRSA, ""},
      {"security key", kSecurityKey, ""},
      {"comment line only", "# " + kKey, ""},
      {"empty", "", ""},
      {"not base64", "ssh-ed25519 !!!!", ""},
  };
  for (const Case& c : cases) {
    TempDir home;
    writeKeyFile(home.path(), c.content);
    EXPECT_EQ(defaultOperatorKey(home.path()), c.want) << c.what;
  }
}

TEST(DefaultOperatorKey, GivesNothingWithoutAPlainFile) {
  EXPECT_EQ(defaultOperatorKey({}), "");
  TempDir missing;
  EXPECT_EQ(defaultOperatorKey(missing.path()), "");
  TempDir directory;
  std::filesystem::create_directories(directory.path() / ".ssh" / "id_ed25519.pub");
  EXPECT_EQ(defaultOperatorKey(directory.path()), "");
#ifndef _WIN32
  // A link at the key's own name is refused even when it points at a good key.
  TempDir linked;
  std::filesystem::create_directories(linked.path() / ".ssh");
  std::ofstream(linked.path() / "elsewhere.pub") << kKey << "\n";
  std::filesystem::create_symlink(linked.path() / "elsewhere.pub",
                                  linked.path() / ".ssh" / "id_ed25519.pub");
  EXPECT_EQ(defaultOperatorKey(linked.path()), "");
#endif
}

TEST(ClientDashboardURL, EscapesTheKeyForTheFragment) {
  TempDir home;
  writeKeyFile(home.path(), kKey + " ops@desk\n");
  EXPECT_EQ(clientDashboardURL(home.path()),
            "http://127.0.0.1:17789/#operator-key=" + testing::fragmentKey(kKey));

  TempDir empty;
  EXPECT_EQ(clientDashboardURL(empty.path()), "http://127.0.0.1:17789/#operator-key=");
  EXPECT_EQ(clientDashboardURL({}), "http://127.0.0.1:17789/#operator-key=");
}

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(queryEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(queryEscape("a b+c/d=e&f%\xc3\xa9"), "a+b%2Bc%2Fd%3De%26f%25%C3%A9");
}

}  // namespace
}  // namespace mossgate::client
