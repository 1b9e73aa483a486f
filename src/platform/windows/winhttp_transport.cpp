// The HTTPS transport on Windows: WinHTTP in asynchronous mode, so that closing the
// request handle abandons a request at any stage, at once. One session for the whole
// process keeps the pool of idle connections; each request has its own handles.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/https_transport.h"
#include "platform/proxy_address.h"
#include "platform/proxy_rules.h"
#include "platform/request_start.h"
#include "platform/system_info.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::narrow;
using windows::ScopedInternetHandle;
using windows::widen;

constexpr DWORD kReadChunk = 16 * 1024;

// One session per way out: direct, or through one proxy. A session keeps the pool of idle
// connections, and the proxy belongs to it (a proxy set on a request handle is not
// honoured everywhere). The proxy rules decide per request which session carries it.
HINTERNET sessionFor(const std::wstring& proxy) {
  static std::mutex mu;
  static auto* sessions = new std::map<std::wstring, HINTERNET>();  // live until exit
  std::lock_guard lock(mu);
  if (auto found = sessions->find(proxy); found != sessions->end()) return found->second;
  HINTERNET h = proxy.empty()
                    ? WinHttpOpen(L"mossgate-client", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                    : WinHttpOpen(L"mossgate-client", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (h == nullptr) return nullptr;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  // Older systems refuse the TLS 1.3 flag; they keep their own defaults then.
  if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  sessions->emplace(proxy, h);
  return h;
}

// The common failures in words, for a winhttp.dll without its message table.
std::string fallbackText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was not accepted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "no secure connection: the TLS handshake failed or the server's certificate was not "
             "accepted";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    default: return "WinHTTP error " + std::to_string(code);
  }
}

// WinHTTP's own texts live in winhttp.dll, not in the system's message table. Its texts
// for a failed TLS connection do not say that the certificate may be the cause: ours do.
std::string winhttpText(DWORD code) {
  if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
    return fallbackText(code);
  }
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text),
                           0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) message = narrow(std::wstring_view(text, n));
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = fallbackText(code);
  return message;
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring pathAndQuery;
};

