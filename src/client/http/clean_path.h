// The canonical form of a request path: one leading "/", no repeated slashes, no "."
// or ".." segments; a trailing slash is kept. Paths not in this form are redirected.
//
//   cleanPath("//status");      // "/status"
//   cleanPath("/a/./b/../c/");  // "/a/c/"
//   cleanPath("/status//");     // "/status/"
//   cleanPath("");              // "/"
#pragma once

#include <string>
#include <string_view>

namespace mossgate::client {

std::string cleanPath(std::string_view path);

// True when cleanPath would return `path` unchanged (checked without building it).
bool isCleanPath(std::string_view path);

}  // namespace mossgate::client
