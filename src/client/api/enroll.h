// Enrollment and the device alias: the two one-shot exchanges with the server.
//
//   #include <iostream>
//   Status enrolled = enroll(given<Options>(), std::cin);   // reads the one-time code,
//                                                          // writes device.json
//   Status aliased = setAlias(given<Options>());
#pragma once

#include <istream>
#include <string_view>

#include "client/options.h"
#include "core/result.h"

namespace mossgate::client {

// Ends the error of a state directory that enroll found unusable before sending the code.
inline constexpr std::string_view kCodeNotSent = "; the one-time code was not sent";

// Trades the one-time code (one line of `input`) for the device's credentials and
// stores them in device.json; an answer without usable credentials changes nothing. The
// state directory is checked first (it exists and takes a file), before the code is sent.
core::Status enroll(const Options& options, std::istream& input);

// Sends options.alias (trimmed; empty is sent as is) with the stored credentials.
core::Status setAlias(const Options& options);

}  // namespace mossgate::client
