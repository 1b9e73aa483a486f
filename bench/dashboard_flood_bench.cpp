// GET /status of the running agent while other local processes flood its dashboard,
// and the agent's resident memory meanwhile.
//
//   cmake --preset release -DMOSSGATE_BUILD_BENCH=ON
//   cmake --build build/release -j2 --target dashboard_flood_bench mossgate-client frpc-standin
//   build/release/bench/dashboard_flood_bench [--seconds 10] [--traffic 200]
//       [--half-sent 400] [--bodies 100] [--slow-ms 5000]
//
// The release agent (`run`, with the stand-in frpc) talks to the tests' in-process HTTPS
// management server, which holds every configuration poll and answers /traffic-history
// only after --slow-ms. First /status is timed alone for --seconds; then, for as long,
// while the flood runs on a thread of its own:
//   - --traffic connections each ask /traffic-history, again as soon as an answer came;
//   - --half-sent connections each send part of a request header and wait;
//   - --bodies connections each announce a 1 MiB body and send it as fast as it is taken;
// every flood connection that the agent closes is opened again at once. /status is asked
// one request at a time, each on a new connection, with a 10 s limit (a request not
// answered in that time counts as unanswered). VmRSS of the agent is sampled every
// 100 ms. Printed: p50, p99 and the largest /status latency of each phase, the answers
// the flood got, and VmRSS before, at its peak during the flood, and 2 s after it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "fixtures/mock_server.h"
#include "fixtures/running_agent.h"
#include "fixtures/temp_dir.h"
#include "platform/open_file_limit.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mossgate::testing::MockResponse;
using mossgate::testing::RecordedRequest;

struct Settings {
  int seconds = 10;
  int traffic = 200;
  int halfSent = 400;
  int bodies = 100;
  int slowMs = 5000;
};

std::string summaryOf24() {
  std::string list;
  for (int i = 0; i < 24; ++i) {
    list += std::string(i ? "," : "") +
            R"({"at":"2027-01-03T00:00:00Z","observed":true,"upload":1,"download":2})";
  }
  return R"({"today":{"upload":5,"download":6},"buckets":[)" + list + "]}";
}

double vmRssMiB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One GET /status on a new connection: the time to the whole answer, or nothing when it
// is not a 200 with a body within `limit`.
std::optional<Clock::duration> timeStatus(std::uint16_t port, const std::string& host,
                                          Clock::duration limit) {
  asio::io_context io;
  tcp::socket s(io);
  std::string request = "GET /status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string received;
  std::array<char, 16384> chunk{};
  bool ended = false;
  asio::steady_timer timer(io, limit);
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) s.close();
  });
  std::function<void()> readMore = [&] {
    s.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (ec) {
        ended = ec == asio::error::eof;
        timer.cancel();
        return;
      }
      readMore();
    });
  };
  auto started = Clock::now();
  s.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code ec) {
        if (ec) {
          timer.cancel();
          return;
        }
        asio::async_write(s, asio::buffer(request), [&](boost::system::error_code written, std::size_t) {
          if (written) {
            timer.cancel();
            return;
          }
          readMore();
        });
      });
  io.run();
  auto took = Clock::now() - started;
  if (!ended || received.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 ||
      received.find("\"mappings\"") == std::string::npos) {
    return std::nullopt;
  }
  return took;
}

