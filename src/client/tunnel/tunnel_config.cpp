#include "client/tunnel/tunnel_config.h"

#include <charconv>
#include <chrono>
#include <iterator>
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
#include "platform/proxy_address.h"
#include "platform/proxy_rules.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

constexpr auto kFrpcCommandLimit = std::chrono::seconds(4);

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// Room for the fixed text of the common section and of one proxy block, numbers at
// their longest; the values of variable length are counted on top.
constexpr std::size_t kCommonSectionBytes = 640;
constexpr std::size_t kProxyBlockBytes = 160;

// "key = value" lines added to the end of one buffer.
class TomlLines {
 public:
  explicit TomlLines(std::string& out) : out_(out) {}

  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  // The value is quoted and escaped, the key is written as given: pass only fixed TOML keys, never
  // text from a snapshot.
  void quoted(std::string_view key, std::string_view value) {
    beginValue(key);
    core::appendQuotedText(out_, value);
    out_ += '\n';
  }
  template <typename Integer>
  void integer(std::string_view key, Integer value) {
    beginValue(key);
    appendDecimal(value);
    out_ += '\n';
  }
  // The number as a quoted string, as frpc's metadata values are texts.
  void quotedInteger(std::string_view key, std::uint64_t value) {
    beginValue(key);
    out_ += '"';
    appendDecimal(value);
    out_ += "\"\n";
  }

 private:
  void beginValue(std::string_view key) {
    out_ += key;
    out_ += " = ";
  }
  template <typename Integer>
  void appendDecimal(Integer value) {
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
};

// Removes the candidate on every way out once its name has been formed.
struct CandidateFile {
  fs::path path;
  // After a successful rename nothing is left under this name and the removal does nothing. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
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
    if (block.type == "CERTIFICATE" && !block.hasHeaders && platform::parsesAsCertificate(block.der)) {
      return {};
    }
  }
  return core::Error(std::string(kInvalidCA));
}

core::Status checkMappings(const core::Snapshot& snapshot) {
  for (const core::Mapping& m : snapshot.mappings) {
    // A disabled mapping may hold bad values without failing the snapshot, because renderConfig
    // skips it too.
    if (!m.enabled) continue;
    if (!core::privateTarget(m.target).isPrivate || m.id.size() != kMappingIDBytes ||
        !validPort(m.local) || !validPort(m.remote)) {
      return core::Error(std::string(kInvalidMapping));
    }
  }
  return {};
}

core::Result<std::string> tunnelProxyURL(const core::Snapshot& snapshot) {
  std::string proxy = platform::proxyFor(platform::currentProxySettings(), snapshot.host,
                                         static_cast<int>(snapshot.port));
  if (proxy.empty()) return std::string();
  auto address = platform::parseProxyAddress(proxy);
  if (!address.ok()) return address.error();
  return address->url();
}

int adminPort(std::string_view adminAddress) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (adminAddress.starts_with(kLoopback)) adminAddress.remove_prefix(kLoopback.size());
  return core::parsePort(adminAddress).value_or(0);
}

namespace {

void renderCommonSection(const ConfigInput& in, TomlLines& file) {
  const core::Snapshot& s = in.snapshot;
  file.quoted("serverAddr", s.host);
  file.integer("serverPort", s.port);
  file.quoted("user", in.creds.id);
  file.line("loginFailExit = false");
  file.line("auth.method = \"token\"");
  file.quoted("auth.token", s.token);
  file.quoted("metadatas.device_key", in.creds.token);
  // Read by frpc at login only: a change needs a new frpc, not a reload.
  if (!in.proxyURL.empty()) file.quoted("transport.proxyURL", in.proxyURL);
  file.line("transport.tls.enable = true");
  file.quoted("transport.tls.trustedCaFile", core::pathText(in.dataDir / kCAFile));
  file.quoted("transport.tls.serverName", s.host);
  file.line("webServer.addr = \"127.0.0.1\"");
  file.integer("webServer.port", adminPort(in.adminAddress));
  file.quoted("webServer.user", kAdminUser);
  file.quoted("webServer.password", in.adminPassword);
  file.quoted("log.to", core::pathText(in.dataDir / kLogFile));
  file.line("log.level = \"info\"");
  file.line("log.maxDays = 3");
  file.line("log.disablePrintColor = true");
  // frpc's own keepalive: a ping every 5 s, and a server silent for 12 s counts as lost
  // (frpc then drops its proxies and logs in again). frpc's default leaves a silent
  // server unnoticed for half a minute, the mappings meanwhile shown as working.
  file.line("transport.heartbeatInterval = 5");
  file.line("transport.heartbeatTimeout = 12");
}

}  // namespace

