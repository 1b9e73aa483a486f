// The caller's header fields, checked before any transport writes them: a name or value
// holding CR, LF or NUL would end its line early and let the rest write more of the
// request than the caller meant (header injection), and an empty name is no field.
//
//   #include "platform/https_transport.h"
//   const HttpRequest& request = given<HttpRequest>();
//   if (auto checked = checkHeaderFields(request.headers); !checked.ok()) return checked;
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace mossgate::platform {

core::Status checkHeaderFields(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace mossgate::platform
