// Which kind of C++ value a record field holds, for the JSON reading and writing
// templates. Include core/json.h rather than this file.
//
//   #include <vector>
//   static_assert(IsVector<std::vector<int>>::value);   // a JSON array
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace mossgate::core::json::detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename Allocator>
struct IsVector<std::vector<T, Allocator>> : std::true_type {};

// Objects keyed by text: json::Object, or any std::map<std::string, T>.
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename Compare, typename Allocator>
struct IsTextMap<std::map<std::string, T, Compare, Allocator>> : std::true_type {};

template <typename>
inline constexpr bool kUnsupported = false;

}  // namespace mossgate::core::json::detail
