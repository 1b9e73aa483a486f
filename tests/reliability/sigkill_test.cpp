// SIGKILL at random moments: during applies (frpc verify made slow enough to be caught
// in the middle) and during enrollment. frpc.toml, ca.crt and device.json are always a
// whole old or a whole new file, never a mix and never empty, and the next start
// removes whatever temporary the killed process left.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <toml++/toml.h>

#include "agent_under_faults.h"
#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KilledAgent : public AgentUnderFaults {
 protected:
  void SetUp() override {
    AgentUnderFaults::SetUp();
    if (HasFatalFailure()) return;
    auto other = makeTestCertificates(otherCA_.path());
    ASSERT_TRUE(other.ok()) << other.error().message();
    otherCA_PEM_ = other->caPem;
  }

  // The proxy names of frpc.toml, or nothing when it does not read as TOML.
  std::optional<std::set<std::string>> proxyNames(const std::string& text) {
    toml::table t;
    try {
      t = toml::parse(text);
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
    std::set<std::string> names;
    if (const toml::array* proxies = t["proxies"].as_array()) {
      for (const auto& proxy : *proxies)
        names.insert(proxy.as_table()->at("name").value_or(std::string()));
    }
    return names;
  }

  // The agent against a server that only holds its polls: what is in the data directory
  // once it has started is what its start left there.
  void startWithoutApplies() {
    bed_->server().setHandler(
        [](const RecordedRequest&) { return MockResponse{.status = 204, .delay = 300ms}; });
    startAgent();
  }

  TempDir otherCA_;
  std::string otherCA_PEM_;
};

TEST_F(KilledAgent, DuringAppliesEveryFileIsWholeOldOrWholeNew) {
  std::mt19937 random(20261215);
  std::vector<std::set<std::string>> published;  // the proxy names of each configuration
  std::set<std::string> caTexts = {bed_->certs().caPem, otherCA_PEM_};
  int caughtMidApply = 0;
  for (int round = 0; round < 12; ++round) {
    setKnobs("VERIFY_DELAY_MS=" + std::to_string(200 + random() % 400) + "\n");
    std::vector<core::Mapping> mappings;
    std::set<std::string> names;
    for (std::size_t i = 0; i <= random() % 3; ++i) {
      mappings.push_back(testMapping("r" + std::to_string(round) + "m" + std::to_string(i), echo_.port(),
                                     freeLoopbackPort()));
      names.insert(mappings.back().id);
    }
    published.push_back(names);
    bed_->script().publish(
        tunnelTo("127.0.0.1", round % 2 ? otherCA_PEM_ : bed_->certs().caPem, mappings));
    startAgent();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 800));
    agent_->kill();
    ASSERT_TRUE(agent_->waitForExit(10s).has_value());
    caughtMidApply += !applyLeftovers().empty();

    const std::string config = configText();
    if (!config.empty() || fs::exists(bed_->data() / "frpc.toml")) {
      auto proxies = proxyNames(config);
      ASSERT_TRUE(proxies.has_value()) << "round " << round << ": frpc.toml is no TOML:\n" << config;
      EXPECT_NE(std::find(published.begin(), published.end(), *proxies), published.end())
          << "round " << round << ": frpc.toml is no configuration that was published";
    }
    if (fs::exists(bed_->data() / "ca.crt")) {
      EXPECT_TRUE(caTexts.count(contentOf(bed_->data() / "ca.crt")))
          << "round " << round << ": ca.crt is a mix";
    }
    EXPECT_EQ(contentOf(bed_->data() / "device.json"), testDeviceFile()) << "round " << round;
  }
  // Some kills must have come in the middle of an apply, or the rest shows nothing.
  EXPECT_GT(caughtMidApply, 0) << "no kill left a temporary or the candidate behind";
  startWithoutApplies();
  EXPECT_EQ(applyLeftovers(), std::vector<std::string>{});
}

TEST_F(KilledAgent, DuringEnrollmentTheDeviceFileIsWholeOldOrWholeNew) {
  std::mt19937 random(1215);
  const std::string newID = "fedcba9876543210fedcba98";
  const std::string newToken(64, 'n');
  const std::string answer = R"({"id":")" + newID + R"(","token":")" + newToken + R"("})";
  const std::string newFile = "{\n  \"id\": \"" + newID + "\",\n  \"token\": \"" + newToken + "\"\n}";
  bed_->server().setHandler([&](const RecordedRequest&) {
    return MockResponse{.status = 200,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = answer,
                        .delay = std::chrono::milliseconds(random() % 40)};
  });
  std::set<std::string> wholeFiles = {testDeviceFile(), newFile};
  for (int round = 0; round < 12; ++round) {
    writeText(bed_->data() / "device.json", testDeviceFile());
    RunningAgent enroll(MOSSGATE_CLIENT_EXE,
                        {"enroll", "-data", bed_->dataText(), "-server", bed_->server().url()},
                        bed_->environment());
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
    enroll.kill();
    ASSERT_TRUE(enroll.waitForExit(10s).has_value());
    for (const std::string& line : enroll.lines()) pastOutput_ += line + "\n";
    EXPECT_TRUE(wholeFiles.count(contentOf(bed_->data() / "device.json")))
        << "round " << round << ": " << contentOf(bed_->data() / "device.json");
  }
  extraSecrets_.push_back(newToken);
  writeText(bed_->data() / "device.json", testDeviceFile());
  startWithoutApplies();
  EXPECT_EQ(applyLeftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mossgate::testing
