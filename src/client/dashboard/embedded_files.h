// The files built into the program: everything in the web/ and assets/ folders beside
// this header, named by their path below it ("web/index.html"). The bytes are generated
// at build time (cmake/EmbedFiles.cmake), so an edit there rebuilds them.
//
//   std::optional<std::string_view> page = embeddedFile("web/index.html");
#pragma once

#include <optional>
#include <string_view>

namespace mossgate::client {

// The bytes of the named file, or nothing when no such file was built in.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace mossgate::client
