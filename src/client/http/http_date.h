// The Date header's text (IMF-fixdate, always GMT), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
//
//   #include "client/http/http_types.h"
//   Response res;
//   res.set(http::field::date, httpDate(std::chrono::system_clock::now()));
//
// Each thread keeps the text of the last second it formatted, so a busy server
// formats it about once a second per thread.
#pragma once

#include <chrono>
#include <string>

namespace mossgate::client {

const std::string& httpDate(std::chrono::system_clock::time_point when);

}  // namespace mossgate::client
