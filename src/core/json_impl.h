// Templates behind core/json.h: one generic writer and one generic reader walk the field
// table of each record (core/json_fields.h). Include core/json.h rather than this file.
//
//   #include "core/records_json.h"
//   std::string text = json::encode(given<Snapshot>());   // instantiates writeValue<Snapshot>
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_direct.h"
#include "core/json_fields.h"
#include "core/json_kinds.h"
#include "core/json_reader.h"
#include "core/json_utf8.h"
#include "core/json_writer.h"
#include "core/records_json.h"
#include "core/time.h"

namespace mossgate::core::json {

namespace detail {

// A value shared between published documents (written only, never read into).
template <typename T>
struct IsSharedPointer : std::false_type {};
template <typename T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};

// ---- writing ----

template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsTextMap<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    // Only absence counts: an optional holding 0 or an empty text is still written.
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0;
  } else {
    static_assert(kUnsupported<T>, "omit-when-empty needs a text, number, list or optional");
    return false;
  }
}

template <typename T>
void writeValue(Writer& writer, const T& value);

template <typename R>
void writeMembers(Writer& writer, const R& record);

// The emptiness test has to come before the key: once the key is out, returning early would leave
// a name without a value. `record.*field.member` means record.*(field.member), the table's member
// pointer applied to this record.
template <typename R, typename M, bool kOmitWhenEmpty>
void writeMember(Writer& writer, const R& record, const Field<R, M, kOmitWhenEmpty>& field) {
  const M& value = record.*field.member;
  if constexpr (kOmitWhenEmpty) {
    if (isEmpty(value)) return;
  }
  writer.key(field.name);
  writeValue(writer, value);
}

// Writes no key and opens no object, so the inner record's members land in the object the caller
// has open.
template <typename R, typename M>
void writeMember(Writer& writer, const R& record, const Inline<R, M>& field) {
  writeMembers(writer, record.*field.member);
}

// The caller opens and closes the object. The comma fold runs left to right, which keeps the
// output in table order.
template <typename R>
void writeMembers(Writer& writer, const R& record) {
  std::apply([&](const auto&... fields) { (writeMember(writer, record, fields), ...); },
             Fields<R>::list);
}

