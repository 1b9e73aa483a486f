// A log file that never grows past a size: when the next line would take the file past
// the limit, the file becomes "<name>.1.log", the older ones move up one number, and the
// oldest beyond the number kept is removed. A line is never split across two files.
//
//   std::filesystem::path dataDir = "C:\\ProgramData\\Mossgate";
//   RotatingLog log(dataDir / "logs", "MossgateClient", {});   // 1 MiB, 5 older files kept
//   log.write("2026/12/15 06:08:22 text\n");
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

struct RotationLimits {
  std::uintmax_t maxBytes = 1 << 20;
  int keptFiles = 5;  // older files beside the current one
};

class RotatingLog {
 public:
  RotatingLog(std::filesystem::path dir, std::string name, RotationLimits limits);

  // Appends one whole line (the caller's text, line feed included); makes the folder
  // when it is missing. Safe from any thread.
  core::Status write(std::string_view line);

  std::filesystem::path current() const;          // <dir>/<name>.log
  std::filesystem::path older(int number) const;  // <dir>/<name>.<number>.log

 private:
  core::Status rotate();

  std::filesystem::path dir_;
  std::string name_;
  RotationLimits limits_;
  std::mutex mu_;
};

}  // namespace mossgate::platform
