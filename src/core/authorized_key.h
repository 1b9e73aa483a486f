// OpenSSH public keys as authorized_keys lines write them: `[options] key-type
// base64-blob [comment]`.
//
// The key type that counts is the one inside the decoded blob, which must be a whole
// public key of a type OpenSSH knows; the word before the blob is only a marker.
//
//   auto key = parseAuthorizedKey("no-pty ssh-ed25519 AAAAC3Nz... me@host");
//   use(key->options);       // {"no-pty"}
//   use(key->type);          // "ssh-ed25519"
//   authorizedKeyLine(*key);  // "ssh-ed25519 AAAAC3Nz..." (no options, no comment)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mossgate::core {

inline constexpr std::string_view kEd25519KeyType = "ssh-ed25519";

struct AuthorizedKey {
  std::vector<std::string> options;  // as written, quotes kept: {"no-pty", "from=\"10.0.0.1\""}
  std::string type;                  // the blob's own key type
  std::string blob;                  // the SSH wire form of the key
  std::string comment;               // after the blob, trimmed
};

// One line (surrounding white space ignored). An error for a blank or "#" comment line,
// a blob that is not base64 or not one whole key, unbalanced quotes in the options, and
// key types OpenSSH does not define for authorized_keys (certificates included).
Result<AuthorizedKey> parseAuthorizedKey(std::string_view line);

// "type base64(blob)": the line written anew without options or comment.
std::string authorizedKeyLine(const AuthorizedKey& key);

}  // namespace mossgate::core
