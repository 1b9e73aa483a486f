#include "platform/posix/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace mossgate::platform::posix {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::atomic<int> inFlight{0};

error_code lookupError(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_SYSTEM: return error_code(errno, boost::system::system_category());
    default: return asio::error::no_recovery;
  }
}

std::vector<tcp::endpoint> endpointsOf(const addrinfo* list, std::uint16_t port) {
  std::vector<tcp::endpoint> found;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, a->ai_addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      found.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, a->ai_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      found.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id), port);
    }
  }
  return found;
}

}  // namespace

core::Result<std::shared_ptr<NameLookup>> NameLookup::start(const std::string& host,
                                                            std::uint16_t port) {
  if (inFlight.fetch_add(1) >= kMaxLookupsInFlight) {
    inFlight.fetch_sub(1);
    return core::Error("too many name lookups are still unanswered");
  }
  auto lookup = std::make_shared<NameLookup>();
  try {
    // The thread holds its own share of the record: a caller that gave up may be gone
    // long before getaddrinfo returns.
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      std::string service = std::to_string(port);
      int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      if (code != 0) {
        lookup->finish(lookupError(code), {});
      } else {
        auto found = endpointsOf(list, port);
        freeaddrinfo(list);
        // Decided before the call: its arguments are evaluated in no fixed order, and the
        // move may empty `found` before it is looked at.
        error_code failure = found.empty() ? error_code(asio::error::host_not_found) : error_code();
        lookup->finish(failure, std::move(found));
      }
      inFlight.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    inFlight.fetch_sub(1);
    return core::Error(std::string("cannot start a name lookup: ") + e.what());
  }
  return lookup;
}

void NameLookup::finish(error_code failure, std::vector<tcp::endpoint> found) {
  std::lock_guard lock(mu_);
  done_ = true;
  failure_ = failure;
  endpoints_ = std::move(found);
  if (notify_) {
    auto notify = std::move(notify_);
    notify_ = nullptr;
    notify();  // under the lock, so abandon() cannot return while it runs
  }
}

void NameLookup::whenDone(std::function<void()> done) {
  std::lock_guard lock(mu_);
  if (done_) {
    done();
    return;
  }
  notify_ = std::move(done);
}

void NameLookup::abandon() {
  std::lock_guard lock(mu_);
  notify_ = nullptr;
}

error_code NameLookup::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::vector<tcp::endpoint> NameLookup::endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

int NameLookup::running() { return inFlight.load(); }

}  // namespace mossgate::platform::posix
