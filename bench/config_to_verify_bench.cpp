// From the management server's answer with a new configuration to `frpc verify` started
// for it: the agent's own latency (target: under 5 ms), for a small configuration and
// for one of 1,000 mappings.
//
//   cmake --preset release -DMOSSGATE_BUILD_BENCH=ON
//   cmake --build build/release -j2 --target config_to_verify_bench
//   build/release/bench/config_to_verify_bench [--passes N]
//
// An in-process HTTPS management server (the tests' mock server, trusted through
// SSL_CERT_FILE) answers every configuration poll at once with the next revision. Each
// pass is one pass of the sync loop, Agent::syncOnce, with the agent's real management
// client, JSON reader, checks, renderer, file writes and child start; its frpc is
// verify-recorder, which notes the moment its main began. The first pass starts that
// frpc and is not counted; every counted pass reloads it, as a running agent does.
//
// "sent": the moment the server's write of the whole answer completed. The server's
// thread could be late to note it, which would flatter the agent, so the moment the
// write began is kept too: that bound is never flattering. "alone": the same recorder
// started by the same spawner with nothing else before it, the part of every figure
// that is process start rather than the agent's work.
//
// A Linux measuring tool: the recorder's clock (CLOCK_MONOTONIC) is steady_clock here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/agent/agent.h"
#include "client/api/client_api.h"
#include "core/event_loop.h"
#include "core/json.h"
#include "core/records.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/agent_test_bed.h"
#include "platform/process.h"
#include "sample_mapping.h"

namespace {

using namespace mossgate;
// The fixtures', not GoogleTest's, which the test bed's headers bring in too.
namespace testing = mossgate::testing;
using testing::MockResponse;
using testing::RecordedRequest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultPasses = 40;
constexpr double kTargetMillis = 5.0;
constexpr char kTimesVariable[] = "MOSSGATE_VERIFY_TIMES";
constexpr char kConfigPath[] = "/api/device/config";

std::int64_t nanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double millisBetween(std::int64_t from, std::int64_t to) { return (to - from) / 1e6; }

// What a server sends a device with `count` mappings.
core::Snapshot configuration(int count, const std::string& caPem) {
  core::Snapshot s;
  s.alias = "bench";
  s.host = "frp.example.com";
  s.port = 7000;
  s.token = std::string(48, 't');
  s.ca = caPem;
  for (int i = 0; i < count; ++i) s.mappings.push_back(bench::sampleMapping(i));
  return s;
}

// Every moment the recorder noted so far, in order.
std::vector<std::int64_t> verifyStarts(const fs::path& file) {
  std::vector<std::int64_t> starts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) starts.push_back(std::stoll(line));
  return starts;
}

struct Figures {
  std::vector<double> fromSent;        // write of the answer completed -> verify started
  std::vector<double> fromWriteStart;  // write of the answer began -> verify started
};

// When the server began and finished writing the answer of each revision. The server's
// thread may note the end after the agent has read the answer, so readers wait for it.
class AnswerMoments {
 public:
  void began(std::uint64_t revision) {
    std::lock_guard lock(mu_);
    began_[revision] = nanosNow();
  }
  void sent(std::uint64_t revision) {
    std::lock_guard lock(mu_);
    sent_[revision] = nanosNow();
    noted_.notify_all();
  }
  std::pair<std::int64_t, std::int64_t> of(std::uint64_t revision) {
    std::unique_lock lock(mu_);
    noted_.wait(lock, [&] { return sent_.count(revision) != 0; });
    return {began_.at(revision), sent_.at(revision)};
  }

 private:
  std::mutex mu_;
  std::condition_variable noted_;
  std::map<std::uint64_t, std::int64_t> began_, sent_;
};

