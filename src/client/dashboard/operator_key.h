// open-ui's side of the operator key: the user's default Ed25519 public key, normalised,
// and the dashboard address that carries it to the page in the fragment.
//
//   defaultOperatorKey("/home/ops");  // "ssh-ed25519 AAAAC3Nz..." or "" when unusable
//   clientDashboardURL("/home/ops");  // "http://127.0.0.1:17789/#operator-key=ssh-ed25519+AAAA..."
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mossgate::client {

// Always the default listener: the page is opened where a default installation serves it.
inline constexpr std::string_view kClientDashboardAddress = "http://127.0.0.1:17789/";
inline constexpr std::string_view kOperatorKeyFragment = "#operator-key=";
inline constexpr std::size_t kOperatorKeyFileLimit = 4096;

// home/.ssh/id_ed25519.pub as "ssh-ed25519 <base64>", or "" for a missing home, a file
// that is not a regular file (a link at that name included) or is over 4096 bytes, more
// than one line, or anything but one plain Ed25519 key without options.
std::string defaultOperatorKey(const std::filesystem::path& home);

// Form escaping: letters, digits, "-", ".", "_", "~" stay, a blank is "+", every other
// byte %XX with uppercase hex digits.
std::string queryEscape(std::string_view text);

// kClientDashboardAddress, the fragment, and the escaped key (empty when there is none).
std::string clientDashboardURL(const std::filesystem::path& home);

}  // namespace mossgate::client
