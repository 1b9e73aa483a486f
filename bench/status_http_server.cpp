// The agent's dashboard server (HttpServer with makeRoutes, as `run` starts it)
// serving a fixed status document, for measuring GET /status with an HTTP load tool
// against a static file server. bench/status_http.sh starts it and stops it with SIGINT.
//
//   build/release/bench/status_http_server [--port 17790] [--mappings 20]
//   dashboard: http://127.0.0.1:17790      (first line on standard output)
//
// The document never changes while it runs, so its bytes can be saved once and served
// as a file by the comparison server. In the agent the report loop publishes a new view
// every 1.5 s; that costs one encoding per view and is left out here.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/client_api.h"
#include "client/http/http_server.h"
#include "client/dashboard/routes.h"
#include "client/local_view.h"
#include "client/tunnel/mapping_status.h"
#include "core/context.h"
#include "core/records.h"
#include "core/time.h"
#include "platform/interrupt.h"

namespace {

using mossgate::client::LocalView;
namespace core = mossgate::core;
namespace client = mossgate::client;

constexpr std::string_view kDeviceID = "6f1c2a9e0b7d4c3158e2a0f4";

// A 24-character hexadecimal id, different for every mapping.
std::string mappingID(int index) {
  char text[25];
  std::snprintf(text, sizeof text, "65a1f0c2%016x", 0x9e3779b9u * static_cast<unsigned>(index + 1));
  return text;
}

// Rows as the management server answers a report for a busy device: mostly ready TCP
// mappings with traffic, some HTTPS sites with a certificate, one unreachable target,
// one switched off, one waiting for its new version.
std::vector<core::View> rows(int count) {
  std::vector<core::View> out;
  core::Time issued = core::Time::fromUnix(1'794'000'000, 0, 8 * 3600);
  core::Time expires = core::Time::fromUnix(1'794'000'000 + 90 * 86'400, 0, 8 * 3600);
  for (int i = 0; i < count; ++i) {
    core::View row;
    core::Mapping& m = row.mapping;
    m.id = mappingID(i);
    m.device = std::string(kDeviceID);
    m.target = "127.0.0.1";
    m.local = 3389 + i;
    m.remote = 21000 + i;
    m.source = "console";
    m.enabled = true;
    m.version = 3 + static_cast<std::uint64_t>(i % 4);
    m.name = "workstation-" + std::to_string(i + 1) + " 远程桌面";
    row.status = std::string(client::kStatusReady);
    row.upload = 1'048'576ull * static_cast<std::uint64_t>(7 + i * 13);
    row.download = 8'388'608ull * static_cast<std::uint64_t>(11 + i * 17);
    row.connections = 1 + i % 3;
    if (i % 5 == 1) {
      m.name = "site-" + std::to_string(i + 1);
      m.kind = std::string(client::kWebKind);
      m.domain = "site-" + std::to_string(i + 1) + ".lab-pc-3.mossgate.example";
      m.local = 8080 + i;
      row.certificate = core::CertificateInfo{"Mossgate Dev CA", issued, expires};
    }
    if (i == 3) {
      row.status = std::string(client::kStatusTargetDown);
      row.message = std::string(client::kTargetDownMessage);
      row.connections = 0;
    }
    if (i == 7) {
      m.enabled = false;
      row.status = std::string(client::kStatusDisabled);
      row.connections = 0;
    }
    if (i == 11) {
      row.status = std::string(client::kStatusPending);
      row.connections = 0;
    }
    out.push_back(std::move(row));
  }
  return out;
}

bool parseNumber(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int mappings = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    int* target = name == "--port" ? &port : name == "--mappings" ? &mappings : nullptr;
    if (!target || !parseNumber(argv[i + 1], *target) || port > 65535) {
      std::fprintf(stderr, "usage: status_http_server [--port N] [--mappings N]\n");
      return 2;
    }
  }

  auto view = std::make_shared<LocalView>();
  view->state = std::string(client::kStateConnected);
  view->host = "tunnel.mossgate.example";
  view->alias = "lab-pc-3";
  view->revision = 42;
  view->mappings = std::make_shared<const std::vector<core::View>>(rows(mappings));
  std::shared_ptr<const LocalView> published = view;

  auto server = client::HttpServer::listen("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  auto handler =
      client::makeRoutes((*server)->address(), [published] { return published; }, client::ClientAPI{});
  if (!handler.ok()) {
    std::fprintf(stderr, "%s\n", handler.error().message().c_str());
    return 1;
  }
  core::Context ctx = core::Context::background().withCancel();
  mossgate::platform::InterruptCapture capture([ctx] { ctx.cancel(); });
  (*server)->start(std::move(*handler));
  std::printf("dashboard: http://%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  ctx.wait();
  (*server)->close();
  return 0;
}
