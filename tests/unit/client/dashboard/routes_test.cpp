#include "client/dashboard/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/dashboard/embedded_files.h"
#include "client/dashboard/page_files.h"
#include "client/local_view.h"
#include "platform/https_transport.h"

namespace mossgate::client {
namespace {

constexpr std::string_view kAddress = "127.0.0.1:17789";
constexpr std::string_view kFirstStatus =
    "{\"state\":\"服务已启动 · 正在连接\",\"host\":\"\",\"alias\":\"\",\"revision\":0,"
    "\"mappings\":[]}\n";

// Answers every call with one canned response and remembers the URLs asked for.
class CannedTransport final : public platform::HttpsTransport {
 public:
  CannedTransport(long status, std::string body) : status_(status), body_(std::move(body)) {}
  core::Result<platform::HttpResponse> send(const core::Context&,
                                            const platform::HttpRequest& request) override {
    urls.push_back(request.url);
    return platform::HttpResponse{status_, body_, false};
  }
  std::vector<std::string> urls;

 private:
  long status_;
  std::string body_;
};

std::string bucketsJSON(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i > 0) list += ",";
    list += R"({"at":"2026-03-01T00:00:00Z","observed":true,"upload":1,"download":2})";
  }
  return R"({"today":{"upload":5,"download":6},"buckets":[)" + list + "]}";
}

Request makeRequest(http::verb method, std::string_view target,
                    std::optional<std::string_view> host = kAddress,
                    const std::map<std::string, std::string>& headers = {}) {
  Request req{method, target, 11};
  if (host) req.set(http::field::host, *host);
  for (const auto& [name, value] : headers) req.set(name, value);
  return req;
}

std::string bodyOf(const Response& res) { return res.body() ? *res.body() : ""; }

std::shared_ptr<const LocalView> viewWith(std::string_view state) {
  LocalView view;
  view.state = std::string(state);
  return std::make_shared<const LocalView>(std::move(view));
}

std::optional<std::string> header(const Response& res, std::string_view name) {
  auto it = res.find(name);
  if (it == res.end()) return std::nullopt;
  return std::string(it->value());
}

class DashboardRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view_.store(viewWith(kStateConnecting));
    transport_ = std::make_shared<CannedTransport>(200, bucketsJSON(24));
    ClientAPI api;
    api.server = "https://manage.test";
    api.creds = {"0123456789abcdef01234567", std::string(64, 't')};
    api.http = transport_;
    auto handler = makeRoutes(
        std::string(kAddress), [this] { return view_.load(); }, api);
    ASSERT_TRUE(handler.ok()) << handler.error().message();
    handler_ = *handler;
  }

  // The response, running deferred work at once as the server would on a worker.
  Response serve(const Request& req) {
    Reply reply = handler_(req);
    if (auto* pending = std::get_if<Pending>(&reply)) return pending->work(core::Context::background());
    return std::get<Response>(std::move(reply));
  }

  std::atomic<std::shared_ptr<const LocalView>> view_;
  std::shared_ptr<CannedTransport> transport_;
  Handler handler_;
};

using Headers = std::map<std::string, std::optional<std::string>>;  // nullopt: must be absent

const std::string kPolicy(kContentSecurityPolicy);
const Headers kGuarded = {{"X-Content-Type-Options", "nosniff"},
                          {"Content-Security-Policy", kPolicy},
                          {"Cache-Control", "no-store"}};

Headers guardedWith(Headers extra) {
  Headers all = kGuarded;
  for (auto& [name, value] : extra) all[name] = value;
  return all;
}

struct RouteCase {
  const char* name;
  Request request;
  unsigned wantStatus;
  std::optional<std::string> wantBody;  // nullopt: not checked
  Headers wantHeaders;
};

