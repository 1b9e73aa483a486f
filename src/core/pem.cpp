/*
 * Splits a text into lines and collects the PEM blocks among them. After a BEGIN line, pemBlocks
 * steps over header lines, gathers the body up to the next END line, and keeps the block only if
 * the two types agree and the base64 decodes. When a block is dropped, the scan resumes on the
 * line after its BEGIN line, so a complete block further down is still found.
 */
#include "core/pem.h"

#include "core/base64.h"

#include <optional>

namespace mossgate::core {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// A PEM body: standard base64 with padding, wrapped over lines; blanks and line breaks
// anywhere are ignored.
std::optional<std::string> decodeBody(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') symbols += c;
  }
  return decodeBase64(symbols);
}

// The type named by a "-----BEGIN TYPE-----" or "-----END TYPE-----" line.
std::optional<std::string_view> markerType(std::string_view line, std::string_view marker) {
  line = trimLineEnd(line);
  // The marker must open the line: blanks before it rule the line out, while trailing ones were
  // trimmed above.
  if (line.substr(0, marker.size()) != marker) return std::nullopt;
  line.remove_prefix(marker.size());
  // The size test comes first because the subtraction would wrap on a line shorter than five
  // characters.
  if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  return line.substr(0, line.size() - kDashes.size());
}

}  // namespace

std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<std::string_view> lines;
  // The <= gives a text that ends in a line feed one last empty line; start then passes
  // text.size() and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::vector<PemBlock> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto type = markerType(lines[i], kBegin);
    if (!type) continue;
    PemBlock block;
    block.type = std::string(*type);
    std::size_t j = i + 1;
    // Header lines ("Proc-Type: 4,ENCRYPTED") come first, up to a blank line.
    while (j < lines.size() && trimLineEnd(lines[j]).find(':') != std::string_view::npos &&
           !markerType(lines[j], kEnd)) {
      block.hasHeaders = true;
      ++j;
    }
    if (block.hasHeaders && j < lines.size() && trimLineEnd(lines[j]).empty()) ++j;
    std::string body;
    // Stays empty when the lines run out before an END line, which drops the block below.
    std::optional<std::string_view> endType;
    for (; j < lines.size(); ++j) {
      endType = markerType(lines[j], kEnd);
      if (endType) break;
      body += lines[j];
      body += '\n';
    }
    if (!endType || *endType != block.type) continue;  // look for the next BEGIN line
    auto der = decodeBody(body);
    if (!der) continue;
    block.der = std::move(*der);
    blocks.push_back(std::move(block));
    // j is the END line, and the loop's ++i moves past it.
    i = j;
  }
  return blocks;
}

}  // namespace mossgate::core
