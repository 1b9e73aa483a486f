// Child processes: started hidden with standard streams on the null device, waited
// for, terminated, and optionally tied to the agent's life so they never outlive it.
//
//   #include <boost/asio/io_context.hpp>
//   #include "core/log.h"
//   std::filesystem::path frpc = "/usr/bin/frpc";
//   auto child = startHidden(frpc, {"-c", "frpc.toml"}, ChildTie::kDiesWithAgent);
//   if (!child.ok()) return child.error();
//   boost::asio::io_context loop;
//   (*child)->onExit(loop, given<Context>().clock(), [] { logLine("frpc ended"); });
//   // on loop's thread once it has ended
//   (*child)->terminate();                     // from another thread: kill it
//   Status ended = (*child)->wait();          // blocks; error for a non-zero exit
//   Status st = runToEnd(given<Context>().withTimeout(4s), frpc, {"verify", "-c", "frpc.toml"});
//   startHidden(frpc, {"-c", "frpc.toml"}, ChildTie::kDiesWithAgent,
//               ChildEnvironment::kWithoutProxyVariables);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::platform {

enum class ChildTie {
  kNone,
  // The child is killed when the agent's process ends, however it ends.
  kDiesWithAgent,
};

enum class ChildEnvironment {
  kInherited,
  // The agent's environment without the proxy variables, for a child whose proxy the
  // agent decides itself and hands over in its configuration.
  kWithoutProxyVariables,
};

// http_proxy, https_proxy, no_proxy or all_proxy, in any letter case.
bool isProxyVariable(std::string_view name);

class Child {
 public:
  virtual ~Child() = default;
  virtual long id() const = 0;
  // Waits until the child has ended. No error for exit code 0; otherwise "exit status N",
  // "signal: killed" or the failure to wait. Later calls return the same outcome at once.
  virtual core::Status wait() = 0;
  // Calls `ended` once, on `loop`'s thread, when the child has ended; wait() then returns
  // at once. Takes no thread of its own. Where the end is looked for from time to time
  // (Windows), `clock` keeps that time.
  virtual void onExit(boost::asio::io_context& loop, std::shared_ptr<core::Clock> clock,
                      std::function<void()> ended) = 0;
  // Kills the child; a failure (it has already ended) is ignored. Safe from any thread.
  virtual void terminate() = 0;
  // Gives up the tie to the agent's life once the child has ended (closes the job handle).
  virtual void releaseTie() = 0;
};

// With kDiesWithAgent the child runs no instruction before it is tied: on Windows it
// starts suspended and is resumed only once it is in the agent's kill-on-close job; when
// that fails, the child is ended and the start fails with the reason.
core::Result<std::shared_ptr<Child>> startHidden(
    const std::filesystem::path& program, const std::vector<std::string>& args, ChildTie tie,
    ChildEnvironment environment = ChildEnvironment::kInherited);

// The error of a child that ended with a non-zero exit code: "exit status N". Every
// child started here words it so, whichever way it was started.
core::Error exitStatusError(long code);

// Runs a short command to its end; the child is killed when `ctx` ends, and the
// error is then the context's. A non-zero exit is an error as for Child::wait.
core::Status runToEnd(const core::Context& ctx, const std::filesystem::path& program,
                      const std::vector<std::string>& args,
                      ChildEnvironment environment = ChildEnvironment::kInherited);

}  // namespace mossgate::platform
