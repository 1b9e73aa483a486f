#include "platform/posix/systemd_service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "core/path_text.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace mossgate::platform {

namespace fs = std::filesystem;

namespace {

// systemctl waits for a Type=notify unit to report READY=1, or for a stop to finish.
constexpr auto kToolLimit = std::chrono::seconds(120);
// Removal gives the stop this shorter limit; running past it is reported as kSystemdDidNotStop
// rather than as a failed command.
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr const char* kSystemdDidNotStop = "systemd service did not stop in time";

// Space, "%", "$", quotes and backslash are not in the set: a word holding one of them has to go
// through the quoting in quotedWord.
bool plainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@+,=").find(c) != std::string_view::npos;
}

std::string unitName(const std::string& name) { return name + ".service"; }

core::Status tool(const fs::path& program, const std::vector<std::string>& args,
                  std::chrono::seconds limit = kToolLimit) {
  core::Status st = runToEnd(core::Context::background().withTimeout(limit), program, args);
  if (st.ok()) return st;
  // The error names the command as typed, for example "systemctl enable x.service". The cause has
  // to stay recognisable inside the wrap, since removeSystemdService tests it for the deadline.
  std::string words = core::pathText(program.filename());
  for (const std::string& arg : args) words += " " + arg;
  return core::Error::wrap(st.error(), words);
}

// Steps to take back, last first, unless the whole creation succeeded.
class Undo {
 public:
  ~Undo() {
    if (!done_) {
      for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    }
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void done() { done_ = true; }

 private:
  std::vector<std::function<void()>> steps_;
  bool done_ = false;
};

// The owner a path had before handOver changed it, kept so that the change can be reversed path by
// path.
struct Owner {
  fs::path path;
  uid_t uid;
  gid_t gid;
};

// Hands the folder and everything in it to the account; returns the former owners.
core::Result<std::vector<Owner>> handOver(const fs::path& folder, uid_t uid, gid_t gid) {
  std::vector<Owner> former;
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return core::Error("read " + core::pathText(folder) + ": " + ec.message());
  for (const fs::path& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || ::lchown(path.c_str(), uid, gid) != 0) {
      std::string reason = std::strerror(errno);
      for (const Owner& owner : former) ::lchown(owner.path.c_str(), owner.uid, owner.gid);
      return core::Error("chown " + core::pathText(path) + ": " + reason);
    }
    former.push_back({path, info.st_uid, info.st_gid});
  }
  return former;
}

// Whether `path` is a regular file holding exactly `text` (a missing file does not).
bool holdsText(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // Comparing sizes first spares reading a file that cannot match; an error from either call
  // counts as no match.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != text.size() || ec) return false;
  auto content = readRegularFile(path, text.size(), FinalLink::kFollow);
  return content.ok() && *content == text;
}

// systemctl's answer whether the unit is enabled (it reads the unit files, so it answers
// without a running systemd too).
bool enabled(const SystemdSetup& setup, const std::string& name) {
  return tool(setup.systemctl, {"is-enabled", "--quiet", name}).ok();
}

}  // namespace

namespace {

// With expandsVariables the word a b$c% becomes "a b$$c%%"; without it, "a b$c%%". Bytes from 0x80
// up pass unchanged, so UTF-8 text survives.
std::string quotedWord(std::string_view word, bool expandsVariables) {
  // An empty word is not plain: it is written as "", since bare it would vanish from the command
  // line.
  bool plain = !word.empty();
  for (char c : word) plain = plain && plainCharacter(c);
  if (plain) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && expandsVariables) {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for a backslash, an x, two hex digits and the terminating null; the byte is at most
      // 0x7f here.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string systemdWord(std::string_view word) { return quotedWord(word, true); }

core::Result<std::string> systemdExecutable(const fs::path& executable) {
  std::string text = core::pathText(executable);
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      return core::Error(
          "systemd cannot start a program whose path holds a double quote, a "
          "backslash or a control character: " +
          text);
    }
  }
  return quotedWord(text, false);
}

