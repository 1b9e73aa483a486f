// The run mode: credentials, the dashboard on 127.0.0.1, the two agent loops, and an
// orderly shutdown when `ctx` ends (Ctrl+C, or a service stop).
//
//   Status st = run(given<boost::asio::io_context>(), given<Context>(), given<Options>());
//   // an error only when it cannot start
#pragma once

#include <string_view>

#include "client/options.h"
#include "core/context.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

inline constexpr std::string_view kLoopbackOnly = "客户端界面只能监听 127.0.0.1";
inline constexpr std::string_view kDashboardLog = "Client dashboard: http://";

// `loop` is the program's event loop, for the tunnel and the status collection.
core::Status run(boost::asio::io_context& loop, const core::Context& ctx, const Options& options);

}  // namespace mossgate::client
