// PEM blocks ("-----BEGIN TYPE-----", optional "Key: value" header lines, base64,
// "-----END TYPE-----") read out of a text; text between blocks is skipped.
//
//   std::string caText = "-----BEGIN CERTIFICATE-----\n...";
//   for (const PemBlock& block : pemBlocks(caText))
//     if (block.type == "CERTIFICATE" && !block.hasHeaders) use(block.der);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mossgate::core {

struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string der;  // the decoded body
};

// Every well-formed block in order; a block whose body is not valid base64 or whose
// end line is missing or names another type is passed over.
std::vector<PemBlock> pemBlocks(std::string_view text);

}  // namespace mossgate::core
