// One status per mapping: ask frpc's admin interface which proxies run, then try a
// short TCP connection to the local target of each running one. localRows turns
// those results into dashboard rows when the server could not answer a report.
//
//   const core::Snapshot& snapshot = given<core::Snapshot>();
//   std::vector<core::View> lastPublishedRows;
//   auto results = readResults(given<boost::asio::io_context>(), given<Context>(), "127.0.0.1:7400",
//                              "admin password", snapshot.mappings);
//   auto rows = localRows(snapshot.mappings, results, lastPublishedRows);
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/records.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

// One result per mapping, in the same order. Never fails: an unreachable or garbled
// admin interface leaves enabled mappings "pending". Takes at most about 2 s for the
// query plus 850 ms per wave of 16 probes, timed by the context's clock, and returns once
// every probe has ended. The query and the probes run on `loop` (which one thread runs);
// the calling thread waits.
std::vector<core::MappingResult> readResults(boost::asio::io_context& loop, const core::Context& ctx,
                                             const std::string& adminAddress,
                                             const std::string& adminPassword,
                                             const std::vector<core::Mapping>& mappings);

// One row per mapping, in the same order, built on the previous row with the same ID:
// counters stay, a certificate stays only for an unchanged web domain, and "ready" is
// shown as "pending" because only the server may call a mapping in effect.
// `results` are readResults' answer for the same mappings.
std::vector<core::View> localRows(const std::vector<core::Mapping>& mappings,
                                  const std::vector<core::MappingResult>& results,
                                  const std::vector<core::View>& previous);

}  // namespace mossgate::client
