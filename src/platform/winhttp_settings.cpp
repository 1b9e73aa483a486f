#include <cstdint>

#include "platform/machine_proxy.h"

namespace mossgate::platform {

namespace {

constexpr std::uint32_t kNamedProxyFlag = 2;

// Reads little-endian words and counted texts from the front of `bytes`.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint32_t> word() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return value;
  }
  std::optional<std::string> text() {
    auto length = word();
    if (!length || *length > rest_.size()) return std::nullopt;
    std::string out(rest_.substr(0, *length));
    rest_.remove_prefix(*length);
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<MachineProxy> parseWinHttpSettings(std::string_view bytes) {
  Reader reader(bytes);
  auto version = reader.word();
  auto counter = reader.word();
  auto flags = reader.word();
  if (!version || !counter || !flags || (*flags & kNamedProxyFlag) == 0) return std::nullopt;
  auto proxy = reader.text();
  if (!proxy || proxy->empty()) return std::nullopt;
  auto bypass = reader.text();
  return MachineProxy{*proxy, bypass.value_or("")};
}

}  // namespace mossgate::platform
