// Enrollment and the device alias: the two one-shot exchanges with the server.
//
//   Status st = enroll(options, std::cin);   // reads the one-time code, writes device.json
//   Status st = setAlias(options);
#pragma once

#include <istream>

#include "client/options.h"
#include "core/result.h"

namespace mossgate::client {

// Trades the one-time code (one line of `input`) for the device's credentials and
// stores them in device.json; an answer without usable credentials changes nothing.
core::Status enroll(const Options& options, std::istream& input);

// Sends options.alias (trimmed; empty is sent as is) with the stored credentials.
core::Status setAlias(const Options& options);

}  // namespace mossgate::client
