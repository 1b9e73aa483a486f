// Hands an address to the desktop so that the user's default browser opens it.
//
//   Status opened = openInBrowser(given<Context>(), "http://127.0.0.1:17789/");
#pragma once

#include <string>

#include "core/context.h"
#include "core/result.h"

namespace mossgate::platform {

// Windows: ShellExecuteW's default action for the address; it returns once the shell has
// taken it. Linux: xdg-open, looked up on PATH, started without a shell (the address is
// one argument) and waited for; not finding it, failing to start it or a non-zero exit
// is the error.
core::Status openInBrowser(const core::Context& ctx, const std::string& url);

}  // namespace mossgate::platform