// The flooding clients, all on one thread. Each kind keeps its connections open and
// opens a closed one again at once.
class Flood {
 public:
  Flood(std::uint16_t port, std::string host, const Settings& settings)
      : endpoint_(asio::ip::address_v4::loopback(), port), host_(std::move(host)) {
    for (int i = 0; i < settings.traffic; ++i) open(Kind::kTraffic);
    for (int i = 0; i < settings.halfSent; ++i) open(Kind::kHalfSent);
    for (int i = 0; i < settings.bodies; ++i) open(Kind::kBody);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Flood() {
    io_.stop();
    thread_.join();
  }

  // Answers received, by their status line's code, and connections opened.
  std::map<std::string, long> answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  long opened() const { return opened_; }

 private:
  enum class Kind { kTraffic, kHalfSent, kBody };
  struct Client {
    explicit Client(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string received;
    std::array<char, 4096> chunk{};
  };

  void open(Kind kind) {
    auto client = std::make_shared<Client>(io_);
    client->socket.async_connect(endpoint_, [this, client, kind](boost::system::error_code ec) {
      ++opened_;
      if (ec) return again(kind);
      if (kind == Kind::kTraffic) send(client, kind, trafficRequest());
      if (kind == Kind::kHalfSent)
        send(client, kind, "GET /status HTTP/1.1\r\nHost: " + host_ + "\r\nX-Wait: ");
      if (kind == Kind::kBody) {
        send(client, kind,
             "GET /status HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 1048576\r\n\r\n");
        streamBody(client);
      }
      read(client, kind);
    });
  }

  // A closed connection is opened again after a moment, so the flood does not spend
  // every local port in a tight loop of connects.
  void again(Kind kind) {
    auto timer = std::make_shared<asio::steady_timer>(io_, 20ms);
    timer->async_wait([this, timer, kind](boost::system::error_code) { open(kind); });
  }

  std::string trafficRequest() const {
    return "GET /traffic-history?range=24h HTTP/1.1\r\nHost: " + host_ +
           "\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  }

  void send(const std::shared_ptr<Client>& client, Kind kind, std::string bytes) {
    auto text = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(client->socket, asio::buffer(*text),
                      [text, client, kind](boost::system::error_code, std::size_t) {});
  }

  void streamBody(const std::shared_ptr<Client>& client) {
    static const std::string kChunk(64 * 1024, 'b');
    asio::async_write(client->socket, asio::buffer(kChunk),
                      [this, client](boost::system::error_code ec, std::size_t) {
                        if (!ec) streamBody(client);
                      });
  }

  void read(const std::shared_ptr<Client>& client, Kind kind) {
    client->socket.async_read_some(asio::buffer(client->chunk),
                                   [this, client, kind](boost::system::error_code ec, std::size_t n) {
                                     client->received.append(client->chunk.data(), n);
                                     countAnswers(*client, kind);
                                     if (ec) {
                                       boost::system::error_code ignored;
                                       client->socket.close(ignored);
                                       return again(kind);
                                     }
                                     read(client, kind);
                                   });
  }

  // Each whole answer (head and Content-Length's body) is counted; a /traffic-history
  // client asks again at once.
  void countAnswers(Client& client, Kind kind) {
    for (;;) {
      std::size_t end = client.received.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::size_t at = client.received.find("Content-Length: ");
      std::size_t length =
          at == std::string::npos || at > end ? 0 : std::stoul(client.received.substr(at + 16));
      if (client.received.size() < end + 4 + length) return;
      std::string code = client.received.substr(9, 3);
      client.received.erase(0, end + 4 + length);
      {
        std::lock_guard lock(mu_);
        ++answers_[(kind == Kind::kTraffic ? "traffic-history "
                    : kind == Kind::kBody  ? "body "
                                           : "half-sent ") +
                   code];
      }
      if (kind == Kind::kTraffic) {
        auto again = std::make_shared<std::string>(trafficRequest());
        asio::async_write(client.socket, asio::buffer(*again),
                          [again](boost::system::error_code, std::size_t) {});
      }
    }
  }

  asio::io_context io_;
  tcp::endpoint endpoint_;
  std::string host_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, long> answers_;
  std::atomic<long> opened_{0};
};

struct Phase {
  std::vector<double> ms;  // answered /status requests
  int unanswered = 0;
  double rssPeak = 0;
};

// /status one request after another for `length`, sampling VmRSS every 100 ms.
Phase measure(std::uint16_t port, const std::string& host, long pid, Clock::duration length) {
  Phase phase;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      phase.rssPeak = std::max(phase.rssPeak, vmRssMiB(pid));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto end = Clock::now() + length;
  while (Clock::now() < end) {
    auto took = timeStatus(port, host, 10s);
    if (took) {
      phase.ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
    } else {
      ++phase.unanswered;
    }
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  sampler.join();
  std::sort(phase.ms.begin(), phase.ms.end());
  return phase;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void print(const char* name, const Phase& phase) {
  std::printf(
      "  %-14s answered %5zu  unanswered (10 s) %3d  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  "
      "VmRSS peak %7.2f MiB\n",
      name, phase.ms.size(), phase.unanswered, percentile(phase.ms, 0.5), percentile(phase.ms, 0.99),
      phase.ms.empty() ? 0.0 : phase.ms.back(), phase.rssPeak);
}

Settings parse(int argc, char** argv) {
  Settings s;
  std::map<std::string, int*> options = {{"--seconds", &s.seconds},
                                         {"--traffic", &s.traffic},
                                         {"--half-sent", &s.halfSent},
                                         {"--bodies", &s.bodies},
                                         {"--slow-ms", &s.slowMs}};
  for (int i = 1; i + 1 < argc; i += 2) {
    auto found = options.find(argv[i]);
    if (found == options.end()) {
      std::fprintf(stderr, "dashboard_flood_bench: unknown option %s\n", argv[i]);
      std::exit(2);
    }
    *found->second = std::stoi(argv[i + 1]);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);
  auto wanted =
      static_cast<std::uint64_t>(2 * (settings.traffic + settings.halfSent + settings.bodies) + 1024);
  auto limit = mossgate::platform::raiseOpenFileLimit(wanted);
  if (!limit.ok() || *limit < wanted) {
    std::fprintf(stderr, "dashboard_flood_bench: cannot open %llu files\n",
                 static_cast<unsigned long long>(wanted));
    return 1;
  }

  auto mock = mossgate::testing::MockServer::start();
  if (!mock.ok()) {
    std::fprintf(stderr, "dashboard_flood_bench: %s\n", mock.error().message().c_str());
    return 1;
  }
  auto slow = std::chrono::milliseconds(settings.slowMs);
  (*mock)->setHandler([slow](const RecordedRequest& r) {
    if (r.path != "/api/device/traffic-history") return MockResponse{.status = 204, .delay = 20s};
    MockResponse answer = MockResponse::json(200, summaryOf24());
    answer.delay = slow;
    return answer;
  });

  mossgate::testing::TempDir data;
  std::ofstream(data.path() / "device.json", std::ios::binary)
      << "{\n  \"id\": \"" << std::string(24, 'd') << "\",\n  \"token\": \"" << std::string(64, 't')
      << "\"\n}";
  mossgate::testing::RunningAgent agent(MOSSGATE_CLIENT_EXE,
                                        {"run", "-data", data.path().string(), "-server", (*mock)->url(),
                                         "-listen", "127.0.0.1:0", "-frpc", MOSSGATE_FRPC_STANDIN},
                                        {{"SSL_CERT_FILE", (*mock)->caFile().string()},
                                         {"HTTPS_PROXY", std::nullopt},
                                         {"https_proxy", std::nullopt},
                                         {"FRPC_STANDIN_RECORD", (data.path() / "record").string()}});
  auto line = agent.waitForLine("Client dashboard:", 20s);
  if (!line) {
    std::fprintf(stderr, "dashboard_flood_bench: the agent did not start\n");
    return 1;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(mossgate::testing::dashboardPort(*line)));
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::this_thread::sleep_for(2s);

  std::printf(
      "dashboard_flood_bench: agent pid %ld, dashboard %s; flood: %d /traffic-history "
      "(server answers after %d ms), %d half-sent headers, %d bodies; %d s per phase\n",
      agent.pid(), host.c_str(), settings.traffic, settings.slowMs, settings.halfSent, settings.bodies,
      settings.seconds);
  double before = vmRssMiB(agent.pid());
  Phase quiet = measure(port, host, agent.pid(), std::chrono::seconds(settings.seconds));
  Phase flooded;
  std::map<std::string, long> answers;
  long opened = 0;
  {
    Flood flood(port, host, settings);
    std::this_thread::sleep_for(1s);
    flooded = measure(port, host, agent.pid(), std::chrono::seconds(settings.seconds));
    answers = flood.answers();
    opened = flood.opened();
  }
  std::this_thread::sleep_for(2s);
  double after = vmRssMiB(agent.pid());

  std::printf("  VmRSS before %7.2f MiB, 2 s after the flood %7.2f MiB\n", before, after);
  print("alone", quiet);
  print("under flood", flooded);
  std::printf("  flood: %ld connections opened; answers:", opened);
  for (const auto& [what, count] : answers) std::printf(" %s x%ld;", what.c_str(), count);
  auto requests = (*mock)->requests();
  std::printf("\n  management server: %zu traffic-history calls\n",
              static_cast<std::size_t>(std::count_if(
                  requests.begin(), requests.end(),
                  [](const RecordedRequest& r) { return r.path == "/api/device/traffic-history"; })));
  agent.interrupt();
  agent.waitForExit(10s);
  return 0;
}
