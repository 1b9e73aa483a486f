// A Beast body that sends bytes owned elsewhere and shared between responses: the
// page files and assets built into the program, and the encoded /status document
// that every request for one published view reuses. Nothing is copied per request.
//
//   #include <boost/beast/http/message.hpp>
//   namespace http = boost::beast::http;
//   http::response<SharedBody> res{http::status::ok, 11};
//   res.body() = std::make_shared<const std::string>("hello");
//   res.content_length(res.body()->size());
//
// Responses only: there is no reader, so it cannot be parsed into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

namespace mossgate::client {

struct SharedBody {
  // Empty (nullptr) for no body, e.g. the answer to HEAD.
  using value_type = std::shared_ptr<const std::string>;

  static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (sent_ || !body_ || body_->empty()) return boost::none;
      sent_ = true;
      return std::make_pair(const_buffers_type(body_->data(), body_->size()), false);
    }

   private:
    const value_type& body_;
    bool sent_ = false;
  };
};

}  // namespace mossgate::client
