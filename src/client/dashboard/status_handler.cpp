#include "client/dashboard/status_handler.h"

#include "client/http/json_response.h"

namespace mossgate::client {

StatusHandler::StatusHandler(ViewSource source) : source_(std::move(source)) {}

Response StatusHandler::serve() const {
  std::shared_ptr<const LocalView> view = source_();
  std::shared_ptr<const Encoded> last = last_.load(std::memory_order_acquire);
  if (!last || last->view != view) {
    // Two threads may both encode a new view; either result is the same bytes.
    auto body = view ? jsonBody(*view) : jsonBody(LocalView{});
    last = std::make_shared<const Encoded>(Encoded{view, std::move(body)});
    last_.store(last, std::memory_order_release);
  }
  return jsonResponse(http::status::ok, last->body);
}

}  // namespace mossgate::client
