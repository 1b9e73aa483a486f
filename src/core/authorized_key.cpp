#include "core/authorized_key.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/base64.h"
#include "core/text.h"

namespace mossgate::core {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The leading run of non-blank characters; `text` keeps the rest.
std::string_view takeField(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// Reads the length-prefixed strings of the SSH wire format.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::string_view> string() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    if (length > rest_.size()) return std::nullopt;
    std::string_view value = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return value;
  }
  // An mpint: a string whose bytes are a two's complement number; positive here.
  bool positiveInteger() {
    auto value = string();
    return value && !value->empty() && (static_cast<unsigned char>((*value)[0]) & 0x80) == 0;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool knownCurve(std::string_view type, std::string_view curve) {
  constexpr std::string_view kPrefix = "ecdsa-sha2-";
  return type.substr(0, kPrefix.size()) == kPrefix && type.substr(kPrefix.size()) == curve;
}

// The key type of a blob that holds exactly one public key of a known type; the fields
// after the type are checked for presence and size, not for mathematical validity.
std::optional<std::string> blobKeyType(std::string_view blob) {
  WireReader in(blob);
  auto type = in.string();
  if (!type) return std::nullopt;
  bool whole = false;
  if (*type == "ssh-ed25519") {
    auto key = in.string();
    whole = key && key->size() == 32;
  } else if (*type == "sk-ssh-ed25519@openssh.com") {
    auto key = in.string();
    whole = key && key->size() == 32 && in.string();
  } else if (*type == "ssh-rsa") {
    whole = in.positiveInteger() && in.positiveInteger();
  } else if (*type == "ssh-dss") {
    whole = in.positiveInteger() && in.positiveInteger() && in.positiveInteger() && in.positiveInteger();
  } else if (*type == "ecdsa-sha2-nistp256" || *type == "ecdsa-sha2-nistp384" ||
             *type == "ecdsa-sha2-nistp521") {
    auto curve = in.string();
    auto point = in.string();
    whole = curve && knownCurve(*type, *curve) && point && !point->empty();
  } else if (*type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    auto curve = in.string();
    auto point = in.string();
    whole = curve && *curve == "nistp256" && point && !point->empty() && in.string();
  }
  if (!whole || !in.done()) return std::nullopt;
  return std::string(*type);
}

bool knownKeyTypeWord(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kTypes = {"ssh-ed25519",
                                                             "sk-ssh-ed25519@openssh.com",
                                                             "ssh-rsa",
                                                             "ssh-dss",
                                                             "ecdsa-sha2-nistp256",
                                                             "ecdsa-sha2-nistp384",
                                                             "ecdsa-sha2-nistp521",
                                                             "sk-ecdsa-sha2-nistp256@openssh.com"};
  for (std::string_view type : kTypes) {
    if (word == type) return true;
  }
  return false;
}

// "blob [comment]" after the key type word.
Result<AuthorizedKey> parseKeyAndComment(std::string_view text) {
  text = skipBlanks(text);
  std::string_view encoded = takeField(text);
  auto blob = decodeBase64(encoded);
  if (!blob) return Error("the key is not base64");
  auto type = blobKeyType(*blob);
  if (!type) return Error("the key is not a whole public key of a known type");
  AuthorizedKey key;
  key.type = std::move(*type);
  key.blob = std::move(*blob);
  key.comment = std::string(trimSpace(text));
  return key;
}

// The comma-separated options before the key type; a quoted value may hold blanks and
// commas, and \" inside quotes is a quote. `text` keeps what follows the options.
std::optional<std::vector<std::string>> takeOptions(std::string_view& text) {
  std::vector<std::string> options;
  std::string current;
  bool quoted = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (!quoted && isBlank(c)) break;
    if (quoted && c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      current += "\\\"";
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ',') {
      options.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (quoted) return std::nullopt;
  options.push_back(std::move(current));
  text.remove_prefix(i);
  return options;
}

}  // namespace

Result<AuthorizedKey> parseAuthorizedKey(std::string_view line) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return Error("no key on the line");

  std::string_view rest = line;
  std::string_view word = takeField(rest);
  if (knownKeyTypeWord(word)) {
    if (auto key = parseKeyAndComment(rest); key.ok()) return key;
  }

  // Not a key type first: options, then the key type word, then the key.
  rest = line;
  auto options = takeOptions(rest);
  if (!options) return Error("unbalanced quotes in the key options");
  rest = skipBlanks(rest);
  if (takeField(rest).empty()) return Error("no key after the options");
  auto key = parseKeyAndComment(rest);
  if (!key.ok()) return key.error();
  key->options = std::move(*options);
  return key;
}

std::string authorizedKeyLine(const AuthorizedKey& key) {
  return key.type + " " + encodeBase64(key.blob);
}

}  // namespace mossgate::core
