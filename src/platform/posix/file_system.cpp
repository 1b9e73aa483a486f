#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mossgate::platform {

namespace {

const core::Error errExists("file exists");

core::Error osError(const std::string& op, const std::filesystem::path& path, int err) {
  std::string message = op + " " + path.string() + ": " + std::strerror(err);
  if (err == EEXIST) return core::Error(message, errExists);
  return core::Error(message);
}

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  core::Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  core::Status sync() override {
    if (::fsync(fd_) != 0) return osError("sync", path_, errno);
    return {};
  }

  core::Status close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return osError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

core::Result<std::unique_ptr<WritableFile>> createExclusive(const std::filesystem::path& path,
                                                            unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path, errno);
  // The umask may have narrowed the mode; set exactly what was asked for.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return osError("chmod", path, err);
  }
  return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd, path));
}

bool alreadyExists(const core::Error& err) { return core::isError(err, errExists); }

core::Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
  // The rename is durable only once the directory entry is on disk.
  std::filesystem::path dir = to.parent_path().empty() ? "." : to.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

core::Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace mossgate::platform