std::string loginSettings(const ConfigInput& in) {
  std::string out;
  TomlLines file(out);
  renderCommonSection(in, file);
  out += in.snapshot.ca;
  return out;
}

std::string renderConfig(const ConfigInput& in) {
  const core::Snapshot& s = in.snapshot;

  // One buffer for the whole file, sized from what goes into it (escapes aside), so a
  // configuration of thousands of mappings is written without a reallocation.
  std::size_t size = kCommonSectionBytes + 2 * s.host.size() + s.token.size() + in.creds.id.size() +
                     in.creds.token.size() + in.adminPassword.size() +
                     2 * core::pathText(in.dataDir).size() + kCAFile.size() + kLogFile.size() + 2 +
                     in.proxyURL.size();
  for (const core::Mapping& m : s.mappings) {
    if (m.enabled) size += kProxyBlockBytes + m.id.size() + m.target.size();
  }
  std::string out;
  out.reserve(size);
  TomlLines file(out);
  renderCommonSection(in, file);
  for (const core::Mapping& m : s.mappings) {
    if (!m.enabled) continue;
    file.line("");
    file.line("[[proxies]]");
    file.quoted("name", m.id);
    file.line("type = \"tcp\"");
    file.quoted("localIP", m.target);
    file.integer("localPort", m.local);
    file.integer("remotePort", m.remote);
    file.quotedInteger("metadatas.revision", m.version);
  }
  return out;
}

core::Status runFrpc(const core::Context& ctx, const fs::path& frpc,
                     const std::vector<std::string>& args) {
  core::Context limited = ctx.withTimeout(kFrpcCommandLimit);
  core::Status st =
      platform::runToEnd(limited, frpc, args, platform::ChildEnvironment::kWithoutProxyVariables);
  limited.cancel();  // releases the deadline's resources on both paths
  if (!st.ok()) return core::Error::wrap(st.error(), "frpc " + (args.empty() ? "" : args[0]));
  return {};
}

void removeApplyLeftovers(const fs::path& dataDir) {
  platform::removeAtomicLeftovers(dataDir);
  fs::path candidate =
      core::pathFromText(core::pathText(dataDir / kConfigFile) + std::string(kCandidateSuffix));
  std::error_code ec;
  if (fs::symlink_status(candidate, ec).type() == fs::file_type::regular) fs::remove(candidate, ec);
}

core::Result<std::string> installConfig(const core::Context& ctx, const fs::path& frpc,
                                        const fs::path& dataDir, std::string_view toml) {
  fs::path target = dataDir / kConfigFile;
  // Gives "frpc.toml.next.toml" in the same directory, so the later rename stays within one file
  // system.
  CandidateFile candidate{core::pathFromText(core::pathText(target) + std::string(kCandidateSuffix))};
  if (auto st = platform::atomicFile(candidate.path, toml, 0600); !st.ok()) return st.error();
  if (auto st = runFrpc(ctx, frpc, {"verify", "-c", core::pathText(candidate.path)}); !st.ok()) {
    return st.error();
  }
  // Must be read before the rename, which replaces the old text. A failed read does not stop the
  // installation: it yields an empty string, for which reloadOrRollback skips putting the file
  // back.
  auto previous = platform::readRegularFile(target, kConfigFileLimit, platform::FinalLink::kFollow);
  std::string former = previous.ok() ? std::move(*previous) : std::string();
  if (auto st = platform::replaceFile(candidate.path, target); !st.ok()) return st.error();
  return former;
}

}  // namespace mossgate::client
