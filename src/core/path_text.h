// File names as the program keeps them: UTF-8 text (options, log lines, the frpc
// configuration), turned into paths only through these two, so that a name with blanks
// or non-ASCII characters means the same file on Windows (UTF-16 paths) and on Linux.
//
//   std::filesystem::path data = core::pathFromText("D:\\数据\\Mossgate");
//   std::string shown = core::pathText(data / "ca.crt");               // UTF-8 again
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mossgate::core {

std::filesystem::path pathFromText(std::string_view utf8);
std::string pathText(const std::filesystem::path& path);

}  // namespace mossgate::core
