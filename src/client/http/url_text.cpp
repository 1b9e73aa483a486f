#include "client/http/url_text.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace mossgate::client {

std::optional<std::string> percentDecode(std::string_view text, PlusHandling plus) {
  // Checks the escapes without decoding, so malformed text leaves here before decode() runs.
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus == kPlusIsSpace;
  return escaped->decode(options);
}

std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto decodedName = percentDecode(rawName, kPlusIsSpace);
    auto decodedValue = percentDecode(rawValue, kPlusIsSpace);
    if (!decodedName || !decodedValue) continue;
    if (*decodedName == name) return decodedValue;
  }
  return std::nullopt;
}

}  // namespace mossgate::client
