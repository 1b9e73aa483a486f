#include "client/tunnel/tunnel.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/tunnel/tunnel_config.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "platform/random.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPasswordBytes = 24;

// Once the child has ended: logs an unexpected end, gives up its tie, signals `done`.
void childEnded(std::shared_ptr<platform::Child> child, core::Context ctx,
                std::shared_ptr<std::promise<void>> done) {
  core::Status ended = child->wait();
  if (!ended.ok() && !ctx.done()) {
    core::logLine(std::string(kProcessExitedLog) + ended.error().message());
  }
  child->releaseTie();
  done->set_value();
}

}  // namespace

Tunnel::Tunnel(boost::asio::io_context& loop, Options options, core::Credentials creds)
    : loop_(loop),
      dataDir_(core::pathFromText(options.data)),
      frpc_(core::pathFromText(options.frpc)),
      creds_(std::move(creds)) {
  // A tunnel owns its data directory: what an earlier process killed mid-apply left
  // there goes before this one's first apply.
  removeApplyLeftovers(dataDir_);
}

Tunnel::~Tunnel() { stop(); }

bool Tunnel::alive() const {
  return process_ && done_.valid() &&
         done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

long Tunnel::pid() const { return process_ ? process_->id() : 0; }

void Tunnel::stop() {
  if (alive()) {
    process_->terminate();
    done_.wait();
  }
  process_.reset();
  admin_.clear();
  password_.clear();
  loginSettings_.clear();
}

// Lets the system pick a free loopback port for the next child's admin interface.
core::Status Tunnel::chooseAdminAddress() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  listener.open(any.protocol(), ec);
  if (!ec) listener.bind(any, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error("listen tcp4 127.0.0.1:0: " + ec.message());
  auto local = listener.local_endpoint(ec);
  if (ec) return core::Error("listen tcp4 127.0.0.1:0: " + ec.message());
  admin_ = "127.0.0.1:" + std::to_string(local.port());
  password_ = platform::randomHex(kPasswordBytes);
  listener.close(ec);
  return {};
}

core::Status Tunnel::apply(const core::Context& ctx, const core::Snapshot& snapshot) {
  // Every check comes first, the mapping checks included: a configuration that will be
  // refused must not stop a working child or touch any file.
  if (auto st = checkEndpoint(snapshot); !st.ok()) return st;
  if (auto st = checkCertificateAuthority(snapshot); !st.ok()) return st;
  if (auto st = checkMappings(snapshot); !st.ok()) return st;

  auto proxyURL = tunnelProxyURL(snapshot);
  if (!proxyURL.ok()) return proxyURL.error();

  // A reload hands frpc new proxies only; it keeps logging in with what it read at start
  // (a rotated token would lock it out for good, and a new proxy would go unused). Any
  // change there needs a new frpc, not only a change of the server's address or CA.
  if (alive() &&
      loginSettings({snapshot, creds_, dataDir_, admin_, password_, *proxyURL}) != loginSettings_) {
    if (tell_) tell_(ChildChange::kReplacing, pid());
    stop();
  }
  if (!alive()) {
    if (auto st = chooseAdminAddress(); !st.ok()) return st;
  }

  if (auto st = platform::atomicFile(dataDir_ / kCAFile, snapshot.ca, 0600); !st.ok()) return st;
  ConfigInput input{snapshot, creds_, dataDir_, admin_, password_, *proxyURL};
  std::string toml = renderConfig(input);
  auto former = installConfig(ctx, frpc_, dataDir_, toml);
  if (!former.ok()) return former.error();

  if (alive()) return reloadOrRollback(ctx, *former);
  return startChild(ctx, loginSettings(input));
}

core::Status Tunnel::reloadOrRollback(const core::Context& ctx, const std::string& former) {
  fs::path config = dataDir_ / kConfigFile;
  core::Status reloaded = runFrpc(ctx, frpc_, {"reload", "-c", core::pathText(config)});
  if (reloaded.ok()) {
    if (tell_) tell_(ChildChange::kReloaded, pid());
    return reloaded;
  }
  // The running child keeps its old proxies: put the file back to match it.
  if (!former.empty() && platform::atomicFile(config, former, 0600).ok()) {
    static_cast<void>(runFrpc(ctx, frpc_, {"reload", "-c", core::pathText(config)}));
  }
  return reloaded;
}

core::Status Tunnel::startChild(const core::Context& ctx, std::string loginSettings) {
  fs::path config = dataDir_ / kConfigFile;
  // frpc would otherwise follow a lower-case http_proxy of its own accord: the proxy
  // it uses is the one the agent wrote into its file, or none.
  auto child =
      platform::startHidden(frpc_, {"-c", core::pathText(config)}, platform::ChildTie::kDiesWithAgent,
                            platform::ChildEnvironment::kWithoutProxyVariables);
  if (!child.ok()) return child.error();
  auto done = std::make_shared<std::promise<void>>();
  process_ = *child;
  done_ = done->get_future().share();
  loginSettings_ = std::move(loginSettings);
  (*child)->onExit(loop_, ctx.clock(),
                   [child = *child, ctx, done = std::move(done)] { childEnded(child, ctx, done); });
  if (tell_) tell_(ChildChange::kStarted, process_->id());
  return {};
}

}  // namespace mossgate::client
