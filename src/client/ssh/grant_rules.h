// The tests that SSH maintenance applies to what the server and the maintenance script
// hand it, before anything is started: identifiers, host key fingerprints, polled console
// grants and the approve reply.
//
//   #include "core/context.h"
//   validHex("0123456789abcdef01234567", 12);           // true: 24 lower-case digits
//   validHostFingerprint("SHA256:" + std::string(43, 'A'));   // true: 43 base64 characters
//   const std::string deviceID = "0123456789abcdef01234567";
//   const core::SSHAccess& grant = given<core::SSHAccess>();
//   const core::Context& ctx = given<core::Context>();
//   if (!validConsoleSSHGrant(deviceID, ctx.clock()->wallTime(), grant)) return {};   // drop it
//   const core::ApproveReply& reply = given<core::ApproveReply>();
//   if (!validApproveReply(reply, "access-1", deviceID, "manage.example")) return {};   // refuse
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/time.h"

namespace mossgate::client {

inline constexpr std::string_view kSSHTarget = "127.0.0.1";
inline constexpr int kSSHLocalPort = 2222;
inline constexpr int kSSHRemotePortFirst = 7700;
inline constexpr int kSSHRemotePortLast = 7999;
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateUsed = "used";

// Exactly 2 * bytes characters from 0-9 and a-f.
bool validHex(std::string_view text, std::size_t bytes);

// "SHA256:" and the unpadded standard base64 of exactly 32 bytes (43 characters).
bool validHostFingerprint(std::string_view text);

// A polled grant the approval service may serve: approved at the console for this
// device, a well-formed id and account name, ending within the next 60 seconds, and a
// canonical Ed25519 operator key.
bool validConsoleSSHGrant(std::string_view deviceID, const core::Time& now,
                          const core::SSHAccess& grant);

// An approve reply that publishes exactly 127.0.0.1:2222 of this device for this access
// on a port from 7700 to 7999 of the management host, with the access "starting".
bool validApproveReply(const core::ApproveReply& reply, std::string_view accessID,
                       std::string_view deviceID, std::string_view managementHost);

// The host of an https URL ("https://manage.example:8443/x" gives "manage.example"),
// empty when the text is no such URL.
std::string endpointHost(std::string_view url);

}  // namespace mossgate::client
