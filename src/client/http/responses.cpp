#include "client/http/responses.h"

#include <utility>

namespace mossgate::client {

Response bytesResponse(http::status status, std::string_view contentType,
                       std::shared_ptr<const std::string> body) {
  Response res{status, 11};
  res.set(http::field::content_type, contentType);
  // Read the size before the move below empties `body`; afterwards it would count as 0.
  res.content_length(SharedBody::size(body));
  res.body() = std::move(body);
  return res;
}

Response plainText(http::status status, std::string_view message) {
  std::string text(message);
  text += '\n';
  Response res =
      bytesResponse(status, kPlainTextType, std::make_shared<const std::string>(std::move(text)));
  res.set("X-Content-Type-Options", kNoSniff);
  return res;
}

}  // namespace mossgate::client