// The branch is picked at compile time from the exact type, so an integer field must be
// std::int64_t or std::uint64_t; a 32-bit one ends in the static_assert, although isEmpty accepts
// it.
template <typename T>
void writeValue(Writer& writer, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    writer.integer(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    writer.unsignedInteger(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    writer.string(value.format());
  } else if constexpr (IsOptional<T>::value) {
    // Without kOmitEmpty an absent optional is written as null under its name; with it,
    // writeMember returns before the key.
    if (value) {
      writeValue(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (IsSharedPointer<T>::value) {
    if (value) {
      writeValue(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (IsVector<T>::value) {
    // Always a list, an empty one included: readers expect [] rather than null.
    writer.beginArray();
    for (const auto& item : value) writeValue(writer, item);
    writer.endArray();
  } else if constexpr (IsTextMap<T>::value) {
    writer.beginObject();
    for (const auto& [name, item] : value) {
      writer.key(name);
      writeValue(writer, item);
    }
    writer.endObject();
  } else if constexpr (Record<T>) {
    writer.beginObject();
    writeMembers(writer, value);
    writer.endObject();
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

// ---- reading ----

template <typename T>
ReadStatus readValue(Node node, T& out);

template <typename R>
bool readMatchingField(R& record, std::string_view name, Node value, bool exact, ReadStatus& status);

// The result tells whether the field matched, not whether reading it went well: a type error also
// returns true, so the search stops, and the error travels in `status`.
template <typename R, typename M, bool kOmitWhenEmpty>
bool readIfMatching(R& record, const Field<R, M, kOmitWhenEmpty>& field, std::string_view name,
                    Node value, bool exact, ReadStatus& status) {
  if (!namesMatch(field.name, name, exact)) return false;
  status = readValue(value, record.*field.member);
  // Paths grow from the inside out as the calls return: local_port, [2].local_port,
  // mappings[2].local_port. The table's spelling is used, so a member written Local_Port is
  // reported as local_port.
  if (status) prependField(*status, field.name);
  return true;
}

template <typename R, typename M>
bool readIfMatching(R& record, const Inline<R, M>& field, std::string_view name, Node value, bool exact,
                    ReadStatus& status) {
  return readMatchingField(record.*field.member, name, value, exact, status);
}

// Reads `value` into the first field whose name matches; false when none does.
template <typename R>
bool readMatchingField(R& record, std::string_view name, Node value, bool exact, ReadStatus& status) {
  return std::apply(
      [&](const auto&... fields) {
        return (readIfMatching(record, fields, name, value, exact, status) || ...);
      },
      Fields<R>::list);
}

// Walks the members of the text, not the fields, so a field the text does not name keeps its
// value. Names differing only in case can reach the same field in turn, the later read over the
// earlier.
template <typename R>
ReadStatus readRecord(Node node, R& record) {
  if (node.isNull()) return std::nullopt;
  if (!node.isObject()) return wrongType(node, "object");
  for (std::size_t i = 0; i < node.size(); ++i) {
    std::string_view name = node.memberName(i);
    Node value = node.memberValue(i);
    // Each pass covers the whole table. With fields "id" and "ID" in that order, a member "ID"
    // passes over "id" in the exact pass; a single pass ignoring case would fill "id".
    ReadStatus status;
    // An exact name wins over one that differs only in letter case.
    if (!readMatchingField(record, name, value, true, status)) {
      readMatchingField(record, name, value, false, status);
    }
    // Also empty when neither pass found a field, which is how unknown members are skipped.
    if (status) return status;
  }
  return std::nullopt;
}

template <typename T>
ReadStatus readValue(Node node, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (node.isNull()) {
      out.reset();
      return std::nullopt;
    }
    // An existing value is kept and read over, so a second member for the same field adds to a
    // nested record instead of restarting it.
    if (!out) out.emplace();
    return readValue(node, *out);
  } else if constexpr (IsVector<T>::value) {
    if (node.isNull()) {
      out.clear();
      return std::nullopt;
    }
    if (!node.isArray()) return wrongType(node, "array");
    // Elements start as zero values, so [5, null] read as integers gives 5 and 0. Moving the
    // finished list in replaces an earlier one whole and leaves `out` alone if an element fails.
    T items(node.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (ReadStatus status = readValue(node.element(i), items[i])) {
        prependIndex(*status, i);
        return status;
      }
    }
    out = std::move(items);
    return std::nullopt;
  } else if constexpr (IsTextMap<T>::value) {
    if (node.isNull()) return std::nullopt;
    if (!node.isObject()) return wrongType(node, "object");
    for (std::size_t i = 0; i < node.size(); ++i) {
      // Names are read as string values are: a byte that is no UTF-8 becomes U+FFFD, so
      // the map holds what writing it gives back.
      auto& item = out[replaceInvalidUtf8(node.memberName(i))];
      // A null for a new name still leaves an entry, empty or zero. Names that become equal after
      // the replacement share one entry, read over in turn.
      if (ReadStatus status = readValue(node.memberValue(i), item)) {
        prependField(*status, node.memberName(i));
        return status;
      }
    }
    return std::nullopt;
  } else if constexpr (Record<T>) {
    return readRecord(node, out);
  } else {
    // A null leaves the value as it is: the zero value unless an earlier duplicate set it.
    if (node.isNull()) return std::nullopt;
    return readLeaf(node, out);
  }
}

}  // namespace detail

template <typename T>
std::string encode(const T& value) {
  detail::Writer writer(detail::Writer::Style::kCompact);
  detail::writeValue(writer, value);
  return writer.take();
}

template <typename T>
std::string encodeIndented(const T& value) {
  detail::Writer writer(detail::Writer::Style::kIndented);
  detail::writeValue(writer, value);
  return writer.take();
}

template <typename T>
Status decode(std::string_view text, T& out) {
  try {
    {
      T value{};
      // Giving up can come halfway, with some fields set, so this value ends with the block and
      // the full reading gets a new one.
      if (detail::readDirect(text, detail::slotOf(value))) {
        out = std::move(value);
        return Status();
      }
    }
    // Anything but an ordinary text: the full reading decides, errors included.
    Result<detail::Document> document = detail::Document::parseFirst(text);
    if (!document.ok()) return document.error();
    // Read into a fresh value so that a failure leaves `out` untouched.
    T value{};
    if (detail::ReadStatus status = detail::readValue(document->root(), value)) {
      return detail::toError(*status);
    }
    out = std::move(value);
    return Status();
  } catch (const std::exception& e) {
    // Exceptions such as std::bad_alloc reach the caller as an Error, in the same form as a syntax
    // error.
    return Error(std::string("json: ") + e.what());
  }
}

}  // namespace mossgate::core::json
