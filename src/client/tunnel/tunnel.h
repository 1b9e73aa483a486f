// The tunnel supervisor: owns at most one long-running frpc child, installs each new
// configuration, and reloads the child or starts a new one: a new one whenever a setting
// that frpc reads only at start or login changed (server, token, TLS, CA, keepalive...).
//
//   auto& ctx = given<Context>();
//   const core::Snapshot& snapshot = given<core::Snapshot>();
//   client::Tunnel tunnel(given<boost::asio::io_context>(), given<client::Options>(), given<core::Credentials>());
//   Status st = tunnel.apply(ctx, snapshot);   // checks, installs, reloads or restarts
//   if (!tunnel.alive()) st = tunnel.apply(ctx, given<core::Snapshot>());   // the last good one
//   auto [admin, password] = std::pair{tunnel.admin(), tunnel.password()};
//   tunnel.stop();
//
// The record has no lock: its user serialises apply, stop and the accessors.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "client/options.h"
#include "core/context.h"
#include "core/records.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::platform {
class Child;
}

namespace mossgate::client {

inline constexpr std::string_view kProcessExitedLog = "FRP process exited: ";

// What apply did to the child, told to the record's owner as it happens (on the thread
// that called apply), so the owner's log says it in the order it happened.
enum class ChildChange {
  kStarted,    // a new child runs the configuration
  kReloaded,   // the running child reloaded it
  kReplacing,  // the running child is about to be stopped for a new one (new login settings)
};
using ChildChanges = std::function<void(ChildChange change, long pid)>;

class Tunnel {
 public:
  // Removes an earlier process's apply leftovers from the data directory. The watch on
  // the child's end runs on `loop`.
  Tunnel(boost::asio::io_context& loop, Options options, core::Credentials creds);
  ~Tunnel();  // stops the child
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Installs `snapshot` and has a child run it. `ctx` bounds the short frpc commands
  // and decides whether the child's end is logged; it never ends the child.
  core::Status apply(const core::Context& ctx, const core::Snapshot& snapshot);
  // Ends the child, if any, waits for it, and clears the record.
  void stop();
  // A child was started and has not ended. Never blocks.
  bool alive() const;
  // The process ID of the current child; 0 when there is none.
  long pid() const;
  // Who hears of each ChildChange; nobody by default.
  void setChildChanges(ChildChanges tell) { tell_ = std::move(tell); }

  const std::string& admin() const { return admin_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }

 private:
  core::Status chooseAdminAddress();
  core::Status reloadOrRollback(const core::Context& ctx, const std::string& former);
  core::Status startChild(const core::Context& ctx, std::string loginSettings);

  boost::asio::io_context& loop_;
  std::filesystem::path dataDir_;
  std::filesystem::path frpc_;
  core::Credentials creds_;
  std::string admin_;
  std::string password_;
  std::shared_ptr<platform::Child> process_;
  std::shared_future<void> done_;
  std::string loginSettings_;  // what the current child read at start (loginSettings)
  ChildChanges tell_;
};

}  // namespace mossgate::client
