/*
 * Cuts a view down without copying, so the result lives only as long as the caller's text.
 */
#include "core/text.h"

namespace mossgate::core {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace mossgate::core