std::string systemdUnit(const ServiceDefinition& definition, const fs::path& executable) {
  // An executable systemd would refuse is refused before any unit is written.
  auto usable = systemdExecutable(executable);
  std::string command = usable.ok() ? *usable : systemdWord(core::pathText(executable));
  for (const std::string& argument : definition.arguments) command += " " + systemdWord(argument);
  std::string unit =
      "[Unit]\n"
      "Description=" +
      definition.description +
      "\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" +
      command +
      "\n"
      "Restart=on-failure\n"
      "RestartSec=5\n";
  if (!definition.unixUser.empty()) {
    unit += "User=" + definition.unixUser + "\nGroup=" + definition.unixUser + "\n";
  }
  unit +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

core::Status createSystemdService(const ServiceDefinition& definition, const fs::path& executable,
                                  const SystemdSetup& setup) {
  if (setup.requireRoot && ::geteuid() != 0) {
    return core::Error("installing a service needs root (run it with sudo)");
  }
  if (auto usable = systemdExecutable(executable); !usable.ok()) return usable.error();
  const std::string name = unitName(definition.name);
  const std::string text = systemdUnit(definition, executable);
  fs::path unit = setup.unitDirectory / name;
  const fs::path packaged = setup.packagedUnitDirectory / name;
  const bool shipped = holdsText(packaged, text);
  std::error_code ec;
  if (fs::exists(unit, ec)) {
    return core::Error("service " + definition.name + " is already installed: " + core::pathText(unit));
  }
  if (shipped && enabled(setup, name)) {
    return core::Error("service " + definition.name +
                       " is already installed: " + core::pathText(packaged));
  }
  Undo undo;

  if (!definition.unixUser.empty()) {
    if (::getpwnam(definition.unixUser.c_str()) == nullptr) {
      core::Status added =
          tool(setup.useradd, {"--system", "--user-group", "--no-create-home", "--home-dir",
                               "/nonexistent", "--shell", "/usr/sbin/nologin", definition.unixUser});
      if (!added.ok()) return added;
      undo.add([&] { static_cast<void>(tool(setup.userdel, {definition.unixUser})); });
    }
    passwd* account = ::getpwnam(definition.unixUser.c_str());
    if (account == nullptr) return core::Error("no account " + definition.unixUser);
    if (!definition.writableDirectory.empty()) {
      auto former = handOver(definition.writableDirectory, account->pw_uid, account->pw_gid);
      if (!former.ok()) return former.error();
      undo.add([owners = *former] {
        for (const Owner& owner : owners) ::lchown(owner.path.c_str(), owner.uid, owner.gid);
      });
    }
  }

  if (!shipped) {
    if (core::Status written = atomicFile(unit, text, 0644); !written.ok()) return written;
    undo.add([&] {
      std::error_code ignored;
      fs::remove(unit, ignored);
      static_cast<void>(tool(setup.systemctl, {"daemon-reload"}));
    });
    if (core::Status st = tool(setup.systemctl, {"daemon-reload"}); !st.ok()) return st;
  }
  if (definition.onDemand) {
    undo.done();
    return {};
  }
  if (core::Status st = tool(setup.systemctl, {"enable", name}); !st.ok()) return st;
  undo.add([&] { static_cast<void>(tool(setup.systemctl, {"disable", name})); });
  if (core::Status st = tool(setup.systemctl, {"start", name}); !st.ok()) return st;
  undo.done();
  return {};
}

core::Status removeSystemdService(const std::string& name, const SystemdSetup& setup) {
  fs::path unit = setup.unitDirectory / unitName(name);
  std::error_code ec;
  const bool written = fs::exists(unit, ec);
  // The package's unit, enabled: stopped and disabled, its file left to the package.
  if (!written && !(fs::exists(setup.packagedUnitDirectory / unitName(name), ec) &&
                    enabled(setup, unitName(name)))) {
    return {};  // not installed: nothing to remove
  }
  if (setup.requireRoot && ::geteuid() != 0) {
    return core::Error("removing a service needs root (run it with sudo)");
  }
  core::Status stopped = tool(setup.systemctl, {"stop", unitName(name)}, kStopLimit);
  if (!stopped.ok()) {
    if (core::isError(stopped.error(), core::errDeadlineExceeded))
      return core::Error(kSystemdDidNotStop);
    return stopped;
  }
  if (core::Status st = tool(setup.systemctl, {"disable", unitName(name)}); !st.ok()) return st;
  if (!written) return {};
  if (!fs::remove(unit, ec) && ec)
    return core::Error("remove " + core::pathText(unit) + ": " + ec.message());
  return tool(setup.systemctl, {"daemon-reload"});
}

core::Status createService(const ServiceDefinition& definition, const fs::path& executable) {
  return createSystemdService(definition, executable, SystemdSetup{});
}

core::Status removeService(const std::string& name) {
  return removeSystemdService(name, SystemdSetup{});
}

}  // namespace mossgate::platform
