// The WinHTTP transport under Wine against the Linux-side mock server (reached as
// localhost, its CA in the prefix's ROOT store), through transport-probe.exe: what it
// sends, the 1 MiB cap, no redirects, the trust store, https only, and the proxy taken
// from HTTPS_PROXY/NO_PROXY alone, with loopback never proxied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/mock_server.h"
#include "fixtures/program_run.h"
#include "fixtures/recording_proxy.h"
#include "fixtures/wine.h"

namespace mossgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kCap = 1048576;

class WinHttpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = findWindowsBuild();
    if (!build.ok()) GTEST_SKIP() << build.error().message();
    build_ = *build;
    auto server = MockServer::start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(trustInWine(build_, server_->caFile()).ok());
  }

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_->port()) + path;
  }

  // Every proxy variable unset unless `env` sets it.
  std::string send(const std::vector<std::string>& args, EnvironmentChanges env = {}) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                             "all_proxy", "HTTP_PROXY", "http_proxy"}) {
      env.emplace(name, std::nullopt);
    }
    std::vector<std::string> all = {windowsPath(build_.probe), "send"};
    all.insert(all.end(), args.begin(), args.end());
    ProgramRun r = runProgram(kWine64, all, "", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  WindowsBuild build_;
  std::unique_ptr<MockServer> server_;
};

TEST_F(WinHttpTransport, SendsTheRequestAsGiven) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(201, R"({"a":1})"); });
  std::string out = send({"POST", url("/api/device/report?x=1"), R"({"revision":3})"});
  EXPECT_THAT(out, StartsWith("status 201\r\nbytes 7\r\ntruncated 0\r\nbody {\"a\":1}"));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/device/report?x=1");
  EXPECT_EQ(requests[0].body, R"({"revision":3})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(WinHttpTransport, ReadsAnswersThroughTheOneMebibyteLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
  };
  for (const Case& c : std::vector<Case>{{"exactly the limit", kCap, false},
                                         {"one byte over", kCap + 1, false},
                                         {"far over, chunked", 3 * kCap, true}}) {
    server_->enqueue("/big", MockResponse{.status = 200, .body = std::string(c.size, 'x'),
                                          .chunked = c.chunked});
    std::string out = send({"GET", url("/big")});
    EXPECT_THAT(out, HasSubstr("bytes " + std::to_string(std::min(c.size, kCap)) + "\r\n")) << c.name;
    EXPECT_THAT(out, HasSubstr(c.size > kCap ? "truncated 1" : "truncated 0")) << c.name;
  }
}

TEST_F(WinHttpTransport, DoesNotFollowRedirects) {
  server_->enqueue("/moved", MockResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  server_->enqueue("/elsewhere", MockResponse::json(200, "{}"));
  EXPECT_THAT(send({"GET", url("/moved")}), StartsWith("status 302\r\n"));
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(WinHttpTransport, RefusesPlainHttpAndServersTheTrustStoreDoesNotVouchFor) {
  auto stranger = MockServer::start();  // its own throwaway CA, never trusted
  ASSERT_TRUE(stranger.ok());
  std::string out = send({"GET", "https://localhost:" + std::to_string((*stranger)->port()) + "/x"});
  EXPECT_THAT(out, StartsWith("error: Get \"https://localhost:"));
  EXPECT_TRUE((*stranger)->requests().empty());

  out = send({"GET", "http://localhost:" + std::to_string(server_->port()) + "/x"});
  EXPECT_THAT(out, StartsWith("error: "));
  EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

TEST_F(WinHttpTransport, TakesTheProxyFromHttpsProxyAndNoProxyOnly) {
  server_->setHandler([](const RecordedRequest&) { return MockResponse::json(200, "{}"); });
  struct Case {
    const char* name;
    EnvironmentChanges env;  // "{proxy}" stands for the recording proxy's URL
    bool loopbackTarget;     // else a name that only the proxy could reach
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"loopback goes direct despite HTTPS_PROXY", {{"HTTPS_PROXY", "{proxy}"}}, true, false},
      {"ALL_PROXY is not ours to read", {{"ALL_PROXY", "{proxy}"}}, false, false},
      {"HTTP_PROXY is not ours to read", {{"HTTP_PROXY", "{proxy}"}}, false, false},
      {"HTTPS_PROXY carries other hosts", {{"HTTPS_PROXY", "{proxy}"}}, false, true},
      {"https_proxy carries other hosts", {{"https_proxy", "{proxy}"}}, false, true},
      {"NO_PROXY sends that host direct",
       {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", ".mossgate.test"}}, false, false},
  };
  std::string port = std::to_string(server_->port());
  for (const Case& c : cases) {
    auto proxy = RecordingProxy::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    EnvironmentChanges env = c.env;
    for (auto& [name, value] : env) {
      if (value == "{proxy}") value = (*proxy)->url();
    }
    std::string target = c.loopbackTarget ? url("/p") : "https://manage.mossgate.test:" + port + "/p";
    std::string out = send({"GET", target}, env);
    if (c.proxied) {
      EXPECT_THAT(out, StartsWith("error: ")) << c.name;
      EXPECT_EQ((*proxy)->requestLines(),
                std::vector<std::string>{"CONNECT manage.mossgate.test:" + port + " HTTP/1.1"})
          << c.name << "\n" << out;
    } else {
      EXPECT_EQ((*proxy)->connectionsAccepted(), 0u) << c.name << "\n" << out;
      if (c.loopbackTarget) {
        EXPECT_THAT(out, StartsWith("status 200")) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace mossgate::testing
