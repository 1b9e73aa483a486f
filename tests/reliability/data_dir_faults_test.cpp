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
    if (::mount("tmpfs", bed_->data().c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs over the data directory: " << std::strerror(errno);
    }
    mounted_ = true;
    writeText(bed_->data() / "device.json", testDeviceFile());
  }

  void TearDown() override {
    AgentUnderFaults::TearDown();
    if (mounted_) ::umount2(bed_->data().c_str(), MNT_DETACH);
  }

  // Read-only for every name opened from now on: a read-only bind mount of the folder
  // over itself. (The tmpfs itself cannot be remounted read-only while frpc has its log
  // open for writing; that open file goes on through the mount beneath.)
  bool makeReadOnly() {
    return ::mount(bed_->data().c_str(), bed_->data().c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, bed_->data().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
  }
  bool makeWritable() { return ::umount2(bed_->data().c_str(), MNT_DETACH) == 0; }

  // Applies one mapping, then breaks the directory with `breakIt`, publishes another,
  // checks that nothing changed, mends it with `mendIt` and waits for the new mapping.
  void applyThrough(const std::function<void()>& breakIt, const std::function<void()>& mendIt) {
    core::Mapping first = publishOne("f");
    startAgent();
    ASSERT_TRUE(rowsAre({{first.id, kReady}}));
    const std::string before = configText();
    const std::string ca = contentOf(bed_->data() / "ca.crt");

    breakIt();
    core::Mapping second = publishOne("s");
    ASSERT_TRUE(stateIs(kStateApplyFailed, 20s)) << dashboardState(port_);
    EXPECT_EQ(configText(), before);
    EXPECT_EQ(contentOf(bed_->data() / "ca.crt"), ca);
    EXPECT_EQ(contentOf(bed_->data() / "device.json"), testDeviceFile());
    EXPECT_EQ(applyLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(roundTrip(static_cast<std::uint16_t>(first.remote), "still"), "still");

    mendIt();
    ASSERT_TRUE(rowsAre({{second.id, kReady}}, 40s));
    EXPECT_EQ(applyLeftovers(), std::vector<std::string>{});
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
  const fs::path filler = bed_->data() / "filler";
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
