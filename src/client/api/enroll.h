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
#include "core/context.h"
#include "core/result.h"

namespace mossgate::client {

// Ends the error of a state directory that enroll found unusable before sending the code.
inline constexpr std::string_view kCodeNotSent = "; the one-time code was not sent";
// The identity of that error: the code is still good (core::isError).
extern const core::Error errCodeNotSent;

// Trades the one-time code (one line of `input`) for the device's credentials and
// stores them in device.json; an answer without usable credentials changes nothing. The
// state directory is checked first (it exists and takes a file), before the code is sent.
core::Status enroll(const Options& options, std::istream& input);

// The same with the code given (white space at both ends removed), within `ctx` and at
// most the 15 seconds of one enrollment.
core::Status enrollWithCode(const core::Context& ctx, const Options& options, std::string_view code);

// Whether a failed enrollment found no server to ask (platform::errUnreachable, or the
// attempt's own time ran out), so that the code may be tried again later, rather than
// an answer that refused it or a local failure.
bool serverUnreachable(const core::Error& err);

// Sends options.alias (trimmed; empty is sent as is) with the stored credentials.
core::Status setAlias(const Options& options);

}  // namespace mossgate::client
