// The WinHTTP transport under Wine held to the transport table (fixtures/transport_cases.h)
// that the Linux transport runs in-process: each row goes through transport-probe.exe
// against the Linux-side mock server (reached as localhost, its CA in the prefix's ROOT
// store) and the recording proxy, with the row's proxy variables as the probe's
// environment.
#include <gtest/gtest.h>

#include "fixtures/transport_runners.h"

namespace mossgate::testing {
namespace {

TEST(WinHttpTransport, EveryRowOfTheTransportTableHolds) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  runTransportTable(wineTableSetup(*build));
}

}  // namespace
}  // namespace mossgate::testing
