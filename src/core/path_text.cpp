#include "core/path_text.h"

namespace mossgate::core {

// The standard's UTF-8 forms: the C++ library converts to and from the native encoding
// (UTF-16 on Windows; on Linux the bytes stay as they are).
std::filesystem::path pathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const std::filesystem::path& path) {
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace mossgate::core
