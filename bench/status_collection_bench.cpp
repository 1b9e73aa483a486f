// Status collection for 1,000 running mappings whose targets are real loopback
// listeners, against a bare Asio loop of the same 1,000 connects with 16 in flight.
// Both run in the same process against the same listeners; the ratio of their
// median times is printed at the end (target: at most 1.15).
//
// A third case gives the same 1,000 mappings only 10 targets (100 mappings each) and
// counts the connects the listeners accepted per collection, with the CPU time of
// the whole process per collection (the shared event loop's thread, which does the
// work, and the listeners' thread).
//
//   cmake --preset release -DMOSSGATE_BUILD_BENCH=ON
//   cmake --build build/release --target status_collection_bench
//   build/release/bench/status_collection_bench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true      (one command line)
//
// A Linux measuring tool: it raises its own open-file limit through POSIX.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/mapping_status.h"
#include "client/tunnel/status_collection.h"
#include "core/event_loop.h"
#include "platform/open_file_limit.h"
#include "fixtures/admin_stub.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using mossgate::core::Context;
using mossgate::core::Mapping;

constexpr int kMappings = 1000;
constexpr int kSharedTargets = 10;
constexpr int kInFlight = 16;
constexpr char kPassword[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// 1,000 listeners plus the connections in flight need more than the usual 1,024.
bool enoughDescriptors(std::uint64_t wanted) {
  auto limit = mossgate::platform::raiseOpenFileLimit(wanted);
  return limit.ok() && *limit >= wanted;
}

// Loopback listeners on their own thread that accept and close at once, so accept
// queues never fill however many rounds run.
class Targets {
 public:
  explicit Targets(int count) {
    tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    for (int i = 0; i < count; ++i) {
      tcp::acceptor& acceptor = acceptors_.emplace_back(io_);
      acceptor.open(loopback.protocol());
      acceptor.bind(loopback);
      acceptor.listen();
      endpoints_.push_back(acceptor.local_endpoint());
      accept(acceptor);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Targets() {
    io_.stop();
    thread_.join();
  }
  const std::vector<tcp::endpoint>& endpoints() const { return endpoints_; }

  // Connections accepted so far, once the listeners' thread has caught up: the count
  // no longer changes for 20 ms.
  std::uint64_t settledAccepts() const {
    std::uint64_t seen = accepted_.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uint64_t now = accepted_.load();
      if (now == seen) return now;
      seen = now;
    }
  }

 private:
  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      accepted_.fetch_add(1, std::memory_order_relaxed);
      socket.close(ec);
      accept(acceptor);
    });
  }

  asio::io_context io_{1};
  std::deque<tcp::acceptor> acceptors_;
  std::vector<tcp::endpoint> endpoints_;
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

// The baseline: the same connects, 16 at a time, closed at once, nothing else.
class BareConnects {
 public:
  explicit BareConnects(const std::vector<tcp::endpoint>& endpoints) : endpoints_(endpoints) {}

  int run() {
    asio::io_context io(1);
    next_ = 0;
    connected_ = 0;
    std::deque<tcp::socket> sockets;
    for (int i = 0; i < kInFlight; ++i) start(sockets.emplace_back(io));
    io.run();
    return connected_;
  }

 private:
  void start(tcp::socket& socket) {
    if (next_ >= endpoints_.size()) return;
    socket.async_connect(endpoints_[next_++], [this, &socket](boost::system::error_code ec) {
      if (!ec) ++connected_;
      socket.close(ec);
      start(socket);
    });
  }

  const std::vector<tcp::endpoint>& endpoints_;
  std::size_t next_ = 0;
  int connected_ = 0;
};

struct World {
  Targets targets{kMappings};
  std::unique_ptr<mossgate::testing::AdminStub> admin;
  std::vector<Mapping> mappings;        // each on a listener of its own
  std::vector<Mapping> sharedMappings;  // the same, on the first 10 listeners
};

