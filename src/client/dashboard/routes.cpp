#include "client/dashboard/routes.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/dashboard/asset_files.h"
#include "client/http/clean_path.h"
#include "client/http/json_response.h"
#include "client/dashboard/page_files.h"
#include "client/http/request_target.h"
#include "client/http/responses.h"
#include "client/dashboard/traffic_history.h"

namespace mossgate::client {

namespace {

struct Route {
  std::string path;
  Handler handler;
};

// The headers every answer past the host guard carries. A route's own Cache-Control
// (the assets' "no-cache") stands; everything else gets "no-store".
void addGuardHeaders(Response& res) {
  res.set("X-Content-Type-Options", kNoSniff);
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  if (res.find(http::field::cache_control) == res.end()) {
    res.set(http::field::cache_control, kNoStore);
  }
}

// HEAD gets GET's headers, Content-Length included, without the body.
void dropBody(Response& res) { res.body() = nullptr; }

// Makes text fit for HTML content and for a quoted attribute value: a&b becomes a&amp;b.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The location goes unescaped into the header but escaped into the note: /a?x=1&y=2 appears there
// as /a?x=1&amp;y=2.
Response redirect(const std::string& location) {
  std::string note = "<a href=\"" + escapeHTML(location) + "\">Moved Permanently</a>.\n";
  Response res = bytesResponse(http::status::moved_permanently, "text/html; charset=utf-8",
                               std::make_shared<const std::string>(std::move(note)));
  res.set(http::field::location, location);
  return res;
}

// Nothing here changes after construction and the methods are const, so requests share one Router
// without a lock of its own.
class Router {
 public:
  Router(std::string address, std::vector<Route> routes)
      : address_(std::move(address)), routes_(std::move(routes)) {}

  Reply handle(const Request& req) const {
    std::optional<RequestTarget> target = parseRequestTarget(req.target());
    // A target that cannot be parsed is still checked against the host, using an empty target. The
    // 400 for it comes later, from route, so a request with the wrong host gets 421 even when its
    // target is malformed too.
    std::string_view host = target ? requestHost(*target, req) : requestHost({}, req);
    // Returns before finish, which is why this answer lacks the common headers and keeps its body
    // even for HEAD.
    if (host != address_) return plainText(http::status::misdirected_request, kInvalidHostText);

    bool head = req.method() == http::verb::head;
    Reply reply = route(req, target, head);
    if (auto* res = std::get_if<Response>(&reply)) {
      finish(*res, head);
      return reply;
    }
    Pending& pending = std::get<Pending>(reply);
    // The response does not exist yet, so the original work is wrapped and finish runs on its
    // result. The wrapper captures the HEAD flag by value instead of the request, and so does not
    // rely on the request outliving this call.
    return Pending{[work = std::move(pending.work), head](const core::Context& ctx) {
      Response res = work(ctx);
      finish(res, head);
      return res;
    }};
  }

 private:
  static void finish(Response& res, bool head) {
    addGuardHeaders(res);
    if (head) dropBody(res);
  }

  Reply route(const Request& req, const std::optional<RequestTarget>& target, bool head) const {
    if (!target) return plainText(http::status::bad_request, kBadRequestText);
    if (!isCleanPath(target->rawPath)) {
      std::string clean = cleanPath(target->rawPath);
      // The clean path has no query, so it is put back here: a clean path of /status with the
      // query x=1 redirects to /status?x=1.
      if (!target->rawQuery.empty()) clean += "?" + target->rawQuery;
      return redirect(clean);
    }
    const Route* found = nullptr;
    // Paths must match exactly and the first match wins, so the order in which makeRoutes adds
    // routes decides both the search cost and which of two equal paths would answer.
    for (const Route& r : routes_) {
      if (r.path == target->path) {
        found = &r;
        break;
      }
    }
    if (!found) return plainText(http::status::not_found, kNotFoundText);
    // Checked after the lookup: POST to an unknown path gets 404, while POST to /status gets 405
    // with the Allow header.
    if (req.method() != http::verb::get && !head) {
      Response res = plainText(http::status::method_not_allowed, kMethodNotAllowedText);
      res.set(http::field::allow, kAllowedMethods);
      return res;
    }
    return found->handler(req);
  }

  std::string address_;
  std::vector<Route> routes_;
};

}  // namespace

core::Result<Handler> makeRoutes(std::string address, ViewSource view, ClientAPI api) {
  auto pages = loadPageFiles();
  if (!pages.ok()) return pages.error();
  auto assets = loadAssetFiles();
  if (!assets.ok()) return assets.error();

  std::vector<Route> routes;
  // /status first: it is asked for far more often than anything else.
  auto status = std::make_shared<const StatusHandler>(std::move(view));
  routes.push_back({"/status", [status](const Request&) -> Reply { return status->serve(); }});
  for (PageFile& page : *pages) {
    auto shared = std::make_shared<const PageFile>(std::move(page));
    routes.push_back(
        {shared->path(), [shared](const Request& req) -> Reply { return shared->serve(req); }});
  }
  routes.push_back({"/traffic-history",
                    [api = std::move(api), limit = InFlightLimit(kTrafficInFlight)](const Request& req) {
                      return trafficHistory(req, api, limit);
                    }});
  for (AssetFile& asset : *assets) {
    auto shared = std::make_shared<const AssetFile>(std::move(asset));
    routes.push_back({shared->path(), [shared](const Request&) -> Reply { return shared->serve(); }});
  }

  auto router = std::make_shared<const Router>(std::move(address), std::move(routes));
  return Handler([router](const Request& req) { return router->handle(req); });
}

}  // namespace mossgate::client
