#include "client/tunnel/tunnel_config.h"

#include <chrono>
#include <system_error>

#include "core/host_port.h"
#include "core/path_text.h"
#include "core/pem.h"
#include "core/private_target.h"
#include "core/quote.h"
#include "platform/atomic_file.h"
#include "platform/certificate.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

constexpr auto kFrpcCommandLimit = std::chrono::seconds(4);

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// Removes the candidate on every way out once its name has been formed.
struct CandidateFile {
  fs::path path;
  ~CandidateFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

core::Status checkEndpoint(const core::Snapshot& snapshot) {
  if (snapshot.port != kTunnelServerPort || snapshot.host.empty() ||
      snapshot.token.size() < kMinTunnelTokenBytes) {
    return core::Error(std::string(kInvalidEndpoint));
  }
  return {};
}

core::Status checkCertificateAuthority(const core::Snapshot& snapshot) {
  for (const core::PemBlock& block : core::pemBlocks(snapshot.ca)) {
    if (block.type == "CERTIFICATE" && !block.hasHeaders &&
        platform::parsesAsCertificate(block.der)) {
      return {};
    }
  }
  return core::Error(std::string(kInvalidCA));
}

core::Status checkMappings(const core::Snapshot& snapshot) {
  for (const core::Mapping& m : snapshot.mappings) {
    if (!m.enabled) continue;
    if (!core::privateTarget(m.target).isPrivate || m.id.size() != kMappingIDBytes ||
        !validPort(m.local) || !validPort(m.remote)) {
      return core::Error(std::string(kInvalidMapping));
    }
  }
  return {};
}

std::string endpointKey(const core::Snapshot& snapshot) {
  std::string address = core::joinHostPort(snapshot.host, std::to_string(snapshot.port));
  return address + "\n" + snapshot.ca;
}

int adminPort(std::string_view adminAddress) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (adminAddress.starts_with(kLoopback)) adminAddress.remove_prefix(kLoopback.size());
  return core::parsePort(adminAddress).value_or(0);
}

std::string renderConfig(const ConfigInput& in) {
  using core::quoteText;
  const core::Snapshot& s = in.snapshot;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("serverAddr = " + quoteText(s.host));
  line("serverPort = " + std::to_string(s.port));
  line("user = " + quoteText(in.creds.id));
  line("loginFailExit = false");
  line("auth.method = \"token\"");
  line("auth.token = " + quoteText(s.token));
  line("metadatas.device_key = " + quoteText(in.creds.token));
  line("transport.tls.enable = true");
  line("transport.tls.trustedCaFile = " + quoteText(core::pathText(in.dataDir / kCAFile)));
  line("transport.tls.serverName = " + quoteText(s.host));
  line("webServer.addr = \"127.0.0.1\"");
  line("webServer.port = " + std::to_string(adminPort(in.adminAddress)));
  line("webServer.user = " + quoteText(kAdminUser));
  line("webServer.password = " + quoteText(in.adminPassword));
  line("log.to = " + quoteText(core::pathText(in.dataDir / kLogFile)));
  line("log.level = \"info\"");
  line("log.maxDays = 3");
  line("log.disablePrintColor = true");
  for (const core::Mapping& m : s.mappings) {
    if (!m.enabled) continue;
    line("");
    line("[[proxies]]");
    line("name = " + quoteText(m.id));
    line("type = \"tcp\"");
    line("localIP = " + quoteText(m.target));
    line("localPort = " + std::to_string(m.local));
    line("remotePort = " + std::to_string(m.remote));
    line("metadatas.revision = " + quoteText(std::to_string(m.version)));
  }
  return out;
}

core::Status runFrpc(const core::Context& ctx, const fs::path& frpc,
                     const std::vector<std::string>& args) {
  core::Context limited = ctx.withTimeout(kFrpcCommandLimit);
  core::Status st = platform::runToEnd(limited, frpc, args);
  limited.cancel();  // releases the deadline's resources on both paths
  if (!st.ok()) return core::Error::wrap(st.error(), "frpc " + (args.empty() ? "" : args[0]));
  return {};
}

void removeApplyLeftovers(const fs::path& dataDir) {
  platform::removeAtomicLeftovers(dataDir);
  fs::path candidate = core::pathFromText(core::pathText(dataDir / kConfigFile) + std::string(kCandidateSuffix));
  std::error_code ec;
  if (fs::symlink_status(candidate, ec).type() == fs::file_type::regular) fs::remove(candidate, ec);
}

core::Result<std::string> installConfig(const core::Context& ctx, const fs::path& frpc,
                                        const fs::path& dataDir, std::string_view toml) {
  fs::path target = dataDir / kConfigFile;
  CandidateFile candidate{core::pathFromText(core::pathText(target) + std::string(kCandidateSuffix))};
  if (auto st = platform::atomicFile(candidate.path, toml, 0600); !st.ok()) return st.error();
  if (auto st = runFrpc(ctx, frpc, {"verify", "-c", core::pathText(candidate.path)}); !st.ok()) {
    return st.error();
  }
  auto previous = platform::readRegularFile(target, kConfigFileLimit, platform::FinalLink::kFollow);
  std::string former = previous.ok() ? std::move(*previous) : std::string();
  if (auto st = platform::replaceFile(candidate.path, target); !st.ok()) return st.error();
  return former;
}

}  // namespace mossgate::client