TEST_F(DashboardRoutesTest, AnswersEachRouteAndRefusal) {
  const Headers kMisdirected = {{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Content-Security-Policy", std::nullopt},
                                {"Cache-Control", std::nullopt}};
  const std::string kInvalidHost = "invalid host\n";
  const std::string kNotFound = "404 page not found\n";
  const std::string kJS = "application/javascript; charset=utf-8";
  const Headers kPlain = guardedWith({{"Content-Type", "text/plain; charset=utf-8"}});
  const Headers kAsset = guardedWith({{"Cache-Control", "no-cache"}});
  using V = http::verb;

  const std::vector<RouteCase> cases = {
      // The host guard: exactly the listener's address, nothing else.
      {"own address", makeRequest(V::get, "/status"), 200, std::string(kFirstStatus),
       guardedWith({{"Content-Type", "application/json; charset=utf-8"}})},
      {"localhost", makeRequest(V::get, "/status", "localhost:17789"), 421, kInvalidHost, kMisdirected},
      {"no port", makeRequest(V::get, "/status", "127.0.0.1"), 421, kInvalidHost, kMisdirected},
      {"trailing dot", makeRequest(V::get, "/status", "127.0.0.1:17789."), 421, kInvalidHost,
       kMisdirected},
      {"IPv6 loopback", makeRequest(V::get, "/status", "[::1]:17789"), 421, kInvalidHost, kMisdirected},
      {"empty host", makeRequest(V::get, "/", ""), 421, kInvalidHost, kMisdirected},
      {"no Host header", makeRequest(V::get, "/", std::nullopt), 421, kInvalidHost, kMisdirected},
      {"another host on an unknown path", makeRequest(V::get, "/nothing", "evil.test"), 421,
       kInvalidHost, kMisdirected},
      {"absolute target names the host",
       makeRequest(V::get, "http://127.0.0.1:17789/status", "evil.test:17789"), 200,
       std::string(kFirstStatus), kGuarded},
      {"absolute target with another host",
       makeRequest(V::get, "http://localhost:17789/status", kAddress), 421, kInvalidHost, kMisdirected},
      // Paths that are not canonical are redirected, keeping the query.
      {"double slash", makeRequest(V::get, "//status"), 301, std::nullopt,
       guardedWith({{"Location", "/status"}})},
      {"dot segments with a query", makeRequest(V::get, "/a/../status?x=1&y"), 301, std::nullopt,
       guardedWith({{"Location", "/status?x=1&y"}})},
      {"trailing slash kept", makeRequest(V::get, "/status//"), 301, std::nullopt,
       guardedWith({{"Location", "/status/"}})},
      {"dot before a file", makeRequest(V::post, "/./status.js"), 301, std::nullopt,
       guardedWith({{"Location", "/status.js"}})},
      {"empty path of an absolute target", makeRequest(V::get, "http://127.0.0.1:17789"), 301,
       std::nullopt, guardedWith({{"Location", "/"}})},
      // Unknown paths and methods.
      {"index.html is not a route", makeRequest(V::get, "/index.html"), 404, kNotFound, kPlain},
      {"status with a slash", makeRequest(V::get, "/status/"), 404, kNotFound, kPlain},
      {"POST of a known path", makeRequest(V::post, "/status"), 405, "Method Not Allowed\n",
       guardedWith({{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}})},
      {"DELETE of the root", makeRequest(V::delete_, "/"), 405, "Method Not Allowed\n",
       guardedWith({{"Allow", "GET, HEAD"}})},
      {"POST of an unknown path", makeRequest(V::post, "/nothing"), 404, kNotFound, kPlain},
      {"escaped path matches its decoded form", makeRequest(V::get, "/sta%74us"), 200,
       std::string(kFirstStatus), kGuarded},
      {"broken escape", makeRequest(V::get, "/%zz"), 400, std::nullopt, kPlain},
      // Content types and caching of the page files and assets.
      {"root page", makeRequest(V::get, "/"), 200, std::nullopt,
       guardedWith({{"Content-Type", "text/html; charset=utf-8"}})},
      {"page script", makeRequest(V::get, "/status.js"), 200, std::nullopt,
       guardedWith({{"Content-Type", kJS}})},
      {"page style", makeRequest(V::get, "/style.css"), 200, std::nullopt,
       guardedWith({{"Content-Type", "text/css; charset=utf-8"}})},
      {"icon", makeRequest(V::get, "/icon.svg"), 200, std::nullopt,
       guardedWith({{"Content-Type", "image/svg+xml; charset=utf-8"}, {"Cache-Control", "no-cache"}})},
      {"chart script", makeRequest(V::get, "/traffic.js"), 200, std::nullopt,
       guardedWith({{"Content-Type", kJS}, {"Cache-Control", "no-cache"}})},
      {"chart style", makeRequest(V::get, "/traffic.css"), 200, std::nullopt,
       guardedWith({{"Content-Type", "text/css; charset=utf-8"}, {"Cache-Control", "no-cache"}})},
      {"certificate script", makeRequest(V::get, "/certificate.js"), 200, std::nullopt,
       guardedWith({{"Content-Type", kJS}, {"Cache-Control", "no-cache"}})},
      {"HEAD of an asset", makeRequest(V::head, "/icon.svg"), 200, "", kAsset},
      // The traffic endpoint behind the same guard, answered at once or after the call.
      {"unknown traffic range", makeRequest(V::get, "/traffic-history?range=24H"), 400,
       "{\"error\":\"请选择 24 小时、7 天或 30 天\"}\n",
       guardedWith({{"Content-Type", "application/json; charset=utf-8"}})},
      {"traffic from the server", makeRequest(V::get, "/traffic-history?range=24h"), 200, std::nullopt,
       guardedWith({{"Content-Type", "application/json; charset=utf-8"}})},
      {"HEAD of traffic", makeRequest(V::head, "/traffic-history"), 200, "", kGuarded},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = serve(c.request);
    EXPECT_EQ(res.result_int(), c.wantStatus);
    if (c.wantBody) {
      EXPECT_EQ(bodyOf(res), *c.wantBody);
    }
    for (const auto& [name, value] : c.wantHeaders) EXPECT_EQ(header(res, name), value) << name;
    // Whatever the body, Content-Length is that of the GET answer.
    if (c.request.method() != http::verb::head) {
      EXPECT_EQ(header(res, "Content-Length"), std::to_string(bodyOf(res).size()));
    }
  }
}

TEST_F(DashboardRoutesTest, HeadCarriesTheLengthOfTheGetBody) {
  // The canned 24 buckets do not fit "7d": a 502 document, whose length counts as well.
  for (std::string_view target : {"/", "/status", "/style.css", "/traffic-history?range=7d"}) {
    SCOPED_TRACE(target);
    Response get = serve(makeRequest(http::verb::get, target));
    Response head = serve(makeRequest(http::verb::head, target));
    EXPECT_EQ(head.result(), get.result());
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_EQ(header(head, "Content-Length"), std::to_string(bodyOf(get).size()));
    EXPECT_EQ(header(head, "Content-Type"), header(get, "Content-Type"));
    EXPECT_EQ(header(head, "Cache-Control"), header(get, "Cache-Control"));
  }
}

struct LaunchCase {
  const char* name;
  std::optional<std::string> fetchSite;
  bool wantLocalLaunch;
};

TEST_F(DashboardRoutesTest, OnlyANavigationFromOutsideAnyPageGetsTheLocalLaunchPage) {
  const std::vector<LaunchCase> cases = {
      {"typed or handed over", "none", true}, {"no header", std::nullopt, false},
      {"another site", "cross-site", false},  {"same origin", "same-origin", false},
      {"capital N", "None", false},           {"same site", "same-site", false},
  };
  const std::string on(kLocalLaunchOn);
  const std::string off(kLocalLaunchOff);
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (c.fetchSite) headers["Sec-Fetch-Site"] = *c.fetchSite;
    Response res = serve(makeRequest(http::verb::get, "/", kAddress, headers));
    ASSERT_EQ(res.result_int(), 200u);
    std::string page = bodyOf(res);
    std::size_t root = page.find("<html");
    std::size_t at = page.find(c.wantLocalLaunch ? on : off);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, root);
    EXPECT_LT(at, page.find('>', root)) << "the attribute sits on the root element";
    EXPECT_EQ(page.find(c.wantLocalLaunch ? off : on), std::string::npos);
  }
}

