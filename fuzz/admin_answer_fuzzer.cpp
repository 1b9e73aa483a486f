// frpc's admin answer (GET /api/status) as any bytes: the decoder never fails, and
// every proxy it keeps is filed under the key its name gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/tunnel/admin_status_query.h"
#include "client/tunnel/mapping_status.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mossgate;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  client::AdminAnswer answer = client::decodeAdminAnswer(body);
  for (const auto& [key, proxy] : answer.proxies) {
    fuzz::fuzzCheck(!answer.notLoggedIn || proxy.status == client::kProxyWaitingForServer,
                    "a proxy frpc reports as started, yet frpc counted as not logged in");
    std::string_view name = proxy.name;
    auto dot = name.find('.');
    std::string_view expected = dot == std::string_view::npos ? name : name.substr(dot + 1);
    fuzz::fuzzCheck(key == expected, "a proxy is filed under a key its name does not give");
  }
  return 0;
}
