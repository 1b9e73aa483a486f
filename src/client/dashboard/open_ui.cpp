/*
 * Builds the dashboard address for the current user's home and opens it in the browser.
 */
#include "client/dashboard/open_ui.h"

#include "client/dashboard/operator_key.h"
#include "platform/browser.h"
#include "platform/system_info.h"

namespace mossgate::client {

core::Status openClientBrowser(const core::Context& ctx, const std::string& url) {
  return platform::openInBrowser(ctx, url);
}

core::Status openUI(const core::Context& ctx) {
  // An unknown home becomes an empty path, for which the address carries an empty key; the
  // dashboard still opens.
  std::filesystem::path home = platform::homeDirectory().value_or(std::filesystem::path());
  return openClientBrowser(ctx, clientDashboardURL(home));
}

}  // namespace mossgate::client
