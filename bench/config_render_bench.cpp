// Decoding, checking and rendering a 1 MiB configuration (about 4,000 mappings) against
// a bare Boost.JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <iostream>
#include <map>
#include <string>

#include "client/tunnel/tunnel_config.h"
#include "core/json.h"
#include "core/records.h"
#include "sample_mapping.h"

namespace {

using namespace mossgate;

// A configuration as the server sends it, grown until it holds about 1 MiB.
const std::string& configuration() {
  static const std::string text = [] {
    core::Snapshot s;
    s.revision = 42;
    s.alias = "bench";
    s.host = "frp.example.com";
    s.port = 7000;
    s.token = std::string(48, 't');
    s.ca = "-----BEGIN CERTIFICATE-----\n" + std::string(600, 'A') + "\n-----END CERTIFICATE-----\n";
    // The encoded size grows by each mapping's own text and a comma between two, so it is
    // counted as it grows rather than by encoding the whole snapshot again each time.
    std::size_t size = core::json::encode(s).size();
    for (int i = 0; size < 1024 * 1024; ++i) {
      core::Mapping m = bench::sampleMapping(i);
      size += core::json::encode(m).size() + (s.mappings.empty() ? 0 : 1);
      s.mappings.push_back(m);
    }
    return core::json::encode(s);
  }();
  return text;
}

void BM_BareBoostJsonParse(benchmark::State& state) {
  const std::string& text = configuration();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeCheckRender(benchmark::State& state) {
  const std::string& text = configuration();
  core::Credentials creds{std::string(24, 'i'), std::string(64, 'k')};
  std::size_t mappings = 0;
  for (auto _ : state) {
    core::Snapshot s;
    if (!core::json::decode(text, s).ok() || !client::checkEndpoint(s).ok() ||
        !client::checkMappings(s).ok()) {
      state.SkipWithError("the configuration was refused");
      return;
    }
    std::string toml =
        client::renderConfig({s, creds, "/var/lib/mossgate", "127.0.0.1:41234", std::string(48, 'a')});
    benchmark::DoNotOptimize(toml);
    mappings = s.mappings.size();
  }
  state.counters["mappings"] = static_cast<double>(mappings);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_BareBoostJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCheckRender)->Unit(benchmark::kMillisecond);

// Prints the ratio of the medians (or means, without repetitions) after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      bool summary = run.run_type == Run::RT_Aggregate;
      if (summary && run.aggregate_name != "median") continue;
      if (!summary && seenAggregate_) continue;
      seenAggregate_ = seenAggregate_ || summary;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double bare = times_["BM_BareBoostJsonParse"], ours = times_["BM_DecodeCheckRender"];
    std::cout << "config bytes: " << configuration().size() << "\n";
    if (bare > 0) std::cout << "ratio decode+check+render / bare parse: " << ours / bare << "\n";
  }

 private:
  bool seenAggregate_ = false;
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
