#include "client/dashboard/traffic_history.h"

#include "client/http/json_response.h"
#include "client/http/request_target.h"
#include "client/http/url_text.h"
#include "core/json.h"
#include "core/records.h"

namespace mossgate::client {

namespace {

struct RangeEntry {
  std::string_view value;
  std::size_t buckets;
};

// An absent or empty `range` means the last 24 hours and is forwarded empty.
constexpr RangeEntry kRanges[] = {{"", 24}, {"24h", 24}, {"7d", 7}, {"30d", 30}};

Response errorDocument(http::status status, std::string_view text) {
  return jsonResponse(status, core::json::Object{{"error", std::string(text)}});
}

// Browsers mark the page's own fetch "same-origin" and an address typed or opened from
// another program "none"; another site's page (or another local server's, "same-site")
// would spend the device's credentials on a call it cannot even read.
bool fromAnotherSite(const Request& req) {
  auto site = req.find("Sec-Fetch-Site");
  return site != req.end() && site->value() != "same-origin" && site->value() != "none";
}

}  // namespace

std::optional<TrafficRange> selectTrafficRange(std::string_view rawQuery) {
  std::string value = firstQueryValue(rawQuery, "range").value_or("");
  for (const RangeEntry& entry : kRanges) {
    // The match is exact and case-sensitive: "7d" gives 7 buckets, while "7D" or "14d" falls
    // through to nullopt.
    if (value == entry.value) return TrafficRange{std::string(entry.value), entry.buckets};
  }
  return std::nullopt;
}

Response fetchTrafficHistory(const core::Context& ctx, const ClientAPI& api, const TrafficRange& range) {
  core::Context limited = ctx.withTimeout(kTrafficLimit);
  auto result =
      api.call<core::TrafficSummary>(limited, "GET", "traffic-history?range=" + range.forwarded);

  if (core::isError(result.error(), errDisabled)) {
    return errorDocument(http::status::unauthorized, kTrafficDisabled);
  }
  if (core::isError(result.error(), errNotFound)) {
    return errorDocument(http::status::service_unavailable, kTrafficUnsupported);
  }
  // A 204 leaves the summary empty: zero buckets, which no range expects.
  if (!result.ok() || result->answer.buckets.size() != range.buckets) {
    return errorDocument(http::status::bad_gateway, kTrafficUnavailable);
  }
  return jsonResponse(http::status::ok, result->answer);
}

Reply trafficHistory(const Request& req, const ClientAPI& api, const InFlightLimit& limit) {
  if (fromAnotherSite(req)) return errorDocument(http::status::forbidden, kTrafficCrossSite);
  std::optional<RequestTarget> target = parseRequestTarget(req.target());
  std::optional<TrafficRange> range = target ? selectTrafficRange(target->rawQuery) : std::nullopt;
  if (!range) return errorDocument(http::status::bad_request, kTrafficBadRange);
  auto slot = limit.tryTake();
  if (!slot) return errorDocument(http::status::service_unavailable, kTrafficBusy);
  return Pending{[api, range = *range, slot](const core::Context& ctx) {
    return fetchTrafficHistory(ctx, api, range);
  }};
}

}  // namespace mossgate::client
