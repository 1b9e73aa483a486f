#include "client/ssh/grant_rules.h"

#include <boost/url/parse.hpp>

#include <cstdint>

#include "core/authorized_key.h"
#include "core/base64.h"

namespace mossgate::client {

namespace {

constexpr std::string_view kFingerprintPrefix = "SHA256:";
constexpr std::string_view kConsoleApproval = "console";
constexpr std::string_view kApprovedState = "approved";
constexpr std::string_view kAccountPrefix = "frpjit-";
constexpr std::size_t kAccountIDLength = 12;
constexpr std::size_t kAccessIDBytes = 12;
constexpr std::int64_t kGrantLeadNanos = 60'000'000'000;

// later - earlier in nanoseconds, clamped far beyond any limit tested here so that
// times decades apart cannot overflow.
std::int64_t nanosBetween(const core::Time& earlier, const core::Time& later) {
  // A million seconds is 10^15 nanoseconds, far above the 6 x 10^10 limit tested here and far
  // below the 64-bit maximum of about 9.2 x 10^18.
  constexpr std::int64_t kClampSeconds = 1'000'000;
  std::int64_t seconds = later.unixSeconds() - earlier.unixSeconds();
  if (seconds > kClampSeconds) return kClampSeconds * 1'000'000'000;
  if (seconds < -kClampSeconds) return -kClampSeconds * 1'000'000'000;
  // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2 s minus 0.8 s, which is 1.2
  // s.
  return seconds * 1'000'000'000 + (later.nanoseconds() - earlier.nanoseconds());
}

bool canonicalEd25519Line(std::string_view text) {
  auto key = core::parseAuthorizedKey(text);
  if (!key.ok() || key->type != core::kEd25519KeyType) return false;
  // The parsed key is written out again and must match the input exactly, so a line that parses
  // but is spelled differently is refused.
  return core::authorizedKeyLine(*key) == text;
}

}  // namespace

bool validHex(std::string_view text, std::size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (char c : text) {
    // Upper-case digits are refused, which gives each value one spelling and lets ids be compared
    // as plain text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validHostFingerprint(std::string_view text) {
  if (text.size() < kFingerprintPrefix.size() ||
      text.substr(0, kFingerprintPrefix.size()) != kFingerprintPrefix) {
    return false;
  }
  auto digest = core::decodeBase64(text.substr(kFingerprintPrefix.size()), core::kUnpadded);
  return digest && digest->size() == 32;
}

bool validConsoleSSHGrant(std::string_view deviceID, const core::Time& now,
                          const core::SSHAccess& grant) {
  if (grant.approval != kConsoleApproval) return false;
  if (grant.state != kApprovedState) return false;
  if (grant.device != deviceID) return false;
  if (!validHex(grant.id, kAccessIDBytes)) return false;
  // For the id 0123456789abcdef01234567 the only accepted name is frpjit-0123456789ab. The hex
  // check above guarantees 24 characters, so the first 12 are there to take.
  if (grant.username != std::string(kAccountPrefix) + grant.id.substr(0, kAccountIDLength)) {
    return false;
  }
  std::int64_t lead = nanosBetween(now, grant.endsAt);
  // A grant that ends exactly now is already over; one that ends exactly 60 seconds ahead passes,
  // and one nanosecond more does not.
  if (lead <= 0 || lead > kGrantLeadNanos) return false;
  return canonicalEd25519Line(grant.operatorKey);
}

bool validApproveReply(const core::ApproveReply& reply, std::string_view accessID,
                       std::string_view deviceID, std::string_view managementHost) {
  const core::Snapshot& tunnel = reply.tunnel;
  // This must come before the call to front() below, which is undefined on an empty list.
  if (tunnel.mappings.size() != 1) return false;
  if (tunnel.host != managementHost) return false;
  const core::Mapping& mapping = tunnel.mappings.front();
  if (mapping.id != accessID || mapping.device != deviceID) return false;
  if (!mapping.enabled || mapping.version != 1) return false;
  if (mapping.target != kSSHTarget || mapping.local != kSSHLocalPort) return false;
  if (mapping.remote < kSSHRemotePortFirst || mapping.remote > kSSHRemotePortLast) {
    return false;
  }
  const core::SSHAccess& access = reply.access;
  return access.state == kStateStarting && access.id == accessID && access.device == deviceID;
}

std::string endpointHost(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https") return {};
  return std::string(parsed->encoded_host_address());
}

}  // namespace mossgate::client
