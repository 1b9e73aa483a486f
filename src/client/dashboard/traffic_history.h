// GET /traffic-history: the device's traffic history, fetched from the management
// server with the device's credentials for each request, checked, and re-encoded for
// the page; failures become one of four short error documents.
//
//   auto& api = given<ClientAPI>();
//   InFlightLimit limit(kTrafficInFlight);           // one per server, shared by its requests
//   Reply reply = trafficHistory(given<Request>(), api, limit);   // 403, 400 or 503 at once,
//                                                                 // or Pending work
//   Response res = fetchTrafficHistory(given<Context>(), api, *selectTrafficRange("range=7d"));
//
// The page sees only this module's texts, never the server's own error text. Each call
// costs an authenticated request to the server, so only the page's own requests are
// forwarded, a few at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/client_api.h"
#include "client/http/http_types.h"
#include "client/http/in_flight_limit.h"
#include "core/context.h"

namespace mossgate::client {

inline constexpr std::string_view kTrafficBadRange = "请选择 24 小时、7 天或 30 天";
inline constexpr std::string_view kTrafficDisabled = "设备或账号已停用，暂时无法查看流量。";
inline constexpr std::string_view kTrafficUnsupported = "当前服务器尚未提供设备流量历史。";
inline constexpr std::string_view kTrafficUnavailable = "暂时无法读取服务器流量记录，稍后会自动重试。";
// Beyond the in-flight limit (503) and for a request from another site (403).
inline constexpr std::string_view kTrafficBusy = "查看流量的请求过多，请稍后再试。";
inline constexpr std::string_view kTrafficCrossSite = "只能在本机的客户端界面中查看流量。";

// At most this many server calls of this endpoint are in flight at once; one more is
// answered 503 at once. One open page makes one call every 15 s.
inline constexpr std::size_t kTrafficInFlight = 4;

// The whole server call, connection to decoded answer, must fit in this.
inline constexpr std::chrono::seconds kTrafficLimit{8};

struct TrafficRange {
  std::string forwarded;  // the value sent on: "", "24h", "7d" or "30d"
  std::size_t buckets = 0;
};

// The range named by the first `range` value of a raw query ("" or absent: the last
// 24 hours); nothing for any other value.
std::optional<TrafficRange> selectTrafficRange(std::string_view rawQuery);

// Asks the server for the range's history under an 8-second limit derived from `ctx`
// (which ends when the browser goes away) and answers 200, 401, 502 or 503.
Response fetchTrafficHistory(const core::Context& ctx, const ClientAPI& api, const TrafficRange& range);

// The handler. Without contacting the server: 403 for a request that a browser marks as
// coming from another site (Sec-Fetch-Site other than same-origin or none), 400 for an
// unknown range, 503 while `limit` is taken up. Else the fetch as Pending work (it
// blocks for up to 8 seconds) holding a slot of `limit`.
Reply trafficHistory(const Request& req, const ClientAPI& api, const InFlightLimit& limit);

}  // namespace mossgate::client
