// The JSON record reader with outside input: the first byte picks the record, the rest
// is the text. Whatever reads must write, and what it writes must read back to the same
// text (the reader and writer agree on every record). Where the direct reading takes a
// text, the full reading must give the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/ssh/approval_service.h"
#include "core/json.h"
#include "core/records.h"
#include "fuzz_check.h"

namespace {

using namespace mossgate;

// The quick reading straight into records and the reading through a parsed document
// agree on every text the quick one accepts.
template <typename T>
void directAgreesWithFull(std::string_view text) {
  T direct{};
  if (!core::json::detail::readDirect(text, core::json::detail::slotOf(direct))) return;
  auto document = core::json::detail::Document::parseFirst(text);
  fuzz::fuzzCheck(document.ok(), "the direct reading took a text that does not parse");
  T full{};
  fuzz::fuzzCheck(!core::json::detail::readValue(document->root(), full),
                  "the direct reading took a text that the full reading refuses");
  fuzz::fuzzCheck(core::json::encode(full) == core::json::encode(direct),
                  "the direct and the full reading give different records");
}

template <typename T>
void readWriteRead(std::string_view text) {
  directAgreesWithFull<T>(text);
  T value;
  if (!core::json::decode(text, value).ok()) return;
  const std::string once = core::json::encode(value);
  T again;
  fuzz::fuzzCheck(core::json::decode(once, again).ok(), "the written form of a record does not read");
  fuzz::fuzzCheck(core::json::encode(again) == once, "a record reads back differently");
  static_cast<void>(core::json::encodeIndented(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
    case 0: readWriteRead<core::Credentials>(text); break;
    case 1: readWriteRead<core::Mapping>(text); break;
    case 2: readWriteRead<core::Snapshot>(text); break;
    case 3: readWriteRead<core::MappingResult>(text); break;
    case 4: readWriteRead<core::Report>(text); break;
    case 5: readWriteRead<core::View>(text); break;
    case 6: readWriteRead<std::vector<core::View>>(text); break;
    case 7: readWriteRead<core::TrafficSummary>(text); break;
    case 8: readWriteRead<core::SSHAccess>(text); break;
    case 9: readWriteRead<core::ApproveReply>(text); break;
    case 10: readWriteRead<core::ErrorBody>(text); break;
    case 11: readWriteRead<client::SSHDelegationFile>(text); break;
    default: readWriteRead<core::json::Object>(text); break;
  }
  return 0;
}
