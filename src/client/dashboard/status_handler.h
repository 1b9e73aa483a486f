// GET /status: the published LocalView as JSON. One atomic load of the view per
// request; the encoded bytes are kept with the view they came from, so a view is
// encoded once however often it is asked for (published views never change).
//
//   std::atomic<std::shared_ptr<const LocalView>> published;   // stored by its owner
//   StatusHandler status([&published] { return published.load(); });
//   Response res = status.serve();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client/http/http_types.h"
#include "client/local_view.h"

namespace mossgate::client {

// Returns the currently published view; never empty once the server runs.
using ViewSource = std::function<std::shared_ptr<const LocalView>()>;

class StatusHandler {
 public:
  explicit StatusHandler(ViewSource source);

  // 200 with the current view; safe from any number of threads at once.
  Response serve() const;

 private:
  struct Encoded {
    std::shared_ptr<const LocalView> view;  // kept alive so its address is never reused
    std::shared_ptr<const std::string> body;
  };

  ViewSource source_;
  mutable std::atomic<std::shared_ptr<const Encoded>> last_;
};

}  // namespace mossgate::client
