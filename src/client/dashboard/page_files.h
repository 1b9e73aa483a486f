// The page's own files (/, /status.js, /style.css) with their two variants: the page
// as built, and the local-launch copy of index.html served to a navigation the user
// started outside any page ("Sec-Fetch-Site: none"), the only case in which the page
// takes an operator key from its address.
//
//   auto pages = loadPageFiles();          // fails when a file is missing from the build
//   Response res = (*pages)[0].serve(given<Request>());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/http/http_types.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kLocalLaunchOff = R"(data-local-launch="false")";
inline constexpr std::string_view kLocalLaunchOn = R"(data-local-launch="true")";

// index.html with its first data-local-launch="false" turned into "true"; unchanged
// when the attribute is absent.
std::string localLaunchCopy(std::string_view page);

class PageFile {
 public:
  PageFile(std::string path, std::string_view contentType, std::string_view builtBytes,
           std::string_view localLaunchBytes);

  const std::string& path() const { return path_; }
  // 200 with the local-launch bytes when the first Sec-Fetch-Site is exactly "none".
  Response serve(const Request& req) const;

 private:
  std::string path_;
  std::string contentType_;
  std::shared_ptr<const std::string> built_;
  std::shared_ptr<const std::string> localLaunch_;
};

// The three page files from the embedded folder.
core::Result<std::vector<PageFile>> loadPageFiles();

}  // namespace mossgate::client
