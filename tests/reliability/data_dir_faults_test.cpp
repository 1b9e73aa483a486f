// The data directory becoming read-only or full in the middle of the agent's work (a
// small tmpfs mounted over it): an apply then fails without touching the running
// tunnel or frpc.toml and leaves no temporary behind, and the agent applies the new
// configuration by itself once the directory can be written again. Needs root (mount).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "agent_under_faults.h"
#include "client/local_view.h"
#include "fixtures/file_text.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::kStateApplyFailed;

class DataDirFaults : public AgentUnderFaults {
 protected:
  void SetUp() override {
    AgentUnderFaults::SetUp();
    if (HasFatalFailure()) return;
    if (::mount("tmpfs", data_.path().c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs over the data directory: " << std::strerror(errno);
    }
    mounted_ = true;
    writeText(data_.path() / "device.json", testDeviceFile());
    startScript();
  }

  void TearDown() override {
    AgentUnderFaults::TearDown();
    if (mounted_) ::umount2(data_.path().c_str(), MNT_DETACH);
  }

  // Read-only for every name opened from now on: a read-only bind mount of the folder
  // over itself. (The tmpfs itself cannot be remounted read-only while frpc has its log
  // open for writing; that open file goes on through the mount beneath.)
  bool makeReadOnly() {
    return ::mount(data_.path().c_str(), data_.path().c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, data_.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
  }
  bool makeWritable() { return ::umount2(data_.path().c_str(), MNT_DETACH) == 0; }

  bool hasTemporaries() {
    for (const auto& entry : fs::directory_iterator(data_.path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind(".frp-", 0) == 0 || name == "frpc.toml.next.toml") return true;
    }
    return false;
  }

  // Applies one mapping, then breaks the directory with `breakIt`, publishes another,
  // checks that nothing changed, mends it with `mendIt` and waits for the new mapping.
  void applyThrough(const std::function<void()>& breakIt, const std::function<void()>& mendIt) {
    core::Mapping first = publishOne("f");
    startAgent();
    ASSERT_TRUE(rowsAre({{first.id, kReady}}));
    const std::string before = configText();
    const std::string ca = contentOf(data_.path() / "ca.crt");

    breakIt();
    core::Mapping second = publishOne("s");
    ASSERT_TRUE(stateIs(kStateApplyFailed, 20s)) << dashboardState(port_);
    EXPECT_EQ(configText(), before);
    EXPECT_EQ(contentOf(data_.path() / "ca.crt"), ca);
    EXPECT_EQ(contentOf(data_.path() / "device.json"), testDeviceFile());
    EXPECT_FALSE(hasTemporaries());
    EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(first.remote), "still"), "still");

    mendIt();
    ASSERT_TRUE(rowsAre({{second.id, kReady}}, 40s));
    EXPECT_FALSE(hasTemporaries());
  }

  bool mounted_ = false;
};

TEST_F(DataDirFaults, ReadOnlyDuringAnApply) {
  bool readOnly = false;
  applyThrough([&] { ASSERT_TRUE(readOnly = makeReadOnly()) << std::strerror(errno); },
               [&] {
                 ASSERT_TRUE(makeWritable()) << std::strerror(errno);
                 readOnly = false;
               });
  if (readOnly) makeWritable();
}

TEST_F(DataDirFaults, FullDuringAnApply) {
  const fs::path filler = data_.path() / "filler";
  applyThrough(
      [&] {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
      },
      [&] { fs::remove(filler); });
}

}  // namespace
}  // namespace mossgate::testing
