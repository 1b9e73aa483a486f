// The dashboard's status document: what GET /status serves, published by the agent's
// report loop through an atomic pointer and never changed after publication.
//
//   auto view = std::make_shared<const LocalView>(LocalView{std::string(kStateConnecting), "", "", 0});
//   std::string body = core::json::encode(*view);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/records.h"

namespace mossgate::client {

struct LocalView {
  std::string state;
  std::string host;
  std::string alias;
  std::uint64_t revision = 0;
  // Shared between consecutive views of one revision; only ever read once published.
  std::shared_ptr<const std::vector<core::View>> mappings =
      std::make_shared<const std::vector<core::View>>();
};

// The state texts the dashboard shows.
inline constexpr std::string_view kStateConnecting = "服务已启动 · 正在连接";
inline constexpr std::string_view kStateConnected = "已连接服务器";
inline constexpr std::string_view kStateReconnecting = "服务已启动 · 正在重连";
inline constexpr std::string_view kStateDisabled = "设备或账号已停用";
inline constexpr std::string_view kStateApplyFailed = "配置应用失败 · 正在重试";
inline constexpr std::string_view kStateAwaitingServer = "正在等待服务器状态";

}  // namespace mossgate::client

namespace mossgate::core::json {

template <>
struct Fields<client::LocalView> {
  static constexpr auto list = std::tuple{
      field("state", &client::LocalView::state),       field("host", &client::LocalView::host),
      field("alias", &client::LocalView::alias),       field("revision", &client::LocalView::revision),
      field("mappings", &client::LocalView::mappings),
  };
};

}  // namespace mossgate::core::json
