// The machine's WinHTTP proxy, stored here through WinHTTP's own setter (the setting
// `netsh winhttp set proxy` writes), read back by the agent and used when no proxy
// variable is set. The former setting is put back.
#include "platform/machine_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <string>

#include "fixtures/scoped_env.h"
#include "platform/proxy_rules.h"

namespace mossgate::platform {
namespace {

// Holds the machine's default proxy configuration and restores it when it goes.
class SavedDefaultProxy {
 public:
  SavedDefaultProxy() { saved_ = WinHttpGetDefaultProxyConfiguration(&info_) != FALSE; }
  ~SavedDefaultProxy() {
    if (saved_) WinHttpSetDefaultProxyConfiguration(&info_);
    if (info_.lpszProxy) GlobalFree(info_.lpszProxy);
    if (info_.lpszProxyBypass) GlobalFree(info_.lpszProxyBypass);
  }
  bool saved() const { return saved_; }

 private:
  WINHTTP_PROXY_INFO info_{};
  bool saved_ = false;
};

bool setDefaultProxy(const wchar_t* proxy, const wchar_t* bypass) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  info.lpszProxy = const_cast<wchar_t*>(proxy);
  info.lpszProxyBypass = const_cast<wchar_t*>(bypass);
  return WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
}

TEST(MachineProxy, WinHttpDefaultIsReadAndUsedWithoutVariables) {
  SavedDefaultProxy saved;
  ASSERT_TRUE(saved.saved()) << GetLastError();
  testing::ScopedEnv httpsProxy("HTTPS_PROXY", std::nullopt), noProxy("NO_PROXY", std::nullopt);

  ASSERT_TRUE(setDefaultProxy(L"http=plain.corp:80;https=secure.corp:3129", L"<local>;*.corp"))
      << GetLastError();
  std::optional<MachineProxy> machine = machineProxy();
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->proxy, "http=plain.corp:80;https=secure.corp:3129");
  EXPECT_EQ(machine->bypass, "<local>;*.corp");

  ProxySettings settings = currentProxySettings();
  EXPECT_EQ(proxyFor(settings, "frp.example.com", 7000), "http://secure.corp:3129");
  EXPECT_EQ(proxyFor(settings, "frp.corp", 7000), "");
  EXPECT_EQ(proxyFor(settings, "frp", 7000), "");
  {
    // A variable, where set, decides alone.
    testing::ScopedEnv variable("HTTPS_PROXY", "http://variable.example:8080");
    EXPECT_EQ(proxyFor(currentProxySettings(), "frp.corp", 7000), "http://variable.example:8080");
  }

  // A direct machine: an http_proxy variable is still no machine proxy.
  testing::ScopedEnv httpProxy("http_proxy", "http://variable.example:8080");
  ASSERT_TRUE(setDefaultProxy(nullptr, nullptr)) << GetLastError();
  EXPECT_FALSE(machineProxy());
  EXPECT_EQ(proxyFor(currentProxySettings(), "frp.example.com", 7000), "");
}

}  // namespace
}  // namespace mossgate::platform
