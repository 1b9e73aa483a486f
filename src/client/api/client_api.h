// The management API client: one HTTPS request under "/api/device/" with the device's
// headers, a JSON body, a JSON answer read through the 1 MiB limit, and a fixed
// mapping of status codes to results.
//
//   ClientAPI api = newAPI(given<core::Credentials>(), given<Options>());
//   auto& ctx = given<Context>();
//   core::Result<Answered<core::Snapshot>> r = api.call<core::Snapshot>(ctx, "GET", "config?after=3");
//   if (isError(r.error(), errDisabled)) return r.error();   // 401 to a request with the device's id
//   if (r.ok() && r->status == 204) return {};              // no newer configuration
//   use(r->answer);                                          // after a 200
//
// Bodies are records or json::Object, passed by pointer; none when left out. Copies of
// a ClientAPI share one transport and may be used from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "client/options.h"
#include "core/context.h"
#include "core/json.h"
#include "core/records.h"
#include "core/result.h"
#include "platform/https_transport.h"

namespace mossgate::client {

// A 401 answer to a request that carried the device's identifier. Recognise it with
// core::isError, never by its text.
extern const core::Error errDisabled;

inline constexpr std::string_view kNeedsHTTPS = "management endpoint must use HTTPS";
inline constexpr std::string_view kUnexpectedStatus = "服务端响应异常，HTTP %d";
inline constexpr std::string_view kRequestFailed = "请求失败，HTTP %d";
inline constexpr std::string_view kAPIPrefix = "/api/device/";
inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(22);

// A 4xx answer: the server read the request and refused it (the server's error text is
// the message). A 404 is one as well. Recognise it with core::isError.
extern const core::Error errRefusedByServer;

// A 404 answer (the server's error text is the message). Recognise it with core::isError.
extern const core::Error errNotFound;

// A successful call: 200 with `answer` decoded from the body, or 204 with `answer` as
// default-constructed.
template <typename Answer>
struct Answered {
  long status = 0;
  Answer answer{};
};

// An answer whose content does not matter but which must be a JSON object (or null).
struct IgnoredAnswer {};

struct ClientAPI {
  std::string server;  // base URL without trailing "/"
  core::Credentials creds;
  std::shared_ptr<platform::HttpsTransport> http;
  std::string sshDelegation;  // "X-FRP-SSH-Delegation"; empty: header not sent

  // Fills *answer from a 200 answer's body; an empty function means no answer record.
  using AnswerReader = std::function<core::Status(std::string_view body)>;

  // `Answer` is the record (or json::Object) a 200 answer's body holds; `body` points to
  // the record sent, or is nullptr for none.
  template <typename Answer, typename Body = std::nullptr_t>
  core::Result<Answered<Answer>> call(const core::Context& ctx, std::string_view method,
                                      std::string_view path, Body body = nullptr) const {
    static_assert(std::is_null_pointer_v<Body> || std::is_pointer_v<Body>,
                  "pass the body by pointer, or nullptr");
    std::optional<std::string> encoded;
    if constexpr (!std::is_null_pointer_v<Body>) {
      if (body) encoded = core::json::encode(*body);
    }
    Answered<Answer> answered;
    auto status = callJSON(ctx, method, path, std::move(encoded), [&answered](std::string_view text) {
      return core::json::decode(text, answered.answer);
    });
    if (!status.ok()) return status.error();
    answered.status = *status;
    return answered;
  }

  // The same with the body already encoded; the answer's status (200 or 204) when it
  // succeeded. An empty `answer` function takes a 200 for an unexpected status.
  core::Result<long> callJSON(const core::Context& ctx, std::string_view method, std::string_view path,
                              std::optional<std::string> body, const AnswerReader& answer) const;
};

// A client for the -server endpoint with the 22-second limit per request.
ClientAPI newAPI(const core::Credentials& creds, const Options& options);
// The same with another limit per request (the SSH services use 5 seconds).
ClientAPI newAPI(const core::Credentials& creds, const Options& options,
                 std::chrono::milliseconds limit);

// The -server value with every trailing "/" removed.
std::string trimServer(std::string_view server);

}  // namespace mossgate::client

namespace mossgate::core::json {
template <>
struct Fields<client::IgnoredAnswer> {
  static constexpr auto list = std::tuple<>{};
};
}  // namespace mossgate::core::json
