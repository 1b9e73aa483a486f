#include "agent_under_faults.h"

#include <regex>

#include "fixtures/file_text.h"
#include "fixtures/frpc_standin.h"
#include "fixtures/processes.h"

namespace mossgate::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandLineWatch::CommandLineWatch()
    : thread_([this] {
        while (!stop_) {
          sampleOnce();
          std::this_thread::sleep_for(50ms);
        }
      }) {}

CommandLineWatch::~CommandLineWatch() {
  stop_ = true;
  thread_.join();
}

std::set<std::string> CommandLineWatch::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void CommandLineWatch::sampleOnce() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names. Other entries, such as "self", are skipped, as
    // std::stol would throw on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = rawCommandLine(std::stol(name));
    if (line.empty()) continue;
    std::lock_guard lock(mu_);
    seen_.insert(std::move(line));
  }
}

void AgentUnderFaults::SetUp() {
  auto bed = AgentTestBed::start(bedOptions());
  ASSERT_TRUE(bed.ok()) << bed.error().message();
  bed_ = std::move(*bed);
  setKnobs("");
  commandLines_ = std::make_unique<CommandLineWatch>();
}

void AgentUnderFaults::TearDown() {
  if (agent_) {
    agent_->interrupt();
    if (!agent_->waitForExit(10s)) agent_->kill();
  }
  // The agent object is kept after its process ends because the check still reads its lines. The
  // watch goes after the check, which reads seen().
  if (!IsSkipped()) expectNoSecretLeaked();
  commandLines_.reset();
}

core::Mapping AgentUnderFaults::publishOne(const std::string& tag) {
  core::Mapping m = testMapping(tag, echo_.port(), freeLoopbackPort());
  bed_->script().publish(tunnelTo("127.0.0.1", bed_->certs().caPem, {m}));
  return m;
}

void AgentUnderFaults::startAgent(const std::string& frpc, const std::string& server) {
  keepOutput();
  EnvironmentChanges env = bed_->environment();
  env["FRPC_STANDIN_KNOBS"] = (bed_->work() / "knobs").string();
  agent_ = std::make_unique<RunningAgent>(
      MOSSGATE_CLIENT_EXE,
      std::vector<std::string>{"run", "-data", bed_->dataText(), "-server",
                               server.empty() ? bed_->url() : server, "-listen", "127.0.0.1:0", "-frpc",
                               frpc.empty() ? standInFrpcPath() : frpc},
      env);
  auto line = agent_->waitForLine("Client dashboard:", 30s);
  ASSERT_TRUE(line) << "the agent did not start";
  port_ = dashboardPort(*line);
}

void AgentUnderFaults::setKnobs(const std::string& lines) { writeText(bed_->work() / "knobs", lines); }

::testing::AssertionResult AgentUnderFaults::rowsAre(const Rows& wanted, std::chrono::seconds timeout) {
  return waitForRows(port_, wanted, timeout, [this] { return agent_->lines(); });
}

bool AgentUnderFaults::stateIs(std::string_view state, std::chrono::seconds timeout) {
  return waitForState(port_, state, timeout);
}

std::string AgentUnderFaults::configText() {
  fs::path config = bed_->data() / "frpc.toml";
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) return {};
  std::string text = contentOf(config);
  std::smatch password;
  if (std::regex_search(text, password, std::regex(R"re(webServer\.password = "([0-9a-f]+)")re"))) {
    adminPasswords_.insert(password[1]);
  }
  return text;
}

std::vector<std::string> AgentUnderFaults::applyLeftovers() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(bed_->data())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".frp-", 0) == 0 || name == "frpc.toml.next.toml") found.push_back(name);
  }
  return found;
}

void AgentUnderFaults::keepOutput() {
  if (!agent_) return;
  for (const std::string& line : agent_->lines()) pastOutput_ += line + "\n";
}

void AgentUnderFaults::expectNoSecretLeaked() {
  configText();  // the admin password of the last frpc.toml
  std::vector<std::string> secrets = {kTestDeviceToken, kTestFrpToken};
  secrets.insert(secrets.end(), adminPasswords_.begin(), adminPasswords_.end());
  secrets.insert(secrets.end(), extraSecrets_.begin(), extraSecrets_.end());

  std::vector<std::pair<std::string, std::string>> places;  // what, text
  places.emplace_back("the output of earlier runs", pastOutput_);
  if (agent_) {
    std::string output;
    for (const std::string& line : agent_->lines()) output += line + "\n";
    places.emplace_back("the agent's output", output);
  }
  for (const std::string& line : commandLines_->seen()) places.emplace_back("a command line", line);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(bed_->data(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "device.json" || name == "frpc.toml") continue;
    places.emplace_back(entry.path().string(), contentOf(entry.path()));
  }
  for (const auto& [where, text] : places) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos)
          << "a secret in " << where << ": " << text.substr(0, 300);
    }
  }
}

}  // namespace mossgate::testing
