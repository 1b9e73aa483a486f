// Name lookups a request can stop waiting for. getaddrinfo cannot be interrupted, so
// each lookup runs on a detached thread of its own and hands its answer to whoever
// still waits; one given up on finishes on its own and its answer is dropped.
//
//   #include <boost/asio/io_context.hpp>
//   #include <boost/asio/post.hpp>
//   boost::asio::io_context io;
//   auto lookup = NameLookup::start("manage.example.com", 443);   // Error at the cap
//   if (!lookup.ok()) return lookup.error();
//   (*lookup)->whenDone([&] { boost::asio::post(io, [] {}); });   // from the lookup's thread
//   (*lookup)->abandon();        // before `io` may go: the callback never comes after this
//   if ((*lookup)->failure()) return {};
//   use((*lookup)->endpoints());
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"

namespace mossgate::platform::posix {

// Lookups still running, answered or abandoned, at most; past this a new one fails at
// once, so name servers that never answer cannot pile up threads without bound.
inline constexpr int kMaxLookupsInFlight = 8;

class NameLookup {
 public:
  static core::Result<std::shared_ptr<NameLookup>> start(const std::string& host, std::uint16_t port);

  // `done` runs once, on the lookup's thread (at once if the answer is already here),
  // unless abandon() came first.
  void whenDone(std::function<void()> done);
  // After this returns, the callback given to whenDone() is never called.
  void abandon();

  // Valid once the callback ran.
  boost::system::error_code failure() const;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;

  // Lookups whose thread has not yet ended.
  static int running();

 private:
  void finish(boost::system::error_code failure, std::vector<boost::asio::ip::tcp::endpoint> found);

  mutable std::mutex mu_;
  bool done_ = false;
  boost::system::error_code failure_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::function<void()> notify_;
};

}  // namespace mossgate::platform::posix
