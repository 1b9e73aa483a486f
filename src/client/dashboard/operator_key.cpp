#include "client/dashboard/operator_key.h"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/authorized_key.h"
#include "core/text.h"
#include "platform/file_system.h"

namespace mossgate::client {

std::string defaultOperatorKey(const std::filesystem::path& home) {
  if (home.empty()) return {};
  auto content = platform::readRegularFile(home / ".ssh" / "id_ed25519.pub", kOperatorKeyFileLimit,
                                           platform::FinalLink::kRefuse);
  if (!content.ok()) return {};
  std::string_view line = core::trimSpace(*content);
  if (line.find_first_of("\r\n") != std::string_view::npos) return {};
  auto key = core::parseAuthorizedKey(line);
  if (!key.ok() || key->type != core::kEd25519KeyType || !key->options.empty()) return {};
  return core::authorizedKeyLine(*key);
}

std::string queryEscape(std::string_view text) {
  boost::urls::encoding_opts options;
  // A literal "+" is not an unreserved character and becomes %2B, so "a +" yields "a+%2B" and the
  // two stay distinct.
  options.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

std::string clientDashboardURL(const std::filesystem::path& home) {
  return std::string(kClientDashboardAddress) + std::string(kOperatorKeyFragment) +
         queryEscape(defaultOperatorKey(home));
}

}  // namespace mossgate::client
