// The vocabulary of a record's JSON field table. One table per record drives both the
// reader and the writer of core/json.h; members are written in table order.
//
//   struct Key { std::string id; };
//   struct Row { Key key; std::string status; std::string message; };
//   template <>
//   struct Fields<Key> {
//     static constexpr auto list = std::tuple{field("id", &Key::id)};
//   };
//   template <>
//   struct Fields<Row> {
//     static constexpr auto list = std::tuple{
//         inlined(&Row::key),                     // members stand in Row itself
//         field("status", &Row::status),
//         field("message", &Row::message, kOmitEmpty)};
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
constexpr Field<Record, Member, true> field(std::string_view name, Member Record::*member, OmitEmpty) {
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
concept Record = requires {
  Fields<T>::list;
};

}  // namespace mossgate::core::json
