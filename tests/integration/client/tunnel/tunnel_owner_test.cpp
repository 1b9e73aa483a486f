// However the agent's process ends, its frpc child must end with it.
#include <gtest/gtest.h>

#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/frpc_standin.h"
#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace mossgate::testing {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid of the stand-in's run mode, from its record file ("run <file> <pid>").
long runningPid(const fs::path& record) {
  long pid = -1;
  waitUntil(
      [&] {
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("run ", 0) == 0) {
            pid = std::stol(line.substr(line.rfind(' ') + 1));
            return true;
          }
        }
        return false;
      },
      5s, 25ms);
  return pid;
}

TEST(TunnelOwner, SigkilledOwnerTakesItsFrpcChildAlong) {
  TempDir dir;
  fs::path record = dir.path() / "record";
  auto env = boost::this_process::environment();
  env["FRPC_STANDIN_RECORD"] = record.string();
  bp::ipstream out;
  bp::child owner(MOSSGATE_TUNNEL_OWNER,
                  std::vector<std::string>{standInFrpcPath(), dir.path().string()}, env,
                  bp::std_out > out);
  std::string line;
  ASSERT_TRUE(std::getline(out, line));
  ASSERT_EQ(line, "ready");
  long pid = runningPid(record);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(processRuns(pid));

  owner.terminate();  // SIGKILL: no destructor, no clean-up code of the owner runs
  EXPECT_TRUE(waitUntilGone(pid, 1s)) << "frpc outlived its owner by a second";
}

}  // namespace
}  // namespace mossgate::testing