TEST_F(DashboardRoutesTest, FetchSiteIsMatchedByNameInAnyCaseAndItsFirstValue) {
  Response res = serve(makeRequest(http::verb::get, "/", kAddress, {{"sec-fetch-site", "none"}}));
  EXPECT_NE(bodyOf(res).find(kLocalLaunchOn), std::string::npos);

  for (bool noneFirst : {true, false}) {
    SCOPED_TRACE(noneFirst ? "none first" : "cross-site first");
    Request req = makeRequest(http::verb::get, "/");
    req.insert("Sec-Fetch-Site", noneFirst ? "none" : "cross-site");
    req.insert("Sec-Fetch-Site", noneFirst ? "cross-site" : "none");
    std::string page = bodyOf(serve(req));
    EXPECT_EQ(page.find(kLocalLaunchOn) != std::string::npos, noneFirst);
  }
}

TEST_F(DashboardRoutesTest, PageScriptIsTheSameForALocalLaunch) {
  Response plain = serve(makeRequest(http::verb::get, "/status.js"));
  Response local =
      serve(makeRequest(http::verb::get, "/status.js", kAddress, {{"Sec-Fetch-Site", "none"}}));
  EXPECT_EQ(bodyOf(plain), std::string(*embeddedFile("web/status.js")));
  EXPECT_EQ(bodyOf(local), bodyOf(plain));
}

