// The assets beside the page: the brand icon, the traffic chart script and style
// sheet and the certificate script. Unlike the page files they may be cached, but
// must be revalidated ("Cache-Control: no-cache").
//
//   auto assets = loadAssetFiles();        // fails when one is missing from the build
//   for (const AssetFile& a : *assets) use(a.path(), a.serve());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/http/http_types.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kNoCache = "no-cache";

class AssetFile {
 public:
  AssetFile(std::string path, std::string_view contentType, std::string_view bytes);

  const std::string& path() const { return path_; }
  // 200 with the bytes; the request does not matter.
  Response serve() const;

 private:
  std::string path_;
  std::string contentType_;
  std::shared_ptr<const std::string> bytes_;
};

// /icon.svg, /traffic.js, /traffic.css and /certificate.js from the embedded files.
core::Result<std::vector<AssetFile>> loadAssetFiles();

}  // namespace mossgate::client
