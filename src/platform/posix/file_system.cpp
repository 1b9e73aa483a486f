#include "platform/file_system.h"

#include "platform/posix/unique_fd.h"
#include "platform/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mossgate::platform {

namespace {

using posix::UniqueFd;

// The identity that osError wraps for EEXIST and alreadyExists looks for, so callers need not
// compare message text.
const core::Error errExists("file exists");

// Takes the error number as an argument because cleanup between the failing call and this one may
// overwrite errno.
core::Error osError(const std::string& op, const std::filesystem::path& path, int err) {
  std::string message = op + " " + path.string() + ": " + std::strerror(err);
  if (err == EEXIST) return core::Error(message, errExists);
  return core::Error(message);
}

class PosixFile final : public WritableFile {
 public:
  PosixFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // write may accept fewer bytes than offered, so the loop drops the accepted part and offers the
  // rest; an empty view succeeds without a system call. After an error, part of the bytes may
  // already be in the file.
  core::Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  core::Status sync() override {
    if (::fsync(fd_.get()) != 0) return osError("sync", path_, errno);
    return {};
  }

  core::Status close() override {
    // release comes first so that the destructor cannot close the same number again, even when
    // close reports an error; by then the number could belong to another open file.
    if (::close(fd_.release()) != 0) return osError("close", path_, errno);
    return {};
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace

core::Result<std::unique_ptr<WritableFile>> createExclusive(const std::filesystem::path& path,
                                                            unsigned mode) {
  // O_EXCL makes an existing name fail with EEXIST, a symbolic link included, so nothing already
  // there is opened or truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return osError("open", path, errno);
  // The umask may have narrowed the mode; set exactly what was asked for.
  if (::fchmod(fd.get(), mode) != 0) {
    // Saved before the cleanup, which may change errno. The file is removed because this call
    // created it, and a retry would otherwise find the name taken.
    int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return osError("chmod", path, err);
  }
  return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(std::move(fd), path));
}

bool alreadyExists(const core::Error& err) { return core::isError(err, errExists); }

// Opened relative to the folder, itself opened without following a link, so that neither
// the folder nor the name can lead elsewhere.
core::Result<AppendFile> openForAppend(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return osError("open", dir, errno);
  UniqueFd fd(::openat(folder.get(), path.filename().c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       0600));
  if (!fd) return osError("open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return osError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return core::Error(path.string() + " is not a regular file");
  if (info.st_nlink > 1) return core::Error(path.string() + " has other names (hard links): refused");
  AppendFile opened;
  opened.size = static_cast<std::uintmax_t>(info.st_size);
  opened.file = std::make_unique<PosixFile>(std::move(fd), path);
  return opened;
}

// rename swaps the name in one step, so a reader sees either the old file or the new one. Both
// paths must be on the same file system.
core::Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
  // The rename is durable only once the directory entry is on disk.
  std::filesystem::path dir = to.parent_path().empty() ? "." : to.parent_path();
  // Failing to open or sync the directory is not reported, since the rename itself has already
  // happened.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

core::Status giveToDirectoryOwner(const std::filesystem::path& file) {
  // Only an effective root user goes on to change the owner; for others this succeeds and leaves
  // the file as it is.
  if (::geteuid() != 0) return {};
  std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  struct stat folder {};
  struct stat info {};
  if (::stat(dir.c_str(), &folder) != 0) return osError("stat", dir, errno);
  if (::lstat(file.c_str(), &info) != 0) return osError("stat", file, errno);
  if (info.st_uid == folder.st_uid && info.st_gid == folder.st_gid) return {};
  // lchown: a link put in place of the file hands over the link, never what it names.
  if (::lchown(file.c_str(), folder.st_uid, folder.st_gid) != 0) return osError("chown", file, errno);
  return {};
}

// Reads at most limit bytes, and a file of exactly that size is accepted. With FinalLink::kRefuse
// a symbolic link as the last path component is an error; links in earlier components are still
// followed.
core::Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit,
                                          FinalLink link) {
  auto tooLarge = [&] {
    return core::Error(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  };
  auto notRegular = [&] { return core::Error(path.string() + " is not a regular file"); };

  struct stat info {};
  int looked = link == FinalLink::kRefuse ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
  if (looked != 0) return osError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return notRegular();
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return tooLarge();

  // O_NONBLOCK: should the name have become a FIFO since, open must not wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (!file) return osError("open", path, errno);
  const int fd = file.get();
  // The name may point to something else since the first check, so type and size are asked again
  // of the descriptor that will be read.
  if (::fstat(fd, &info) != 0) return osError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return notRegular();
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return tooLarge();

  // Room for the size the file has now and one byte more, to see it grow; it may grow
  // up to one byte past the limit before the read gives up.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  // With limit 10 and a size of 4 the buffer starts at 5 and, if the file keeps growing, goes to
  // 10 and then 11; 11 bytes read means too large. A file that stays at 4 leaves one byte free,
  // and the next read returns 0 and ends the loop.
  for (;;) {
    if (got == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return tooLarge();
  content.resize(got);
  return content;
}

// The mkdir call itself tests whether the name is free, so two processes cannot both get the same
// directory. Only EEXIST leads to another random number, up to 100 times; other errors return at
// once.
core::Result<std::filesystem::path> createPrivateDirectory(const std::filesystem::path& parent,
                                                           std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto number = randomNumber();
    if (!number.ok()) return number.error();
    std::filesystem::path dir = parent / (std::string(prefix) + std::to_string(*number));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask, which could only take bits away; chmod
      // says it exactly.
      if (::chmod(dir.c_str(), 0700) != 0) {
        int err = errno;
        ::rmdir(dir.c_str());
        return osError("chmod", dir, err);
      }
      return dir;
    }
    if (errno != EEXIST) return osError("mkdir", dir, errno);
  }
  return core::Error("mkdir " + (parent / std::string(prefix)).string() + "*: every name was taken");
}

namespace {

// Root and the effective user are the accepted owners. Write bits are tested before the rest to
// pick the message: with forbidden 077, mode 0620 is reported as changeable and 0640 as readable.
core::Status checkOwnerAndMode(const std::filesystem::path& path, const struct stat& info,
                               mode_t forbidden) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return core::Error(path.string() + " belongs to another user");
  }
  if ((info.st_mode & forbidden & (S_IWGRP | S_IWOTH)) != 0) {
    return core::Error(path.string() + " may be changed by other users");
  }
  if ((info.st_mode & forbidden) != 0) return core::Error(path.string() + " may be read by other users");
  return {};
}

}  // namespace

core::Status checkProtectedDirectory(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the link itself, so a symbolic link to a directory is refused as not a
  // directory.
  if (::lstat(path.c_str(), &info) != 0) return osError("stat", path, errno);
  if (!S_ISDIR(info.st_mode)) return core::Error(path.string() + " is not a directory");
  return checkOwnerAndMode(path, info, S_IWGRP | S_IWOTH);
}

core::Status checkProtectedFile(const std::filesystem::path& path, FileReaders readers) {
  struct stat info {};
  // stat follows links, so the owner and mode judged are those of the file a link leads to.
  if (::stat(path.c_str(), &info) != 0) return osError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return core::Error(path.string() + " is not a regular file");
  mode_t forbidden = S_IWGRP | S_IWOTH;
  if (readers == FileReaders::kAdministratorsOnly) forbidden |= S_IRGRP | S_IROTH | S_IXGRP | S_IXOTH;
  return checkOwnerAndMode(path, info, forbidden);
}

}  // namespace mossgate::platform
