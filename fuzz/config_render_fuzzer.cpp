// Rendering frpc.toml: any configuration (read from JSON) that passes the checks renders
// a file that toml++ reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "client/tunnel/tunnel_config.h"
#include "core/json.h"
#include "fuzz_check.h"

namespace {

using namespace mossgate;
using fuzz::fuzzCheck;

// A missing key or a value that does not convert to T gives an empty optional, so it counts as a
// mismatch rather than throwing. Ports are read with T given as std::int64_t, the type TOML
// integers have.
template <typename T>
bool readsAs(const toml::node_view<const toml::node>& node, const T& expected) {
  auto value = node.value<T>();
  return value && *value == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::Snapshot snapshot;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Input that does not decode, or that either check refuses, ends the run here, since only an
  // accepted configuration has to survive the round trip.
  if (!core::json::decode(text, snapshot).ok()) return 0;
  if (!client::checkEndpoint(snapshot).ok() || !client::checkMappings(snapshot).ok()) return 0;
  const core::Credentials creds{std::string(24, 'a'), std::string(64, 'b')};
  const std::string rendered = client::renderConfig(
      {snapshot, creds, "/var/lib/mossgate", "127.0.0.1:41234", std::string(48, 'c')});

  toml::table file;
  try {
    file = toml::parse(rendered);
  } catch (const toml::parse_error&) {
    fuzzCheck(false, "the rendered file is not TOML");
  }
  // Indexing through a const table yields the const node view that readsAs takes.
  const toml::table& t = file;
  fuzzCheck(readsAs(t["serverAddr"], snapshot.host), "serverAddr");
  fuzzCheck(readsAs<std::int64_t>(t["serverPort"], snapshot.port), "serverPort");
  fuzzCheck(readsAs(t["user"], creds.id), "user");
  fuzzCheck(readsAs(t["auth"]["token"], snapshot.token), "auth.token");
  fuzzCheck(readsAs(t["metadatas"]["device_key"], creds.token), "metadatas.device_key");
  fuzzCheck(readsAs(t["transport"]["tls"]["serverName"], snapshot.host), "transport.tls.serverName");

  std::size_t enabled = 0;
  // Null when the file has no proxies array, which is accepted only if no mapping is enabled.
  const toml::array* proxies = t["proxies"].as_array();
  // Proxies are matched by position among the enabled mappings: with on, off, on, the third
  // mapping is compared with proxy 1.
  for (const core::Mapping& m : snapshot.mappings) {
    if (!m.enabled) continue;
    fuzzCheck(proxies && enabled < proxies->size(), "a mapping has no proxy");
    const toml::table* p = (*proxies)[enabled++].as_table();
    fuzzCheck(p != nullptr, "a proxy is no table");
    toml::node_view<const toml::node> proxy{p};
    fuzzCheck(readsAs(proxy["name"], m.id), "proxy name");
    fuzzCheck(readsAs(proxy["localIP"], m.target), "proxy localIP");
    fuzzCheck(readsAs<std::int64_t>(proxy["localPort"], m.local), "proxy localPort");
    fuzzCheck(readsAs<std::int64_t>(proxy["remotePort"], m.remote), "proxy remotePort");
    fuzzCheck(readsAs(proxy["metadatas"]["revision"], std::to_string(m.version)), "proxy revision");
  }
  // The loop cannot see surplus proxies: two enabled mappings against three proxies would pass it
  // and fail here.
  fuzzCheck(enabled == (proxies ? proxies->size() : 0), "a proxy without an enabled mapping");
  return 0;
}