World& world() {
  static World* w = [] {
    auto* created = new World();
    char id[32];
    std::string entries;
    for (int i = 0; i < kMappings; ++i) {
      std::snprintf(id, sizeof id, "%024x", 0x5eed0000 + i);
      Mapping m;
      m.id = id;
      m.device = "0123456789abcdef01234567";
      m.name = "bench " + std::to_string(i);
      m.target = "127.0.0.1";
      m.local = created->targets.endpoints()[i].port();
      m.remote = 20000 + i;
      m.enabled = true;
      created->mappings.push_back(m);
      m.local = created->targets.endpoints()[i % kSharedTargets].port();
      created->sharedMappings.push_back(m);
      m.local = created->mappings.back().local;
      entries += std::string(i ? "," : "") + R"({"name":")" + m.device + "." + m.id +
                 R"(","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:)" +
                 std::to_string(m.local) + R"("})";
    }
    auto admin = mossgate::testing::AdminStub::start(kPassword);
    if (!admin.ok()) {
      std::fprintf(stderr, "admin stand-in: %s\n", admin.error().message().c_str());
      std::exit(1);
    }
    created->admin = std::move(*admin);
    created->admin->setAnswer({.status = 200, .body = "{\"tcp\":[" + entries + "],\"udp\":[]}"});
    return created;
  }();
  return *w;
}

// Repeated collections of `mappings`, each checked to give "ready" everywhere; the
// connects the listeners accepted per collection go into the counter "connects".
void collectRepeatedly(benchmark::State& state, const std::vector<Mapping>& mappings) {
  World& w = world();
  Context ctx = Context::background();
  std::string address = w.admin->address();
  std::uint64_t acceptedBefore = w.targets.settledAccepts();
  for (auto _ : state) {
    auto results = mossgate::client::readResults(mossgate::core::sharedEventLoop(), ctx, address,
                                                 kPassword, mappings);
    state.PauseTiming();
    for (const auto& r : results) {
      if (r.status != mossgate::client::kStatusReady) {
        state.SkipWithError(("a mapping is " + r.status + ", not ready").c_str());
        break;
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMappings);
  double accepted = static_cast<double>(w.targets.settledAccepts() - acceptedBefore);
  state.counters["connects"] = accepted / static_cast<double>(state.iterations());
}

void BM_StatusCollection(benchmark::State& state) { collectRepeatedly(state, world().mappings); }
// The collection runs on the shared event loop's thread while the calling thread waits,
// so the CPU figures of all three cases are the whole process's.
BENCHMARK(BM_StatusCollection)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_StatusCollectionTenTargets(benchmark::State& state) {
  collectRepeatedly(state, world().sharedMappings);
}
BENCHMARK(BM_StatusCollectionTenTargets)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareConnects(benchmark::State& state) {
  BareConnects loop(world().targets.endpoints());
  for (auto _ : state) {
    if (loop.run() != kMappings) state.SkipWithError("a loopback connect failed");
  }
  state.SetItemsProcessed(state.iterations() * kMappings);
}
BENCHMARK(BM_BareConnects)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The console output, then the ratio of the two medians (or of the single runs) and
// the figures of the ten-target case.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}  // plain text, fit for the README

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      Figures figures{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), 0};
      auto connects = run.counters.find("connects");
      if (connects != run.counters.end()) figures.connects = connects->second.value;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = figures;
      } else if (run.run_type == Run::RT_Iteration) {
        singles_[name] = figures;
      }
    }
  }

  void printRatio() const {
    const auto& times = medians_.empty() ? singles_ : medians_;
    const char* kind = medians_.empty() ? "last run" : "medians";
    auto collected = times.find("BM_StatusCollection");
    auto bare = times.find("BM_BareConnects");
    if (collected != times.end() && bare != times.end() && bare->second.real > 0) {
      std::printf(
          "\nstatus collection %.2f ms, bare connects %.2f ms (%s): ratio %.2f (target <= "
          "1.15); CPU of the process %.2f ms against %.2f ms, ratio %.2f\n",
          collected->second.real, bare->second.real, kind, collected->second.real / bare->second.real,
          collected->second.cpu, bare->second.cpu,
          bare->second.cpu > 0 ? collected->second.cpu / bare->second.cpu : 0.0);
    }
    auto shared = times.find("BM_StatusCollectionTenTargets");
    if (shared != times.end()) {
      std::printf(
          "1,000 mappings on %d targets (%s): %.1f connects per collection (target %d), "
          "%.2f ms real, %.2f ms CPU of the process per collection\n",
          kSharedTargets, kind, shared->second.connects, kSharedTargets, shared->second.real,
          shared->second.cpu);
    }
  }

 private:
  struct Figures {
    double real;
    double cpu;
    double connects;
  };
  std::map<std::string, Figures> medians_;
  std::map<std::string, Figures> singles_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!enoughDescriptors(kMappings * 2 + 256)) {
    std::fprintf(stderr, "cannot raise the open-file limit to %d\n", kMappings * 2 + 256);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  world();  // listeners and the admin stand-in exist before any timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
