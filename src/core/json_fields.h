// The vocabulary of a record's JSON field table. One table per record drives both the
// reader and the writer of core/json.h; members are written in table order.
//
//   template <>
//   struct json::Fields<View> {
//     static constexpr auto list = std::tuple{
//         json::inlined(&View::mapping),                     // members stand in View itself
//         json::field("status", &View::status),
//         json::field("message", &View::message, json::kOmitEmpty)};
//   };
#pragma once

#include <string_view>
#include <tuple>

namespace mossgate::core::json {

// Tag: leave the member out on writing when the text or list is empty, the number zero,
// the flag false or the optional record absent.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// A member of its own: JSON name and where the value lives.
template <typename Record, typename Member, bool kOmitWhenEmpty = false>
struct Field {
  std::string_view name;
  Member Record::*member;
};

// A record whose members stand in the outer object at this position.
template <typename Record, typename Member>
struct Inline {
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <typename Record, typename Member>
constexpr Field<Record, Member, true> field(std::string_view name, Member Record::*member,
                                            OmitEmpty) {
  return {name, member};
}

template <typename Record, typename Member>
constexpr Inline<Record, Member> inlined(Member Record::*member) {
  return {member};
}

// Specialised once per record with `static constexpr auto list = std::tuple{...}`.
template <typename T>
struct Fields;

template <typename T>
concept Record = requires { Fields<T>::list; };

}  // namespace mossgate::core::json
