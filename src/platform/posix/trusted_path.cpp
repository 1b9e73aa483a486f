#include "platform/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace mossgate::platform {

namespace {

namespace fs = std::filesystem;

// As the kernel gives up on a path (ELOOP).
constexpr int kLinkLimit = 40;

std::deque<std::string> componentsOf(const fs::path& path) {
  std::deque<std::string> names;
  for (const fs::path& part : path.relative_path()) names.push_back(part.string());
  return names;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

class TrustWalk {
 public:
  explicit TrustWalk(const fs::path& path) : path_(path) {}

  core::Status run() {
    std::error_code ec;
    fs::path absolute = fs::absolute(path_, ec);
    if (ec) return core::Error(path_.string() + std::string(kNotTrustedText) + ec.message());
    std::deque<std::string> rest = componentsOf(absolute);
    fs::path current = "/";
    if (core::Status st = checkEntry(current, rest.empty()); !st.ok()) return st;
    int links = 0;
    while (!rest.empty()) {
      std::string name = std::move(rest.front());
      rest.pop_front();
      if (name.empty() || name == ".") continue;
      // `current` holds no link: its parent was checked on the way down.
      if (name == "..") {
        current = current.parent_path();
        continue;
      }
      fs::path entry = current / name;
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0) return unreadable(entry, errno);
      if (S_ISLNK(info.st_mode)) {
        // The link's owner could point it elsewhere; then what it leads to is walked
        // from the folder that holds it, with the names left after it.
        if (info.st_uid != 0) {
          return refuse(entry,
                        "a symbolic link owned by uid " + std::to_string(info.st_uid) + ", not by root");
        }
        if (++links > kLinkLimit) return refuse(entry, "reached through too many symbolic links");
        auto target = readLink(entry);
        if (!target.ok()) return target.error();
        std::deque<std::string> ahead = componentsOf(*target);
        rest.insert(rest.begin(), ahead.begin(), ahead.end());
        if (target->is_absolute()) current = "/";
        continue;
      }
      if (core::Status st = checkStat(entry, info, rest.empty()); !st.ok()) return st;
      current = entry;
    }
    return {};
  }

 private:
  core::Status checkEntry(const fs::path& entry, bool last) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return unreadable(entry, errno);
    return checkStat(entry, info, last);
  }

  // With an access list the group bits are its mask, which bounds every named user and
  // group in it: no group write bit, no write through the list either.
  core::Status checkStat(const fs::path& entry, const struct stat& info, bool last) {
    if (info.st_uid != 0) {
      return refuse(entry, "owned by uid " + std::to_string(info.st_uid) + ", not by root");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    // A sticky folder lets others add entries but not rename or remove those of another
    // owner, and the entry below it on the way is checked to be root's: /tmp may hold
    // what root runs. Not the last entry, though: what others add there could be run.
    if (!last && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return {};
    return refuse(entry, "writable by group or others (mode " + modeText(info.st_mode) + ")");
  }

  core::Result<fs::path> readLink(const fs::path& link) {
    std::vector<char> buffer(256);
    for (;;) {
      ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
      if (n < 0) return unreadable(link, errno).error();
      if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(std::string(buffer.data(), n));
      buffer.resize(buffer.size() * 2);
    }
  }

  // "<path> is not trusted: <entry> is <why>"; a failure to look makes the entry
  // untrusted too, with the system's words.
  core::Status refuse(const fs::path& entry, const std::string& why) const {
    return core::Error(path_.string() + std::string(kNotTrustedText) + entry.string() + " is " + why);
  }
  core::Status unreadable(const fs::path& entry, int err) const {
    return core::Error(path_.string() + std::string(kNotTrustedText) + entry.string() + ": " +
                       std::strerror(err));
  }

  fs::path path_;
};

}  // namespace

core::Status checkTrustedPath(const fs::path& path) { return TrustWalk(path).run(); }

}  // namespace mossgate::platform
