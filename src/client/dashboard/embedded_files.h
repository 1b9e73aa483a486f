// The files built into the program: the page (web/index.html, web/status.js,
// web/style.css) and the assets (assets/icon.svg, assets/traffic.js,
// assets/traffic.css, assets/certificate.js). The bytes are generated from src/web and
// src/assets at build time (cmake/EmbedFiles.cmake), so an edit there rebuilds them.
//
//   std::optional<std::string_view> page = embeddedFile("web/index.html");
#pragma once

#include <optional>
#include <string_view>

namespace mossgate::client {

// The bytes of the named file, or nothing when no such file was built in.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace mossgate::client
