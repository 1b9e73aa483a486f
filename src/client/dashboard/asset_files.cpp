/*
 * Loads the fixed set of assets from the embedded files and answers requests for them. The table
 * ties a URL path to an embedded name and a content type; loadAssetFiles turns its rows into
 * AssetFile objects, and serve builds a response from one.
 */
#include "client/dashboard/asset_files.h"

#include "client/dashboard/embedded_files.h"
#include "client/http/responses.h"

namespace mossgate::client {

namespace {

struct AssetEntry {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};

constexpr AssetEntry kAssetEntries[] = {
    {"/icon.svg", "assets/icon.svg", "image/svg+xml; charset=utf-8"},
    {"/traffic.js", "assets/traffic.js", "application/javascript; charset=utf-8"},
    {"/traffic.css", "assets/traffic.css", "text/css; charset=utf-8"},
    {"/certificate.js", "assets/certificate.js", "application/javascript; charset=utf-8"},
};

}  // namespace

// Copies the bytes once into a shared immutable string, so serve can hand the same buffer to every
// response.
AssetFile::AssetFile(std::string path, std::string_view contentType, std::string_view bytes)
    : path_(std::move(path)),
      contentType_(contentType),
      bytes_(std::make_shared<const std::string>(bytes)) {}

Response AssetFile::serve() const {
  Response res = bytesResponse(http::status::ok, contentType_, bytes_);
  res.set(http::field::cache_control, kNoCache);
  return res;
}

core::Result<std::vector<AssetFile>> loadAssetFiles() {
  std::vector<AssetFile> assets;
  for (const AssetEntry& entry : kAssetEntries) {
    std::optional<std::string_view> bytes = embeddedFile(entry.file);
    // One missing file fails the whole load, and the assets gathered so far are dropped.
    if (!bytes) return core::Error("embedded file missing: " + std::string(entry.file));
    assets.emplace_back(std::string(entry.path), entry.contentType, *bytes);
  }
  return assets;
}

}  // namespace mossgate::client
