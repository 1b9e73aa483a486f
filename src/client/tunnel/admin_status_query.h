// Asks frpc's admin interface which proxies run: GET /api/status over plain HTTP with
// basic authentication, as one asynchronous operation on the caller's io_context so it
// can share a thread with other work. Any failure gives an empty table.
//
//   #include "core/context.h"
//   #include <boost/asio/io_context.hpp>
//   boost::asio::io_context io;
//   AdminStatusQuery query(io, given<core::Context>().clock());
//   query.start("127.0.0.1:7400", "admin password", [&](AdminAnswer answer) { use(answer.proxies); });
//   io.run();          // the whole exchange is limited to 2 s of the clock
//   query.cancel();    // on io's thread: ends the exchange at once (empty table)
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

// One proxy as frpc reports it.
struct ProxyStatus {
  std::string name;
  std::string status;
  std::string err;
};

// Proxies by key: the part of frpc's proxy name after its first "." (frpc prefixes the
// user, which is the device ID), or the whole name when it has no dot.
using ProxyTable = std::unordered_map<std::string, ProxyStatus>;

// Answers larger than this are treated as undecodable rather than read whole.
inline constexpr std::size_t kMaxAdminAnswerBytes = 1 << 20;

// What one answer of frpc tells.
struct AdminAnswer {
  ProxyTable proxies;
  // frpc has no session with its server (unreachable, silent or refusing the login): it
  // then answers an empty object, or, after a reload, lists every proxy as "wait start".
  bool notLoggedIn = false;
};

// The answer from a body: a JSON object whose every member is a list of proxy objects;
// the members of "tcp" fill the table, a later key replacing an earlier one. Anything
// else (not JSON, a member of another shape) gives an empty table and no verdict.
AdminAnswer decodeAdminAnswer(std::string_view body);

class AdminStatusQuery {
 public:
  using Done = std::function<void(AdminAnswer)>;

  AdminStatusQuery(boost::asio::io_context& io, std::shared_ptr<core::Clock> clock);
  ~AdminStatusQuery();
  AdminStatusQuery(const AdminStatusQuery&) = delete;
  AdminStatusQuery& operator=(const AdminStatusQuery&) = delete;

  // Starts the exchange with `address` ("host:port"); `done` is called exactly once, on
  // the io_context's thread (or at once when the address does not read). The connection
  // stays open until this object goes away; going away ends an exchange in progress
  // without calling `done` (on the io_context's thread, or with it not running).
  void start(const std::string& address, const std::string& password, Done done);
  // Ends an exchange in progress; call on the io_context's thread.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mossgate::client
