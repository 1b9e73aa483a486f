/*
 * Checks and rewrites request paths one slash-separated segment at a time, using views into the
 * caller's text. Both functions must agree on what is canonical, so a rule changed in one has to
 * change in the other.
 */
#include "client/http/clean_path.h"

#include <vector>

namespace mossgate::client {

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    // For "/a//" this leaves "/", whose first segment is empty, so the path is rejected.
    rest.remove_prefix(slash + 1);  // empty after a trailing slash, which stays
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // ".." above the root stays at the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  // Only a literal final slash counts: "/a/b/.." becomes "/a", but "/a/b/../" becomes "/a/". A
  // non-empty `out` implies a non-empty `path`, so back() is valid.
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace mossgate::client
