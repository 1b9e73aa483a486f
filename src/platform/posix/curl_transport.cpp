// The HTTPS transport on Linux: libcurl, with a pool of idle connections per thread.
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/https_transport.h"
#include "platform/proxy_rules.h"

namespace mossgate::platform {

namespace {

// Idle connections kept in the shared pool. curl's default would follow the number of
// transfers in one multi handle (always one here) and close connections too eagerly.
constexpr long kPooledConnections = 16;

// The longest wait for socket activity; the end of the context wakes the wait at once,
// so this only bounds the cost of a missed wake-up.
constexpr int kPollMillis = 5000;

// The share through which the transfers of one thread find the idle connections, DNS
// answers and TLS sessions of that thread's earlier transfers. Kept per thread: libcurl
// does not support one connection cache used by threads at once (its share
// documentation says so, and ThreadSanitizer saw two threads inside one pooled TLS
// connection's certificate list). Reuse needs no more: each of the agent's loops asks
// the same server again from its own thread.
class ThreadShare {
 public:
  static CURLSH* handle() {
    thread_local ThreadShare share;
    return share.share_;
  }
  ~ThreadShare() { curl_share_cleanup(share_); }

 private:
  ThreadShare() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    static_cast<void>(initialised);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share_ = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string firstSet(const char* upper, const char* lower) {
  std::string value = environment(upper);
  return value.empty() ? environment(lower) : value;
}

// "Get", "Post": how a failed request names itself in its error.
std::string methodWord(const std::string& method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    word += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return word;
}

struct Answer {
  std::string body;
  bool truncated = false;
};

// Keeps at most kMaxAnswerBytes; past that the transfer is stopped. A length header
// cannot be relied on, so the cap is enforced here on what actually arrives.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  std::size_t bytes = size * count;
  std::size_t room = kMaxAnswerBytes - answer->body.size();
  if (bytes > room) {
    answer->body.append(data, room);
    answer->truncated = true;
    return 0;
  }
  answer->body.append(data, bytes);
  return bytes;
}

// The proxy for this URL from HTTPS_PROXY/NO_PROXY alone; "" means direct, which also
// keeps curl from reading ALL_PROXY and the other variables it knows.
std::string chooseProxy(const std::string& url) {
  ProxySettings settings{firstSet("HTTPS_PROXY", "https_proxy"), firstSet("NO_PROXY", "no_proxy")};
  if (settings.httpsProxy.empty()) return {};
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return settings.httpsProxy;  // curl will reject the URL itself
  }
  char* host = nullptr;
  char* port = nullptr;
  std::string proxy = settings.httpsProxy;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    proxy = proxyFor(settings, host, std::atoi(port));
  }
  curl_free(host);
  curl_free(port);
  return proxy;
}

class CurlTransport final : public HttpsTransport {
 public:
  explicit CurlTransport(std::chrono::milliseconds limit) : limit_(limit) {}

  core::Result<HttpResponse> send(const core::Context& ctx, const HttpRequest& request) override {
    std::string prefix = methodWord(request.method) + " \"" + request.url + "\"";
    if (ctx.done()) return core::Error::wrap(ctx.err(), prefix);

    CURLSH* share = ThreadShare::handle();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return core::Error(prefix + ": cannot start a transfer");

    Answer answer;
    std::array<char, CURL_ERROR_SIZE> detail{};
    std::unique_ptr<curl_slist, ListDeleter> headers = headerList(request);
    std::string proxy = chooseProxy(request.url);
    std::string caFile = environment("SSL_CERT_FILE");
    std::string caDir = environment("SSL_CERT_DIR");

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // curl does not read these itself; OpenSSL-based tools do, and tests rely on them.
    if (!caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
    if (!caDir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir.c_str());
    }
    setMethod(h, request);

    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kPooledConnections);
    curl_multi_add_handle(multi.get(), h);
    CURLcode outcome = CURLE_OK;
    bool finished = false;
    core::Error failure;
    {
      CURLM* m = multi.get();
      auto wakeOnCancel = ctx.onCancel([m] { curl_multi_wakeup(m); });
      failure = drive(ctx, m, &finished, &outcome);
    }  // unregistered here, before the multi handle goes away
    curl_multi_remove_handle(multi.get(), h);

    if (failure) return core::Error::wrap(failure, prefix);
    if (!finished) return core::Error::wrap(ctx.err(), prefix);
    if (outcome != CURLE_OK && !(outcome == CURLE_WRITE_ERROR && answer.truncated)) {
      std::string text = detail[0] != '\0' ? detail.data() : curl_easy_strerror(outcome);
      return core::Error(prefix + ": " + text);
    }
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(answer.body);
    response.truncated = answer.truncated;
    return response;
  }

 private:
  static std::unique_ptr<curl_slist, ListDeleter> headerList(const HttpRequest& request) {
    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&list](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (grown) {
        list.release();
        list.reset(grown);
      }
    };
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
      if (curl_strequal(name.c_str(), "Content-Type")) hasContentType = true;
    }
    // Only the given headers: no "Expect: 100-continue" and no form content type.
    add("Expect:");
    if (!hasContentType) add("Content-Type:");
    return list;
  }

  static void setMethod(CURL* h, const HttpRequest& request) {
    const std::string* body = request.body ? &*request.body : nullptr;
    if (request.method == "GET" && !body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (body || request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }
  }

  // Runs the transfer until it ends or the context does; cancellation and the
  // context's deadline wake the poll through curl_multi_wakeup.
  static core::Error drive(const core::Context& ctx, CURLM* multi, bool* finished,
                           CURLcode* outcome) {
    for (;;) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) return core::Error(curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          *finished = true;
          *outcome = message->data.result;
        }
      }
      if (*finished || ctx.done()) return {};
      code = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (code != CURLM_OK) return core::Error(curl_multi_strerror(code));
      if (ctx.done()) return {};
    }
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<HttpsTransport> makeHttpsTransport(std::chrono::milliseconds limit) {
  return std::make_shared<CurlTransport>(limit);
}

}  // namespace mossgate::platform
