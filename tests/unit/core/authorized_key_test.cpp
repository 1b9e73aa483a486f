/*
 * Takes sample key lines apart with parseAuthorizedKey and checks the options, key type and
 * comment it finds, which lines it refuses, and what authorizedKeyLine writes back. The shared
 * constants are blobs built field by field with sshWire and then encoded, so a test can spoil one
 * property of a blob and leave the rest sound. Key bytes are plain filler.
 */
#include "core/authorized_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.h"
#include "fixtures/ssh_key_text.h"

namespace mossgate::core {
namespace {

using testing::sshWire;
const std::string kEd25519Blob = sshWire({"ssh-ed25519", std::string(32, '\x42')});
// Must stay below kEd25519Blob: globals of one file are initialized in order of definition, and
// this one reads the blob.
const std::string kEd25519 = encodeBase64(kEd25519Blob);
const std::string kRSA = encodeBase64(sshWire({"ssh-rsa", "\x01\x00\x01", std::string(129, '\x5a')}));
const std::string kSecurityKey =
    encodeBase64(sshWire({"sk-ssh-ed25519@openssh.com", std::string(32, '\x42'), "ssh:"}));
const std::string kECDSA =
    encodeBase64(sshWire({"ecdsa-sha2-nistp256", "nistp256", "\x04" + std::string(64, '\x07')}));

TEST(AuthorizedKey, ReadsTypeOptionsAndComment) {
  struct Case {
    std::string line;
    std::string type;
    std::vector<std::string> options;
    std::string comment;
  };
  // Options end at the first blank outside quotes and split at commas outside quotes, so the
  // quoted address list stays one option. Quotes and backslashes are kept as written. Blanks
  // around a comment go, those inside it stay.
  const Case cases[] = {
      {"ssh-ed25519 " + kEd25519, "ssh-ed25519", {}, ""},
      {"  ssh-ed25519\t" + kEd25519 + "  ops@desk \r\n", "ssh-ed25519", {}, "ops@desk"},
      {"ssh-ed25519 " + kEd25519 + " two words", "ssh-ed25519", {}, "two words"},
      {"no-pty ssh-ed25519 " + kEd25519, "ssh-ed25519", {"no-pty"}, ""},
      {"from=\"10.0.0.1, 10.0.0.2\",command=\"echo \\\"hi\\\"\" ssh-ed25519 " + kEd25519 + " c",
       "ssh-ed25519",
       {"from=\"10.0.0.1, 10.0.0.2\"", "command=\"echo \\\"hi\\\"\""},
       "c"},
      // The blob's own type counts, not the word before it.
      {"ssh-rsa " + kEd25519, "ssh-ed25519", {}, ""},
      {"ssh-rsa " + kRSA + " r", "ssh-rsa", {}, "r"},
      {"sk-ssh-ed25519@openssh.com " + kSecurityKey, "sk-ssh-ed25519@openssh.com", {}, ""},
      {"ecdsa-sha2-nistp256 " + kECDSA, "ecdsa-sha2-nistp256", {}, ""},
  };
  for (const Case& c : cases) {
    auto key = parseAuthorizedKey(c.line);
    ASSERT_TRUE(key.ok()) << c.line << ": " << key.error().message();
    EXPECT_EQ(key->type, c.type) << c.line;
    EXPECT_EQ(key->options, c.options) << c.line;
    EXPECT_EQ(key->comment, c.comment) << c.line;
  }
}

TEST(AuthorizedKey, RefusesLinesWithoutOneWholeKey) {
  // Dropping one byte leaves 50, which still encode as valid base64, so only the field lengths
  // inside the blob can show that the key is cut short.
  const std::string truncated = encodeBase64(kEd25519Blob.substr(0, kEd25519Blob.size() - 1));
  const std::string trailing = encodeBase64(kEd25519Blob + "x");
  const std::string shortKey = encodeBase64(sshWire({"ssh-ed25519", std::string(31, 'k')}));
  const std::string certificate =
      encodeBase64(sshWire({"ssh-ed25519-cert-v01@openssh.com", std::string(32, 'k')}));
  const std::string wrongCurve =
      encodeBase64(sshWire({"ecdsa-sha2-nistp256", "nistp384", "\x04" + std::string(64, '\x07')}));
  // As long as the modulus in kRSA, but its first byte has the top bit set, which makes an SSH
  // integer negative.
  const std::string negativeModulus =
      encodeBase64(sshWire({"ssh-rsa", "\x01\x00\x01", "\x80" + std::string(128, '\x5a')}));
  const std::string lines[] = {
      "",
      "   ",
      "# ssh-ed25519 " + kEd25519,
      "ssh-ed25519",
      "ssh-ed25519 " + kEd25519.substr(0, kEd25519.size() - 1),  // not a whole base64 group
      "ssh-ed25519 " + truncated,
      "ssh-ed25519 " + trailing,
      "ssh-ed25519 " + shortKey,
      "ssh-ed25519-cert-v01@openssh.com " + certificate,
      "ecdsa-sha2-nistp256 " + wrongCurve,
      "ssh-rsa " + negativeModulus,
      "command=\"unclosed ssh-ed25519 " + kEd25519,
      "no-pty " + kEd25519,  // options, then no key type word before the key
  };
  for (const std::string& line : lines) {
    EXPECT_FALSE(parseAuthorizedKey(line).ok()) << line;
  }
}

TEST(AuthorizedKey, WritesTheKeyAloneAgain) {
  auto key = parseAuthorizedKey("no-pty ssh-ed25519 " + kEd25519 + " ops@desk\n");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(authorizedKeyLine(*key), "ssh-ed25519 " + kEd25519);
  // Four-byte lengths before 11 and 32 bytes make 51 bytes, or 17 base64 groups of 4 characters
  // without fill.
  EXPECT_EQ(kEd25519.size(), 68u);
}

}  // namespace
}  // namespace mossgate::core