core::Result<Target> crack(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return core::Error(winhttpText(GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return core::Error("only https is allowed");
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.pathAndQuery.empty()) target.pathAndQuery = L"/";
  return target;
}

// The proxy for this host from HTTPS_PROXY/NO_PROXY, or the machine's (proxy_rules.h), as WinHTTP takes it: "host:port"
// (WinHTTP speaks plain HTTP to it, CONNECT for https targets) and the decoded
// credentials apart. Empty address: go direct.
struct ProxyChoice {
  std::wstring address;
  std::string hostPort;  // for errors: the address may hold credentials, this never does
  std::optional<std::wstring> user;
  std::wstring password;
};

core::Result<ProxyChoice> chooseProxy(const Target& target) {
  ProxySettings settings = currentProxySettings();
  std::string proxy = proxyFor(settings, narrow(target.host), target.port);
  ProxyChoice choice;
  if (proxy.empty()) return choice;
  auto parsed = parseProxyAddress(proxy);
  if (!parsed.ok()) return parsed.error();
  choice.hostPort = parsed->hostPort();
  choice.address = widen(choice.hostPort);
  if (parsed->user) choice.user = widen(*parsed->user);
  choice.password = widen(parsed->password);
  return choice;
}

// The caller's fields, checked beforehand (header_fields.h), one per line.
std::wstring headerBlock(const HttpRequest& request) {
  std::string block;
  for (const auto& [name, value] : request.headers) block += name + ": " + value + "\r\n";
  return widen(block);
}

// One request in flight. WinHTTP calls `onStatus` on its own threads (or on the caller's,
// inside a call that completed at once); the caller waits on `changed`. The record owns
// both handles and keeps itself alive until WinHTTP announces the request handle's
// closing, after which no callback comes: a caller that gives up early (cancelled, or
// out of time) closes the request and returns at once, even where the system finishes
// the abandoned exchange only later.
class Exchange {
 public:
  static std::shared_ptr<Exchange> make(ScopedInternetHandle connection, HINTERNET request,
                                        std::string body) {
    auto exchange =
        std::shared_ptr<Exchange>(new Exchange(std::move(connection), request, std::move(body)));
    exchange->self_ = exchange;
    return exchange;
  }

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context != 0) reinterpret_cast<Exchange*>(context)->advance(status, info, length);
  }

  HINTERNET request() const { return request_; }
  const std::string& body() const { return body_; }

  // Waits for the answer, a failure or the end of `ctx`; true once the request is over.
  bool waitUntilOver(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return over_ || ctx.done(); });
    return over_;
  }

  void wake() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }

  // Ends the request, whatever stage it is at; the record goes once WinHTTP is done with it.
  void close() {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = !closing_;
      closing_ = true;
    }
    if (first) WinHttpCloseHandle(request_);
  }

  DWORD error() const { return error_; }
  DWORD status() const { return status_; }
  std::string takeAnswer() { return std::move(answer_); }
  bool truncated() const { return truncated_; }

 private:
  Exchange(ScopedInternetHandle connection, HINTERNET request, std::string body)
      : connection_(std::move(connection)), request_(request), body_(std::move(body)) {}

  void advance(DWORD status, LPVOID info, DWORD length) {
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!WinHttpReceiveResponse(request_, nullptr)) finish(GetLastError());
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD code = 0, size = sizeof code;
        if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
          finish(GetLastError());
          break;
        }
        status_ = code;
        askForData();
        break;
      }
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
        DWORD available = *static_cast<DWORD*>(info);
        if (available == 0) {
          finish(0);
          break;
        }
        // One byte past the cap is enough to know that the answer is too long.
        std::size_t room = kMaxAnswerBytes + 1 - answer_.size();
        DWORD want = static_cast<DWORD>(std::min<std::size_t>({available, kReadChunk, room}));
        if (!WinHttpReadData(request_, chunk_.data(), want, nullptr)) finish(GetLastError());
        break;
      }
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (length == 0) {
          finish(0);
          break;
        }
        answer_.append(static_cast<const char*>(info), length);
        if (answer_.size() > kMaxAnswerBytes) {
          answer_.resize(kMaxAnswerBytes);
          truncated_ = true;
          finish(0);
          break;
        }
        askForData();
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        finish(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        finish(ERROR_WINHTTP_OPERATION_CANCELLED);
        connection_.reset();
        std::shared_ptr<Exchange> last = std::move(self_);  // may delete this record on return
        return;
      }
      default: break;
    }
  }

  void askForData() {
    if (!WinHttpQueryDataAvailable(request_, nullptr)) finish(GetLastError());
  }

  void finish(DWORD error) {
    std::lock_guard lock(mu_);
    if (over_) return;
    error_ = error;
    over_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<Exchange> self_;
  ScopedInternetHandle connection_;
  HINTERNET request_;
  const std::string body_;  // sent from here: it must outlive an abandoned caller
  std::mutex mu_;
  std::condition_variable changed_;
  bool over_ = false;
  bool closing_ = false;
  DWORD error_ = 0;
  DWORD status_ = 0;
  std::string answer_;
  bool truncated_ = false;
  std::array<char, kReadChunk> chunk_{};
};

// The connection was refused or found no route, or the name was not found.
bool foundNoServer(DWORD error) {
  return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED;
}

class WinHttpTransport final : public CheckedTransport<WinHttpTransport, &crack, &chooseProxy> {
 public:
  using CheckedTransport::CheckedTransport;

