#include "platform/rotating_log.h"

#include "core/path_text.h"
#include "platform/file_system.h"

namespace mossgate::platform {

namespace fs = std::filesystem;

RotatingLog::RotatingLog(fs::path dir, std::string name, RotationLimits limits)
    : dir_(std::move(dir)), name_(std::move(name)), limits_(limits) {}

fs::path RotatingLog::current() const { return dir_ / (name_ + ".log"); }

fs::path RotatingLog::older(int number) const {
  return dir_ / (name_ + "." + std::to_string(number) + ".log");
}

core::Status RotatingLog::rotate() {
  std::error_code ec;
  fs::remove(older(limits_.keptFiles), ec);
  for (int number = limits_.keptFiles - 1; number >= 1; --number) {
    std::error_code probe;
    if (fs::exists(fs::symlink_status(older(number), probe)))
      fs::rename(older(number), older(number + 1), ec);
  }
  if (limits_.keptFiles > 0) {
    fs::rename(current(), older(1), ec);
  } else {
    fs::remove(current(), ec);
  }
  if (ec) return core::Error("rotate " + core::pathText(current()) + ": " + ec.message());
  return {};
}

// The file is opened afresh for each line, never through a link (a service writes here
// with its rights; a folder or file that a user put in place must not lead it elsewhere).
// Renames and removals act on the names themselves, never on what a link names.
core::Status RotatingLog::write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  auto opened = openForAppend(current());
  if (!opened.ok()) return opened.error();
  // A line that would cross the limit starts a new file; a line longer than the limit
  // stands whole in a file of its own.
  if (opened->size > 0 && opened->size + line.size() > limits_.maxBytes) {
    opened->file.reset();
    if (auto rotated = rotate(); !rotated.ok()) return rotated;
    opened = openForAppend(current());
    if (!opened.ok()) return opened.error();
  }
  if (auto written = opened->file->write(line); !written.ok()) return written;
  return opened->file->close();
}

}  // namespace mossgate::platform
