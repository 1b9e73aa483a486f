// The WinHTTP transport under Wine held to the transport table (fixtures/transport_cases.h)
// that the Linux transport runs in-process: each row goes through transport-probe.exe
// against the Linux-side mock server (reached as localhost, its CA in the prefix's ROOT
// store) and the recording proxy, with the row's proxy variables as the probe's
// environment.
#include <gtest/gtest.h>

#include "fixtures/program_run.h"
#include "fixtures/transport_table.h"
#include "fixtures/wine.h"

namespace mossgate::testing {
namespace {

TEST(WinHttpTransport, EveryRowOfTheTransportTableHolds) {
  auto build = findWindowsBuild();
  if (!build.ok()) GTEST_SKIP() << build.error().message();
  TransportTableSetup setup;
  // Wine's WinHTTP refuses certificates on 127.0.0.1 even with an IP SAN.
  setup.serverHost = "localhost";
  setup.trust = [&build](const MockServer& trusted) {
    ASSERT_TRUE(trustInWine(*build, trusted.caFile()).ok());
  };
  // Wine's WinHTTP sends no Proxy-Authorization on a CONNECT (neither with the proxy
  // user name and password options, nor with WinHttpSetCredentials, nor after a 407);
  // Windows does. The decoded credentials are held by the ProxyAddress tests of the
  // Windows build, and the rows still check that no credentials reach the server or an
  // error.
  setup.stackSendsNoProxyCredentials = true;
  setup.send = [&build](const TransportCase& row, const std::string& url,
                        const EnvironmentChanges& environment) {
    ProgramRun r = runProgram(kWine64, {windowsPath(build->probe), "case", row.name, url}, "",
                              environment, std::chrono::seconds(90));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parseOutcome(r.out);
  };
  runTransportTable(setup);
}

}  // namespace
}  // namespace mossgate::testing
