/*
 * Loads the page's files from the embedded data and chooses between two variants for each request.
 * loadPageFiles derives the embedded name from the URL path and prepares both byte strings up
 * front, so serve only inspects one request header and shares the matching buffer. The variants
 * differ for index.html alone, and there only if the attribute to replace is present.
 */
#include "client/dashboard/page_files.h"

#include "client/dashboard/embedded_files.h"
#include "client/http/json_response.h"
#include "client/http/responses.h"

namespace mossgate::client {

namespace {

struct PageEntry {
  std::string_view path;
  std::string_view contentType;
};

constexpr PageEntry kPageEntries[] = {
    {"/", "text/html; charset=utf-8"},
    {"/status.js", "application/javascript; charset=utf-8"},
    {"/style.css", "text/css; charset=utf-8"},
};

// The root path stands for index.html; any other is the file name after its "/".
std::string fileNameFor(std::string_view path) {
  // "/status.js" becomes "status.js", to which loadPageFiles adds "web/". The path must not be
  // empty, or substr(1) would throw.
  if (path == "/") return "index.html";
  return std::string(path.substr(1));
}

}  // namespace

std::string localLaunchCopy(std::string_view page) {
  std::string copy(page);
  std::size_t at = copy.find(kLocalLaunchOff);
  if (at != std::string::npos) copy.replace(at, kLocalLaunchOff.size(), kLocalLaunchOn);
  return copy;
}

// Equal variants share one buffer. The initialiser of localLaunch_ reads built_, so built_ has to
// stay declared before it in the class.
PageFile::PageFile(std::string path, std::string_view contentType, std::string_view builtBytes,
                   std::string_view localLaunchBytes)
    : path_(std::move(path)),
      contentType_(contentType),
      built_(std::make_shared<const std::string>(builtBytes)),
      localLaunch_(builtBytes == localLaunchBytes
                       ? built_
                       : std::make_shared<const std::string>(localLaunchBytes)) {}

Response PageFile::serve(const Request& req) const {
  // A request without the header, or with another value such as "same-origin", gets the page as
  // built.
  auto site = req.find("Sec-Fetch-Site");
  bool localLaunch = site != req.end() && site->value() == "none";
  Response res = bytesResponse(http::status::ok, contentType_, localLaunch ? localLaunch_ : built_);
  // The body depends on a request header, so a stored copy of one variant could otherwise be
  // reused where the other is due.
  res.set(http::field::cache_control, kNoStore);
  return res;
}

core::Result<std::vector<PageFile>> loadPageFiles() {
  std::vector<PageFile> files;
  for (const PageEntry& entry : kPageEntries) {
    std::string name = "web/" + fileNameFor(entry.path);
    std::optional<std::string_view> bytes = embeddedFile(name);
    if (!bytes) return core::Error("embedded file missing: " + name);
    // The constructor copies both byte strings, so this local string may end with the loop pass.
    std::string local = name == "web/index.html" ? localLaunchCopy(*bytes) : std::string(*bytes);
    files.emplace_back(std::string(entry.path), entry.contentType, *bytes, local);
  }
  return files;
}

}  // namespace mossgate::client
