#include "platform/rotating_log.h"

#include <fstream>

#include "core/path_text.h"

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
    if (fs::exists(older(number), ec)) fs::rename(older(number), older(number + 1), ec);
  }
  if (limits_.keptFiles > 0) {
    fs::rename(current(), older(1), ec);
  } else {
    fs::remove(current(), ec);
  }
  if (ec) return core::Error("rotate " + core::pathText(current()) + ": " + ec.message());
  return {};
}

core::Status RotatingLog::write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  std::uintmax_t size = fs::exists(current(), ec) ? fs::file_size(current(), ec) : 0;
  if (ec) size = 0;
  // A line that would cross the limit starts a new file; a line longer than the limit
  // stands whole in a file of its own.
  if (size > 0 && size + line.size() > limits_.maxBytes) {
    if (auto rotated = rotate(); !rotated.ok()) return rotated;
  }
  std::ofstream out(current(), std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) return core::Error("write " + core::pathText(current()));
  return {};
}

}  // namespace mossgate::platform
