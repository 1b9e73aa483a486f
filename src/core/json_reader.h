// The reading side of core/json.h: the parsed first value of a text, a view of its nodes,
// and the readers of single values that the record templates call. Boost.JSON stays
// behind this header.
//
//   Result<Document> doc = Document::parseFirst(R"("text" and more)");   // ignores what follows
//   std::string s;
//   if (ReadStatus failed = readLeaf(doc->root(), s)) return toError(*failed);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace boost::json {
class value;
}

namespace mossgate::core::json::detail {

// Deep enough for any record and any reasonable unknown member, shallow enough that
// destroying a hostile document cannot exhaust a thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Where reading failed ("mappings[2].local_port"; empty for the top-level value) and why.
struct ReadError {
  std::string path;
  std::string problem;
};
using ReadStatus = std::optional<ReadError>;

void prependField(ReadError& error, std::string_view name);
void prependIndex(ReadError& error, std::size_t index);
Error toError(const ReadError& error);

// A read-only view of one parsed JSON value; valid while its Document lives.
class Node {
 public:
  explicit Node(const boost::json::value* value) : value_(value) {}

  bool isNull() const;
  bool isObject() const;
  bool isArray() const;
  // Number of members of an object or elements of an array.
  std::size_t size() const;
  std::string_view memberName(std::size_t index) const;
  Node memberValue(std::size_t index) const;
  Node element(std::size_t index) const;
  // "string", "number", "object", ... for error messages.
  const char* typeName() const;
  const boost::json::value& raw() const { return *value_; }

 private:
  const boost::json::value* value_;
};

class Document {
 public:
  // Parses the first JSON value of `text`; anything after it is ignored. Empty text fails.
  static Result<Document> parseFirst(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const { return Node(value_.get()); }

 private:
  explicit Document(std::unique_ptr<boost::json::value> value);
  std::unique_ptr<boost::json::value> value_;
};

// Readers of single values; a JSON type that does not fit the field is an error.
// Null is handled by the caller.
ReadStatus readLeaf(Node node, std::string& out);
ReadStatus readLeaf(Node node, bool& out);
ReadStatus readLeaf(Node node, std::int64_t& out);
ReadStatus readLeaf(Node node, std::uint64_t& out);
ReadStatus readLeaf(Node node, Time& out);

ReadError wrongType(Node node, std::string_view wanted);

// Whether a member name selects a field: byte for byte, or ignoring ASCII letter case.
bool namesMatch(std::string_view fieldName, std::string_view memberName, bool exact);

}  // namespace mossgate::core::json::detail
