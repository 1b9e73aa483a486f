// The JSON text writer behind json::encode and json::encodeIndented. The exact bytes are
// part of the protocol, so this is our own: compact, or indented by two blanks per level
// with "key": value, empty containers as {} and [], and no final line feed.
//
//   json::detail::Writer w(json::detail::Writer::Style::kIndented);
//   w.beginObject();
//   w.key("id");
//   w.string("0123456789abcdef01234567");
//   w.endObject();
//   std::string text = w.take();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::core::json::detail {

class Writer {
 public:
  enum class Style { kCompact, kIndented };
  explicit Writer(Style style) : style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next value written is this member's value.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void null();

  std::string take() { return std::move(out_); }

 private:
  // Separates a value or key from what precedes it in the open container.
  void beginElement();
  void endContainer(char close);
  void lineBreak();

  Style style_;
  std::string out_;
  std::vector<bool> containerHasElements_;  // one entry per open object or array
  bool afterKey_ = false;
};

// Appends text as a JSON string literal: quotes, \" \\ \n \r \t, other control characters
// as \u00XX, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace mossgate::core::json::detail
