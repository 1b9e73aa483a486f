// The open-ui command: the dashboard in the user's default browser, with the user's
// default SSH public key in the address's fragment for the page to offer for copying.
// It neither needs nor checks the running agent.
//
//   Status opened = openUI(Context::background());   // the browser's answer, or its error
#pragma once

#include <string>

#include "core/context.h"
#include "core/result.h"

namespace mossgate::client {

core::Status openClientBrowser(const core::Context& ctx, const std::string& url);

// The current user's home (USERPROFILE on Windows), its key, the address, the browser.
core::Status openUI(const core::Context& ctx);

}  // namespace mossgate::client
