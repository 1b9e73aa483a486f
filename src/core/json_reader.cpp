#include "core/json_reader.h"

// The one translation unit that compiles Boost.JSON (header-only use, no library linked).
#include <boost/json/src.hpp>

#include <cmath>
#include <limits>

#include "core/json_utf8.h"

namespace mossgate::core::json::detail {

namespace {

// Both powers of two are exact as doubles, while the largest 64-bit integers are not:
// 9223372036854775807 would round up to 2^63. Hence the upper limits are tested with >= against
// the first value out of range.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

ReadError failure(std::string text) { return ReadError{std::string(), std::move(text)}; }

// Without isfinite, infinity would count as whole, since floor leaves it unchanged.
bool isWholeNumber(double d) { return std::isfinite(d) && std::floor(d) == d; }

constexpr char kNotAnInteger[] = "number has a fraction or an exponent; want an integer";

}  // namespace

// The dot goes only before a name: "a" in front of "b" gives a.b, in front of "[2].b" it gives
// a[2].b, and in front of an empty path just a.
void prependField(ReadError& error, std::string_view name) {
  std::string path(name);
  if (!error.path.empty() && error.path.front() != '[') path += '.';
  error.path = path + error.path;
}

void prependIndex(ReadError& error, std::size_t index) {
  std::string path = "[" + std::to_string(index) + "]";
  if (!error.path.empty() && error.path.front() != '[') path += '.';
  error.path = path + error.path;
}

Error toError(const ReadError& error) {
  if (error.path.empty()) return Error("json: " + error.problem);
  return Error("json: field \"" + error.path + "\": " + error.problem);
}

bool Node::isNull() const { return value_->is_null(); }
bool Node::isObject() const { return value_->is_object(); }
bool Node::isArray() const { return value_->is_array(); }

std::size_t Node::size() const {
  if (auto* object = value_->if_object()) return object->size();
  if (auto* array = value_->if_array()) return array->size();
  return 0;
}

// The node must be an object and the index below size(); neither is checked here. The view points
// into the document's own storage.
std::string_view Node::memberName(std::size_t index) const {
  const auto& member = *(value_->get_object().begin() + static_cast<std::ptrdiff_t>(index));
  return std::string_view(member.key().data(), member.key().size());
}

Node Node::memberValue(std::size_t index) const {
  const auto& member = *(value_->get_object().begin() + static_cast<std::ptrdiff_t>(index));
  return Node(&member.value());
}

Node Node::element(std::size_t index) const { return Node(&value_->get_array()[index]); }

const char* Node::typeName() const {
  switch (value_->kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Document::Document(std::unique_ptr<boost::json::value> value) : value_(std::move(value)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// boost::json::value to delete it, and the header only declares that class. A moved-from Document
// holds no value, so its root() must not be used.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parseFirst(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid UTF-8 in strings is tolerated and read as U+FFFD (see readLeaf).
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser(boost::json::storage_ptr(), options);

  boost::json::error_code ec;
  // write_some stops after the first complete value, so `{"a":1} tail` succeeds; write would
  // report the tail as an error.
  parser.write_some(text.data(), text.size(), ec);
  // A number at the very end is only known to be complete once the input ends.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("json: unexpected end of input");
    }
    return Error("json: " + ec.message());
  }
  // The value sits on the heap, so moving the Document leaves its address, and the Nodes pointing
  // to it, valid.
  return Document(std::make_unique<boost::json::value>(parser.release()));
}

ReadError wrongType(Node node, std::string_view wanted) {
  std::string text = "want ";
  text += wanted;
  text += ", got ";
  text += node.typeName();
  return failure(std::move(text));
}

// Like the other overloads, assigns `out` only once the value is known to fit.
ReadStatus readLeaf(Node node, std::string& out) {
  const boost::json::value& value = node.raw();
  if (!value.is_string()) return wrongType(node, "string");
  out = replaceInvalidUtf8(value.get_string());
  return std::nullopt;
}

ReadStatus readLeaf(Node node, bool& out) {
  const boost::json::value& value = node.raw();
  if (!value.is_bool()) return wrongType(node, "boolean");
  out = value.get_bool();
  return std::nullopt;
}

ReadStatus readLeaf(Node node, std::int64_t& out) {
  const boost::json::value& value = node.raw();
  switch (value.kind()) {
    case boost::json::kind::int64: out = value.get_int64(); return std::nullopt;
    case boost::json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return failure("number out of range for a signed 64-bit integer");
      }
      out = static_cast<std::int64_t>(value.get_uint64());
      return std::nullopt;
    case boost::json::kind::double_: {
      double d = value.get_double();
      if (isWholeNumber(d) && (d >= kTwoTo63 || d < -kTwoTo63)) {
        return failure("number out of range for a signed 64-bit integer");
      }
      return failure(kNotAnInteger);
    }
    default: return wrongType(node, "integer");
  }
}

ReadStatus readLeaf(Node node, std::uint64_t& out) {
  const boost::json::value& value = node.raw();
  switch (value.kind()) {
    case boost::json::kind::int64:
      if (value.get_int64() < 0) return failure("negative number for an unsigned integer");
      out = static_cast<std::uint64_t>(value.get_int64());
      return std::nullopt;
    case boost::json::kind::uint64: out = value.get_uint64(); return std::nullopt;
    case boost::json::kind::double_: {
      double d = value.get_double();
      if (isWholeNumber(d) && d >= kTwoTo64) {
        return failure("number out of range for an unsigned 64-bit integer");
      }
      if (isWholeNumber(d) && d < 0) return failure("negative number for an unsigned integer");
      return failure(kNotAnInteger);
    }
    default: return wrongType(node, "unsigned integer");
  }
}

ReadStatus readLeaf(Node node, Time& out) {
  const boost::json::value& value = node.raw();
  if (!value.is_string()) return wrongType(node, "string with an RFC 3339 time");
  const auto& text = value.get_string();
  Result<Time> parsed = Time::parse(std::string_view(text.data(), text.size()));
  if (!parsed.ok()) return failure(parsed.error().message());
  out = *parsed;
  return std::nullopt;
}

// Case is folded byte by byte, which never changes the length, so names of different sizes can be
// refused first. Bytes outside A to Z must be equal as they stand, accented letters included.
bool namesMatch(std::string_view fieldName, std::string_view memberName, bool exact) {
  if (fieldName.size() != memberName.size()) return false;
  if (exact) return fieldName == memberName;
  for (std::size_t i = 0; i < fieldName.size(); ++i) {
    if (asciiLower(fieldName[i]) != asciiLower(memberName[i])) return false;
  }
  return true;
}

}  // namespace mossgate::core::json::detail
