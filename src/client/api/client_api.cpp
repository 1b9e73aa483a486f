#include "client/api/client_api.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/local_view.h"

namespace mossgate::client {

const core::Error errDisabled{std::string(kStateDisabled)};
const core::Error errRefusedByServer{"the server refused the request"};
const core::Error errNotFound{"404 Not Found", errRefusedByServer};

namespace {

std::string withStatus(std::string_view format, long status) {
  std::string text(format);
  text.replace(text.find("%d"), 2, std::to_string(status));
  return text;
}

// The full address of `path`, checked to be https and with its scheme in lower case.
core::Result<std::string> requestURL(const std::string& server, std::string_view path) {
  std::string text = server;
  text += kAPIPrefix;
  text += path;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return core::Error("parse \"" + text + "\": " + parsed.error().message());
  // The scheme is compared without regard to case, so "HTTPS" passes too.
  if (parsed->scheme_id() != boost::urls::scheme::https) return core::Error(std::string(kNeedsHTTPS));
  boost::urls::url url(*parsed);
  url.set_scheme_id(boost::urls::scheme::https);
  return std::string(url.buffer());
}

// The server's "error" text of a failed answer, or the generic text for its status; a
// 404 stays recognisable as errNotFound.
core::Error failureFrom(const platform::HttpResponse& response) {
  core::ErrorBody body;
  // A body that does not decode is no reason to lose the status: ignore the failure.
  (void)core::json::decode(response.body, body);
  std::string text = body.error.empty() ? withStatus(kRequestFailed, response.status) : body.error;
  if (response.status == 404) return core::Error(std::move(text), errNotFound);
  if (response.status < 500) return core::Error(std::move(text), errRefusedByServer);
  return core::Error(std::move(text));
}

}  // namespace

core::Result<long> ClientAPI::callJSON(const core::Context& ctx, std::string_view method,
                                       std::string_view path, std::optional<std::string> body,
                                       const AnswerReader& answer) const {
  auto url = requestURL(server, path);
  if (!url.ok()) return url.error();

  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = *url;
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (!creds.id.empty()) {
    request.headers.emplace_back("X-Device-ID", creds.id);
    request.headers.emplace_back("Authorization", "Bearer " + creds.token);
  }
  if (!sshDelegation.empty()) request.headers.emplace_back("X-FRP-SSH-Delegation", sshDelegation);
  request.body = std::move(body);

  auto sent = http->send(ctx, request);
  if (!sent.ok()) return sent.error();
  const platform::HttpResponse& response = *sent;
  long status = response.status;

  if (status == 401 && !creds.id.empty()) return errDisabled;
  if (status >= 400) return failureFrom(response);
  if (status == 204) return status;
  if (status == 200 && answer) {
    // A value cut by the 1 MiB limit is incomplete JSON and fails to decode here.
    if (core::Status decoded = answer(response.body); !decoded.ok()) return decoded.error();
    return status;
  }
  return core::Error(withStatus(kUnexpectedStatus, status));
}

std::string trimServer(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

ClientAPI newAPI(const core::Credentials& creds, const Options& options) {
  return newAPI(creds, options, kCallLimit);
}

ClientAPI newAPI(const core::Credentials& creds, const Options& options,
                 std::chrono::milliseconds limit) {
  ClientAPI api;
  api.server = trimServer(options.server);
  api.creds = creds;
  api.http = platform::makeHttpsTransport(limit);
  return api;
}

}  // namespace mossgate::client