// `passes` counted passes of the sync loop against answers of `mappings` mappings.
core::Result<Figures> measure(testing::MockServer& server, const std::string& caPem, int mappings,
                              int passes) {
  testing::TempDir work;
  fs::path dataDir = work.path() / "data";
  fs::create_directory(dataDir);
  fs::path times = work.path() / "verify-times";
  testing::ScopedEnv recordTo(kTimesVariable, times.string());

  client::Options options;
  options.data = dataDir.string();
  options.frpc = MOSSGATE_VERIFY_RECORDER;
  options.server = server.url();
  core::Credentials creds{std::string(24, 'i'), std::string(64, 'k')};
  client::Agent agent(core::sharedEventLoop(), client::newAPI(creds, options), options, creds);

  core::Snapshot answer = configuration(mappings, caPem);
  AnswerMoments moments;
  server.setHandler([&](const RecordedRequest& request) {
    if (request.path != kConfigPath) return MockResponse::json(404, R"({"error":"not here"})");
    std::uint64_t revision = ++answer.revision;
    MockResponse response = MockResponse::json(200, core::json::encode(answer));
    response.onSent = [&moments, revision] { moments.sent(revision); };
    moments.began(revision);  // the server writes as soon as this returns
    return response;
  });

  Figures figures;
  core::Context ctx = core::Context::background();
  for (int pass = 0; pass <= passes; ++pass) {
    if (core::Status synced = agent.syncOnce(ctx); !synced.ok()) {
      return core::Error::wrap(synced.error(), "a sync pass failed");
    }
    auto [began, sent] = moments.of(static_cast<std::uint64_t>(pass) + 1);
    std::vector<std::int64_t> starts = verifyStarts(times);
    if (starts.size() != static_cast<std::size_t>(pass + 1)) {
      return core::Error("frpc verify did not run once per pass");
    }
    if (pass == 0) continue;  // that pass started frpc
    figures.fromSent.push_back(millisBetween(sent, starts.back()));
    figures.fromWriteStart.push_back(millisBetween(began, starts.back()));
  }
  server.setHandler(nullptr);
  agent.stopTunnel();
  return figures;
}

// The recorder started the way the agent starts frpc commands, with nothing before it.
core::Result<std::vector<double>> recorderAlone(int passes) {
  testing::TempDir work;
  fs::path times = work.path() / "verify-times";
  testing::ScopedEnv recordTo(kTimesVariable, times.string());
  std::vector<double> figures;
  for (int pass = 0; pass < passes; ++pass) {
    std::int64_t before = nanosNow();
    core::Status ran = platform::runToEnd(core::Context::background(), MOSSGATE_VERIFY_RECORDER,
                                          {"verify", "-c", "unused.toml"});
    if (!ran.ok()) return ran.error();
    std::vector<std::int64_t> starts = verifyStarts(times);
    if (starts.size() != static_cast<std::size_t>(pass + 1)) return core::Error("no moment noted");
    figures.push_back(millisBetween(before, starts.back()));
  }
  return figures;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

void printRow(const char* what, const std::vector<double>& values) {
  std::printf("%-34s %8.3f %8.3f %8.3f %8.3f\n", what, quantile(values, 0.5), quantile(values, 0.9),
              quantile(values, 0.0), quantile(values, 1.0));
}

int passesFrom(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return kDefaultPasses;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = passesFrom(argc, argv);
  auto bed = mossgate::testing::AgentTestBed::start({.scripted = false, .enrolled = false});
  if (!bed.ok()) {
    std::fprintf(stderr, "mock server: %s\n", bed.error().message().c_str());
    return 1;
  }
  (*bed)->trustInThisProcess();
  mossgate::testing::MockServer& server = (*bed)->server();
  const std::string& caPem = (*bed)->certs().caPem;

  std::printf("%d passes each; milliseconds          median      p90      min      max\n", passes);
  bool met = true;
  for (int mappings : {10, 1000}) {
    auto figures = measure(server, caPem, mappings, passes);
    if (!figures.ok()) {
      std::fprintf(stderr, "%d mappings: %s\n", mappings, figures.error().message().c_str());
      return 1;
    }
    std::string label = std::to_string(mappings) + " mappings, from sent";
    printRow(label.c_str(), figures->fromSent);
    label = std::to_string(mappings) + " mappings, from write start";
    printRow(label.c_str(), figures->fromWriteStart);
    met = met && quantile(figures->fromSent, 0.5) < kTargetMillis;
  }
  auto alone = recorderAlone(passes);
  if (!alone.ok()) {
    std::fprintf(stderr, "recorder alone: %s\n", alone.error().message().c_str());
    return 1;
  }
  printRow("recorder alone (spawn to its main)", *alone);
  std::printf("\nmedian from sent %s the target of %.0f ms\n", met ? "within" : "above", kTargetMillis);
  return 0;
}