TEST(DashboardPageTest, BuiltPageCarriesTheLaunchAttributeOnceOnItsRoot) {
  std::string page(*embeddedFile("web/index.html"));
  std::size_t at = page.find(kLocalLaunchOff);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.find(kLocalLaunchOff, at + 1), std::string::npos);
  std::size_t root = page.find("<html");
  EXPECT_GT(at, root);
  EXPECT_GT(page.find('>', root), at) << "inside the html start tag";

  std::string local = localLaunchCopy(page);
  EXPECT_EQ(local.size(), page.size() - 1);
  EXPECT_EQ(
      local.substr(0, at) + std::string(kLocalLaunchOff) + local.substr(at + kLocalLaunchOn.size()),
      page);
}

TEST_F(DashboardRoutesTest, StatusFollowsEachPublishedView) {
  EXPECT_EQ(bodyOf(serve(makeRequest(http::verb::get, "/status"))), kFirstStatus);

  core::View row;
  row.mapping.id = "m1";
  row.mapping.name = "web <1>";
  row.status = "ready";
  LocalView next;
  next.state = std::string(kStateConnected);
  next.host = "frp.test";
  next.alias = "A&B";
  next.revision = 7;
  next.mappings = std::make_shared<const std::vector<core::View>>(std::vector<core::View>{row});
  view_.store(std::make_shared<const LocalView>(std::move(next)));
  std::string second = bodyOf(serve(makeRequest(http::verb::get, "/status")));
  EXPECT_EQ(second, core::json::encode(*view_.load()) + "\n");
  EXPECT_NE(second.find(R"("alias":"A\u0026B")"), std::string::npos);
  EXPECT_NE(second.find(R"("revision":7)"), std::string::npos);

  view_.store(viewWith(kStateDisabled));
  std::string third = bodyOf(serve(makeRequest(http::verb::get, "/status")));
  EXPECT_EQ(third, core::json::encode(*view_.load()) + "\n");
  EXPECT_NE(third, second);
}

}  // namespace
}  // namespace mossgate::client
