// The device's credentials in device.json: written once by enroll, loaded by every mode.
//
//   #include "client/options.h"
//   #include "core/path_text.h"
//   const Options& options = given<Options>();
//   Result<core::Credentials> creds = loadCredentials(core::pathFromText(options.data));
#pragma once

#include <filesystem>
#include <string_view>

#include "core/records.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kUnusableCredentials = "设备凭据不可用，请重新安装并绑定";
inline constexpr std::size_t kDeviceIDBytes = 24;
inline constexpr std::size_t kDeviceTokenBytes = 64;
// device.json holds two short strings; anything larger is not ours.
inline constexpr std::size_t kDeviceFileLimit = 64 * 1024;

bool usableCredentials(const core::Credentials& creds);

// Reads device.json in `dataDir`, only when it is a regular file (a link to one is
// followed) of at most kDeviceFileLimit bytes, never blocking on a FIFO; a read failure
// is returned as is (it names the path), content that does not decode or has the wrong
// lengths is kUnusableCredentials.
core::Result<core::Credentials> loadCredentials(const std::filesystem::path& dataDir);

}  // namespace mossgate::client
