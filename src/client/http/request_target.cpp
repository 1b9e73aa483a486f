/*
 * Cuts a request target from left to right, each step shortening the same view: scheme, authority,
 * fragment, then path and query. Decoding comes last and covers only the path, so an escaped "?"
 * or "#" cannot move a boundary. The host lookup works on that parsed result and turns to the
 * request's header only when the authority is empty.
 */
#include "client/http/request_target.h"

#include "client/http/url_text.h"

namespace mossgate::client {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a URI scheme followed by ":" at the start of `text`; 0 when there is none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    std::size_t scheme = schemeLength(rest);
    if (scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/?#");
      std::string_view authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      out.authority = std::string(authority);
    }
  }
  // A fragment is never sent by browsers; drop one if it is.
  rest = rest.substr(0, rest.find('#'));
  std::size_t question = rest.find('?');
  out.rawPath = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(question + 1));
  }
  auto decoded = percentDecode(out.rawPath);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

// The view points into `target` or `req`, so both must outlive it.
std::string_view requestHost(const RequestTarget& target, const Request& req) {
  if (!target.authority.empty()) return target.authority;
  auto host = req.find(http::field::host);
  if (host == req.end()) return {};
  return {host->value().data(), host->value().size()};
}

}  // namespace mossgate::client