  // The request handle is made per request, with its limits, redirects and proxy
  // credentials, in a session of the proxy chosen for it.
  core::Result<HttpResponse> sendStarted(const core::Context& ctx, const HttpRequest& request,
                                         const Start& start) {
    const auto& [prefix, target, proxy] = start;
    HINTERNET session = sessionFor(proxy.address);
    if (session == nullptr) return core::Error(prefix + ": " + winhttpText(GetLastError()));

    ScopedInternetHandle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection) return core::Error(prefix + ": " + winhttpText(GetLastError()));
    std::wstring method = widen(request.method);
    ScopedInternetHandle opened(
        WinHttpOpenRequest(connection.get(), method.c_str(), target.pathAndQuery.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!opened) return core::Error(prefix + ": " + winhttpText(GetLastError()));
    if (DWORD error = configure(opened.get(), proxy); error != 0) {
      return core::Error(prefix + ": " + winhttpText(error));
    }

    // From here the exchange closes the request handle, when it is over or abandoned.
    HINTERNET raw = opened.release();
    auto exchange = Exchange::make(std::move(connection), raw, request.body.value_or(""));
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange.get());
    WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(raw, &Exchange::onStatus,
                             WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);

    // The whole exchange is bounded by the limit, whatever the phase.
    core::Context bounded = ctx.withTimeout(limit());
    std::wstring headers = headerBlock(request);
    const std::string& body = exchange->body();
    bool over = false;
    {
      auto wakeOnEnd = bounded.onCancel([exchange] { exchange->wake(); });
      if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(headers.size()),
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()),
                              context)) {
        DWORD error = GetLastError();
        exchange->close();
        return core::Error(prefix + ": " + winhttpText(error));
      }
      over = exchange->waitUntilOver(bounded);
    }
    exchange->close();  // abandons whatever is still under way

    if (!over || ctx.done()) {
      if (ctx.done()) return core::Error::wrap(ctx.err(), prefix);
      return requestTimedOut(prefix, limit());
    }
    if (exchange->error() != 0) {
      if (exchange->error() == ERROR_WINHTTP_TIMEOUT || bounded.done())
        return requestTimedOut(prefix, limit());
      // WinHTTP does not tell a proxy's refusal of the tunnel from other failures.
      std::string via = proxy.hostPort.empty() ? "" : "through the proxy at " + proxy.hostPort + ": ";
      std::string text = prefix + ": " + via + winhttpText(exchange->error());
      if (foundNoServer(exchange->error())) return core::Error(std::move(text), errUnreachable);
      return core::Error(std::move(text));
    }
    if (exchange->status() == HTTP_STATUS_PROXY_AUTH_REQ && !proxy.hostPort.empty()) {
      return core::Error(prefix + ": the proxy at " + proxy.hostPort +
                         " refused the credentials of HTTPS_PROXY (407)");
    }
    HttpResponse response;
    response.status = static_cast<long>(exchange->status());
    response.body = exchange->takeAnswer();
    response.truncated = exchange->truncated();
    return response;
  }

 private:
  // Limits, redirects and proxy credentials on the request handle; 0 or the failing
  // call's error.
  DWORD configure(HINTERNET request, const ProxyChoice& proxy) const {
    int millis = static_cast<int>(limit().count());
    if (!WinHttpSetTimeouts(request, millis, millis, millis, millis)) return GetLastError();
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
      return GetLastError();
    }
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
    if (proxy.user) {
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxy.user->data()),
                       static_cast<DWORD>(proxy.user->size()));
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD,
                       const_cast<wchar_t*>(proxy.password.data()),
                       static_cast<DWORD>(proxy.password.size()));
      // Basic credentials set up front go with the first CONNECT, as on Linux, rather than
      // only once the proxy asks (which not every WinHTTP answers). Where this is refused,
      // the options above still answer a proxy that asks.
      WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            proxy.user->c_str(), proxy.password.c_str(), nullptr);
    }
    return 0;
  }
};

}  // namespace

std::shared_ptr<HttpsTransport> makeHttpsTransport(std::chrono::milliseconds limit) {
  return std::make_shared<WinHttpTransport>(limit);
}

}  // namespace mossgate::platform
