// Status collection for 1,000 running mappings whose targets are real loopback
// listeners, against a bare Asio loop of the same 1,000 connects with 16 in flight.
// Both run in the same process against the same listeners; the ratio of their
// median times is printed at the end (target: at most 1.15).
//
//   cmake --preset release -DMOSSGATE_BUILD_BENCH=ON
//   cmake --build build/release --target status_collection_bench
//   build/release/bench/status_collection_bench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true      (one command line)
//
// A Linux measuring tool: it raises its own open-file limit through POSIX.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "platform/open_file_limit.h"
#include "fixtures/admin_stub.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using mossgate::core::Context;
using mossgate::core::Mapping;

constexpr int kMappings = 1000;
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

 private:
  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.close(ec);
      accept(acceptor);
    });
  }

  asio::io_context io_{1};
  std::deque<tcp::acceptor> acceptors_;
  std::vector<tcp::endpoint> endpoints_;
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
  std::vector<Mapping> mappings;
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

void BM_StatusCollection(benchmark::State& state) {
  World& w = world();
  Context ctx = Context::background();
  std::string address = w.admin->address();
  for (auto _ : state) {
    auto results = mossgate::client::readResults(ctx, address, kPassword, w.mappings);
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
}
BENCHMARK(BM_StatusCollection)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareConnects(benchmark::State& state) {
  BareConnects loop(world().targets.endpoints());
  for (auto _ : state) {
    if (loop.run() != kMappings) state.SkipWithError("a loopback connect failed");
  }
  state.SetItemsProcessed(state.iterations() * kMappings);
}
BENCHMARK(BM_BareConnects)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console output, then the ratio of the two medians (or of the single runs).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}  // plain text, fit for the README

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        singles_[name] = run.GetAdjustedRealTime();
      }
    }
  }

  void printRatio() const {
    const auto& times = medians_.empty() ? singles_ : medians_;
    auto collected = times.find("BM_StatusCollection");
    auto bare = times.find("BM_BareConnects");
    if (collected == times.end() || bare == times.end() || bare->second <= 0) return;
    std::printf(
        "\nstatus collection %.2f ms, bare connects %.2f ms (%s): ratio %.2f (target <= 1.15)\n",
        collected->second, bare->second, medians_.empty() ? "last run" : "medians",
        collected->second / bare->second);
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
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
