/*
 * Builds JSON text by appending to one string. Each value or key first passes through
 * beginElement, which writes the comma and line break its place calls for, guided by a stack with
 * one flag per open container. key sets afterKey_ so that the value after it follows the colon
 * directly. Each begin call needs its matching end call, and each key a value after it.
 * appendQuoted writes the string literals, for the writer and for quote alike.
 */
#include "core/json_writer.h"

#include <charconv>

#include "core/json.h"
#include "core/json_utf8.h"

namespace mossgate::core::json {

namespace detail {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly four digits, enough for code points up to 0xFFFF; callers pass only ASCII,
// U+FFFD, U+2028 and U+2029. For '<' (0x3C) the shifts pick 0, 0, 3 and c.
void appendUnicodeEscape(std::string& out, char32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(codePoint >> shift) & 0xF];
}

template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    char c = text[pos];
    // Where char is signed, bytes from 0x80 up are negative, so the range tests use the unsigned
    // value.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text is safe to embed in HTML.
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, byte); break;
        default:
          if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
          } else {
            out += c;
          }
      }
      ++pos;
      continue;
    }
    char32_t codePoint;
    std::size_t length = utf8SequenceAt(text, pos, codePoint);
    if (length == 0) {
      appendUnicodeEscape(out, 0xFFFD);
      ++pos;
    } else if (codePoint == 0x2028 || codePoint == 0x2029) {
      // Line separators that would end a JavaScript string literal.
      appendUnicodeEscape(out, codePoint);
      pos += length;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  out += '"';
}

void Writer::lineBreak() {
  out_ += '\n';
  out_.append(2 * containerHasElements_.size(), ' ');
}

// For the array 1, 2 in compact style, the first value finds the flag clear and sets it; the
// second finds it set and writes the comma, giving [1,2]. A value after a key skips all this,
// since the key has already done it.
void Writer::beginElement() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (containerHasElements_.empty()) return;
  if (containerHasElements_.back()) out_ += ',';
  containerHasElements_.back() = true;
  if (style_ == Style::kIndented) lineBreak();
}

void Writer::endContainer(char close) {
  bool hadElements = containerHasElements_.back();
  // Popped before the line break, so that the closing bracket is indented one level less than the
  // elements. An empty container gets no break and stays {} or [].
  containerHasElements_.pop_back();
  if (hadElements && style_ == Style::kIndented) lineBreak();
  out_ += close;
}

void Writer::beginObject() {
  beginElement();
  out_ += '{';
  // Pushed only after beginElement, which must mark the parent's flag and not the new container's.
  containerHasElements_.push_back(false);
}

void Writer::endObject() { endContainer('}'); }

void Writer::beginArray() {
  beginElement();
  out_ += '[';
  containerHasElements_.push_back(false);
}

void Writer::endArray() { endContainer(']'); }

void Writer::key(std::string_view name) {
  beginElement();
  appendQuoted(out_, name);
  out_ += style_ == Style::kIndented ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beginElement();
  appendQuoted(out_, text);
}

void Writer::boolean(bool value) {
  beginElement();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  beginElement();
  appendDecimal(out_, value);
}

void Writer::unsignedInteger(std::uint64_t value) {
  beginElement();
  appendDecimal(out_, value);
}

void Writer::null() {
  beginElement();
  out_ += "null";
}

}  // namespace detail

std::string quote(std::string_view text) {
  std::string out;
  detail::appendQuoted(out, text);
  return out;
}

}  // namespace mossgate::core::json
