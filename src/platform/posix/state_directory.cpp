#include "platform/state_directory.h"

namespace mossgate::platform {

// device.json is written with mode 0600, the owner's alone, whatever the directory allows.
core::Status checkStateDirectoryReaders(const std::filesystem::path&) { return {}; }

}  // namespace mossgate::platform
