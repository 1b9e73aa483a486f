// The frpc configuration: the checks of what the server sent, the rendering of
// frpc.toml, and installing it through a verified candidate file.
//
//   const core::Snapshot& snapshot = given<core::Snapshot>();
//   if (auto st = checkEndpoint(snapshot); !st.ok()) return st;   // touches nothing
//   if (auto st = checkMappings(snapshot); !st.ok()) return st;
//   std::filesystem::path dataDir = "C:\\ProgramData\\Mossgate";
//   const core::Credentials& creds = given<core::Credentials>();
//   std::string toml = renderConfig({snapshot, creds, dataDir, "127.0.0.1:7400", "secret"});
//   auto previous = installConfig(given<Context>(), dataDir / "frpc.exe", dataDir, toml);
//   // verified, then renamed into place
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/records.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kConfigFile = "frpc.toml";
inline constexpr std::string_view kCandidateSuffix = ".next.toml";
// The file rendered from a configuration answer (itself at most 1 MiB) stays far below
// this; a previous frpc.toml that is larger, or no regular file, is not kept for rollback.
inline constexpr std::size_t kConfigFileLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kCAFile = "ca.crt";
inline constexpr std::string_view kLogFile = "frpc.log";
inline constexpr std::string_view kAdminUser = "agent";

inline constexpr std::string_view kInvalidEndpoint = "invalid tunnel endpoint or authentication";
inline constexpr std::string_view kInvalidCA = "invalid FRP certificate authority";
inline constexpr std::string_view kInvalidMapping = "invalid mapping received from server";

inline constexpr std::int64_t kTunnelServerPort = 7000;
inline constexpr std::size_t kMinTunnelTokenBytes = 32;
inline constexpr std::size_t kMappingIDBytes = 24;

// Port 7000, a host, and a token of at least 32 bytes.
core::Status checkEndpoint(const core::Snapshot& snapshot);
// At least one header-less CERTIFICATE block that parses as X.509.
core::Status checkCertificateAuthority(const core::Snapshot& snapshot);
// Every enabled mapping: a private or loopback target, a 24-byte ID, ports in 1..65535.
core::Status checkMappings(const core::Snapshot& snapshot);

// The port of "127.0.0.1:<port>"; 0 when the text does not read.
int adminPort(std::string_view adminAddress);

struct ConfigInput {
  const core::Snapshot& snapshot;
  const core::Credentials& creds;
  std::filesystem::path dataDir;
  std::string adminAddress;
  std::string adminPassword;
  // The proxy frpc reaches the tunnel server through (tunnelProxyURL); empty: direct.
  std::string proxyURL = {};
};

// The proxy for frpc's connection to the Snapshot's tunnel server, decided as for the
// management requests, as the URL frpc reads; "" to connect directly. A proxy address
// that does not read is the error the management requests give for it.
core::Result<std::string> tunnelProxyURL(const core::Snapshot& snapshot);

// Removes what an earlier process killed in the middle of an apply left in `dataDir`:
// the atomic-write temporaries and the candidate file (which holds the tokens).
void removeApplyLeftovers(const std::filesystem::path& dataDir);

// The whole frpc.toml; disabled mappings leave no trace. Expects checkMappings to pass.
std::string renderConfig(const ConfigInput& input);

// What frpc reads only when it starts or logs in: the common section of the file (a
// reload takes over the proxies alone, so a new server, token, TLS, user, keepalive,
// admin or log setting would never reach a running frpc), then the content of the CA
// file it names. When it differs from the running frpc's, a new frpc is started.
std::string loginSettings(const ConfigInput& input);

// Writes `toml` as the candidate, has `frpc verify` accept it, and renames it over
// frpc.toml; the candidate is removed on every way out. Returns what frpc.toml held
// before (empty when it was missing or unreadable), for a rollback.
core::Result<std::string> installConfig(const core::Context& ctx, const std::filesystem::path& frpc,
                                        const std::filesystem::path& dataDir, std::string_view toml);

// Runs one short frpc command ("verify" or "reload") with a 4 s limit, without the
// proxy variables in its environment; a failure is "frpc <command>: <cause>".
core::Status runFrpc(const core::Context& ctx, const std::filesystem::path& frpc,
                     const std::vector<std::string>& args);

}  // namespace mossgate::client
