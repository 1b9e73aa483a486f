// The stand-in frpc run as a program: what its verify accepts, its admin interface, the
// loopback tunnels it publishes, reload, and the knobs tests use to bend it.
#include "fixtures/frpc_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "fixtures/echo_server.h"
#include "fixtures/file_text.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"

namespace mossgate::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// SetUp sets the password but no user, so this name has to equal the admin user that
// writeFrpcConfig puts in the file by itself; otherwise the 200 case of the credentials test would
// get 401.
const std::string kAdminUser = "agent";
// The verify test sets no adminPassword, yet searches the written file for this exact value, so it
// also has to equal the default of FrpcConfigOptions.
const std::string kPassword = "0123456789abcdef0123456789abcdef0123456789abcdef";

// What adminGet brings back. A failed connection, write or read leaves the initial values, so a
// test comparing status with 200 or 404 fails plainly and needs no error path of its own.
struct HttpAnswer {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string contentType;
};

// Sends one GET and waits for the answer. Connect, write and read are nested callbacks; an error
// in one returns without starting the next, which leaves no work behind and lets io.run() end with
// the answer untouched. Pass std::nullopt to send no Authorization header at all.
HttpAnswer adminGet(std::uint16_t port, const std::string& target,
                    const std::optional<std::string>& credentials) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (credentials) {
    // The string is first made large enough for the encoding, then cut to the count encode
    // returns. The agent's credentials are "agent:" plus 48 characters, 54 in all, which gives 72
    // characters of base64.
    std::string encoded(beast::detail::base64::encoded_size(credentials->size()), '\0');
    encoded.resize(
        beast::detail::base64::encode(encoded.data(), credentials->data(), credentials->size()));
    request.set(http::field::authorization, "Basic " + encoded);
  }
  http::response<http::string_body> response;
  HttpAnswer answer;
  // Set once and never renewed, so the 10 s cover connect, write and read together. A tcp_stream
  // applies its deadline to asynchronous operations only, which is why this simple request uses
  // callbacks.
  stream.expires_after(10s);
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
          if (ec) return;
          http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            // Reached only after the whole response was read, so a partial body is never reported.
            // A response without Content-Type gives an empty string here.
            answer = {static_cast<int>(response.result_int()), response.body(),
                      std::string(response[http::field::content_type])};
          });
        });
      });
  // Blocks until the last callback has run. The callbacks hold references to the locals above, so
  // the function must not return earlier.
  io.run();
  return answer;
}

// One entry of /api/status, reduced to the fields the tests compare. The tests build it by
// position, so the order name, status, err must stay.
struct ProxyStatus {
  std::string name;
  std::string status;
  std::string err;
  // Compares all three fields, so a match with running("alpha") also demands that err is empty.
  bool operator==(const ProxyStatus&) const = default;
};

// GoogleTest prints values through this when a matcher fails. It is found by argument-dependent
// lookup, so it has to stay in the namespace of ProxyStatus.
std::ostream& operator<<(std::ostream& out, const ProxyStatus& s) {
  return out << "{" << s.name << ", " << s.status << ", \"" << s.err << "\"}";
}

// ---------------------------------------------------------------------------------------
// verify

using Edit = std::function<void(std::string&)>;

// Builds an edit that swaps the first occurrence of from. The strings are captured by value
// because the edit is kept in the case table and runs long after this call returned. With both
// proxies in the file, replacing type = "tcp" touches the first one, hence the expected
// proxies[0].
Edit replaced(std::string from, std::string to) {
  return [from, to](std::string& text) {
    std::size_t at = text.find(from);
    // Without this check, a changed file layout would leave the text unedited. The ASSERT leaves
    // just this lambda: the failure is recorded and the calling loop goes on with the unedited
    // text.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
}

// One row of the verify table: an edit of the good file and what verify must make of it. An empty
// reason matches any output, so in the accepted rows the exit code decides.
struct VerifyCase {
  std::string label;
  Edit edit;
  int exitCode;
  std::string reason;  // part of standard error when refused
};

TEST(FrpcStandinVerify, AcceptsTheAgentsFileAndRefusesBrokenOnes) {
  TempDir dir;
  FrpcConfigOptions options{.adminPort = 7400, .dataDir = dir.path()};
  options.proxies = {{.name = "alpha", .localPort = 22, .remotePort = 6001, .revision = "0"},
                     {.name = "beta", .localIP = "::1", .localPort = 65535, .remotePort = 65535}};
  fs::path file = dir.path() / "frpc.toml";
  writeFrpcConfig(file, options);
  const std::string good = contentOf(file);
  const std::string alphaBlock = "name = \"alpha\"\n";

  const std::vector<VerifyCase> cases = {
      {"as written", [](std::string&) {}, 0, ""},
      {"no proxies", [](std::string& t) { t.erase(t.find("\n[[proxies]]")); }, 0, ""},
      {"empty serverAddr", replaced("serverAddr = \"tunnel.example.net\"", "serverAddr = \"\""), 1,
       "serverAddr: must not be empty"},
      {"port as text", replaced("serverPort = 7000", "serverPort = \"7000\""), 1,
       "serverPort: must be an integer"},
      {"server port 0", replaced("serverPort = 7000", "serverPort = 0"), 1, "serverPort: 0"},
      {"missing user", replaced("user = \"device-1\"\n", ""), 1, "missing key \"user\""},
      {"loginFailExit as text", replaced("loginFailExit = false", "loginFailExit = \"false\""), 1,
       "loginFailExit: must be a boolean"},
      {"other auth method", replaced("auth.method = \"token\"", "auth.method = \"oidc\""), 1,
       "auth.method: must be \"token\""},
      {"tls off", replaced("transport.tls.enable = true", "transport.tls.enable = false"), 1,
       "transport.tls.enable: must be true"},
      {"missing CA file", replaced("ca.crt\"", "missing.crt\""), 1,
       "transport.tls.trustedCaFile: no such file"},
      {"admin port too high", replaced("webServer.port = 7400", "webServer.port = 70000"), 1,
       "webServer.port: 70000"},
      {"missing password", replaced("webServer.password = \"" + kPassword + "\"\n", ""), 1,
       "missing key \"webServer.password\""},
      {"maxDays as text", replaced("log.maxDays = 3", "log.maxDays = \"3\""), 1,
       "log.maxDays: must be an integer"},
      {"unknown top-level key", replaced("user =", "tcpMux = true\nuser ="), 1,
       "unknown key \"tcpMux\""},
      {"unknown nested key", replaced("log.level", "log.colour = true\nlog.level"), 1,
       "unknown key \"log.colour\""},
      {"unknown proxy key", replaced(alphaBlock, alphaBlock + "useEncryption = true\n"), 1,
       "unknown key \"proxies[0].useEncryption\""},
      {"udp proxy", replaced("type = \"tcp\"", "type = \"udp\""), 1, "proxies[0].type: must be \"tcp\""},
      {"empty proxy name", replaced(alphaBlock, "name = \"\"\n"), 1,
       "proxies[0].name: must not be empty"},
      {"local port 0", replaced("localPort = 22", "localPort = 0"), 1, "proxies[0].localPort: 0"},
      {"missing revision", replaced("metadatas.revision = \"0\"\n", ""), 1,
       "missing key \"proxies[0].metadatas\""},
      {"revision as a number", replaced("metadatas.revision = \"0\"", "metadatas.revision = 0"), 1,
       "proxies[0].metadatas.revision: must be a string"},
      // frpc's verify takes both; they show at run time.
      {"repeated proxy name", replaced("name = \"beta\"", "name = \"alpha\""), 0, ""},
      {"repeated remote port", replaced("remotePort = 65535", "remotePort = 6001"), 0, ""},
      {"proxies not an array",
       [](std::string& t) { t.replace(t.find("\n[[proxies]]"), std::string::npos, "proxies = 3\n"); }, 1,
       "proxies: must be an array of tables"},
      {"a key given twice", replaced("user =", "user = \"x\"\nuser ="), 1, "frpc.toml:"},
      {"not TOML", replaced("serverPort = 7000", "serverPort ="), 1, "frpc.toml:"},
  };
  for (const VerifyCase& c : cases) {
    std::string text = good;
    c.edit(text);
    writeText(file, text);
    ProgramRun run = runProgram(standInFrpcPath(), {"verify", "-c", file.string()});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.label << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.reason)) << c.label;
    if (c.exitCode != 0) {
      EXPECT_NE(run.err, "") << c.label;
    }
  }

  ProgramRun missing =
      runProgram(standInFrpcPath(), {"verify", "-c", (dir.path() / "nothing.toml").string()});
  EXPECT_EQ(missing.exitCode, 1);
  ProgramRun noFile = runProgram(standInFrpcPath(), {"verify"});
  EXPECT_EQ(noFile.exitCode, 1);
  EXPECT_THAT(noFile.err, HasSubstr("usage"));
}

// ---------------------------------------------------------------------------------------
// Commands that need no running instance, and the knobs they read

TEST(FrpcStandinCommands, KnobsAndFailuresOfVerifyAndReload) {
  TempDir dir;
  FrpcConfigOptions options{.adminPort = freeLoopbackPort(), .dataDir = dir.path()};
  fs::path file = dir.path() / "frpc.toml";
  writeFrpcConfig(file, options);
  fs::path knobsFile = dir.path() / "knobs";
  fs::path record = dir.path() / "record";
  const std::vector<std::string> verify = {"verify", "-c", file.string()};
  const std::vector<std::string> reload = {"reload", "-c", file.string()};

  EXPECT_EQ(runProgram(standInFrpcPath(), verify, "", {{"FRPC_STANDIN_VERIFY_FAIL", "1"}}).exitCode, 1);
  // The knobs file wins over the environment.
  writeText(knobsFile, "FRPC_STANDIN_VERIFY_FAIL=0\n");
  EXPECT_EQ(runProgram(standInFrpcPath(), verify, "",
                       {{"FRPC_STANDIN_VERIFY_FAIL", "1"}, {"FRPC_STANDIN_KNOBS", knobsFile.string()}})
                .exitCode,
            0);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      runProgram(standInFrpcPath(), verify, "", {{"FRPC_STANDIN_VERIFY_DELAY_MS", "300"}}).exitCode, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // Nobody listens on the admin port.
  ProgramRun refused =
      runProgram(standInFrpcPath(), reload, "", {{"FRPC_STANDIN_RECORD", record.string()}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("connect"));
  ProgramRun knobbed = runProgram(standInFrpcPath(), reload, "", {{"FRPC_STANDIN_RELOAD_FAIL", "1"}});
  EXPECT_EQ(knobbed.exitCode, 1);
  EXPECT_THAT(knobbed.err, HasSubstr("FRPC_STANDIN_RELOAD_FAIL"));

  // An admin port that accepts but never answers: the reload gives up on its own.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), options.adminPort));
  started = std::chrono::steady_clock::now();
  ProgramRun timedOut = runProgram(standInFrpcPath(), reload, "", {}, std::chrono::seconds(20));
  EXPECT_EQ(timedOut.exitCode, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  runProgram(standInFrpcPath(), verify, "", {{"FRPC_STANDIN_RECORD", record.string()}});
  EXPECT_EQ(contentOf(record), "reload " + file.string() + "\nverify " + file.string() + "\n");
}

// ---------------------------------------------------------------------------------------
// A running instance

class FrpcStandinRun : public ::testing::Test {
 protected:
  // Prepares paths and options but starts nothing, so a test can still change options_ before the
  // instance reads its file.
  void SetUp() override {
    options_.adminPort = freeLoopbackPort();
    options_.adminPassword = kPassword;
    options_.dataDir = dir_.path();
    file_ = dir_.path() / "frpc.toml";
    knobs_ = dir_.path() / "knobs";
    record_ = dir_.path() / "record";
    // The knobs file exists from the start and is empty, which means no knob is set. Tests rewrite
    // it later to steer an instance that is already running.
    writeText(knobs_, "");
  }

  FrpcProxyOptions proxy(const std::string& name, std::uint16_t localPort, std::uint16_t remotePort) {
    return {.name = name, .localPort = localPort, .remotePort = remotePort};
  }

  // Used for the instance and for reload commands alike, so both write to one record and its lines
  // show the order in which the programs ran.
  EnvironmentChanges knobEnvironment() const {
    return {{"FRPC_STANDIN_KNOBS", knobs_.string()}, {"FRPC_STANDIN_RECORD", record_.string()}};
  }

  // Writes the file, starts the instance and returns once the admin port accepts connections,
  // because a started process is not yet a listening one. The ASSERTs need a void function and
  // leave only this helper, not the test.
  void start(std::vector<FrpcProxyOptions> proxies) {
    options_.proxies = std::move(proxies);
    writeFrpcConfig(file_, options_);
    auto started = StandInProcess::start(standInFrpcPath(), file_, knobEnvironment());
    ASSERT_TRUE(started.ok()) << started.error().message();
    instance_ = std::move(*started);
    ASSERT_TRUE(waitForListener(options_.adminPort, 10s)) << "the admin interface never came up";
  }

  // Changes the file alone. The running instance keeps its old proxies until reload() follows.
  void rewrite(std::vector<FrpcProxyOptions> proxies) {
    options_.proxies = std::move(proxies);
    writeFrpcConfig(file_, options_);
  }

  // Runs reload as a second, short-lived program, which finds the instance through the admin port
  // in the file. The file must therefore keep that port between start() and here.
  ProgramRun reload() {
    return runProgram(standInFrpcPath(), {"reload", "-c", file_.string()}, "", knobEnvironment());
  }

  HttpAnswer get(const std::string& target) {
    return adminGet(options_.adminPort, target, kAdminUser + ":" + kPassword);
  }

  // Returns the proxies in the order the instance lists them, which is why callers can use
  // ElementsAre. Since it returns a value it cannot use ASSERT; a wrong status or unreadable body
  // is recorded as a failure and the result is empty.
  std::vector<ProxyStatus> statuses() {
    HttpAnswer answer = get("/api/status");
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<ProxyStatus> result;
    boost::system::error_code ec;
    boost::json::value json = boost::json::parse(answer.body, ec);
    if (ec || !json.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << answer.body;
      return result;
    }
    // Needs a "tcp" array, as at() throws without one. While the instance is offline the body can
    // be a bare {}, so the offline test reads that answer through get().
    for (const auto& entry : json.at("tcp").as_array()) {
      const auto& object = entry.as_object();
      result.push_back({std::string(object.at("name").as_string()),
                        std::string(object.at("status").as_string()),
                        std::string(object.at("err").as_string())});
    }
    return result;
  }

  // The admin interface shows names with the configuration's user in front: user = "device-1" and
  // proxy "alpha" give "device-1.alpha".
  ProxyStatus running(const std::string& name) { return {"device-1." + name, "running", ""}; }

  // Members are destroyed from the last to the first: instance_ goes before echo_ and dir_, so the
  // echo server and the files outlast the process handle. Keep instance_ at the end.
  TempDir dir_;
  FrpcConfigOptions options_;
  fs::path file_, knobs_, record_;
  EchoServer echo_;
  std::unique_ptr<StandInProcess> instance_;
};

TEST_F(FrpcStandinRun, StatusNeedsTheAdminCredentials) {
  start({proxy("alpha", echo_.port(), freeLoopbackPort()),
         proxy("beta", echo_.port(), freeLoopbackPort())});
  struct Case {
    std::optional<std::string> credentials;
    int status;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 401},
                                         {kAdminUser + ":wrong", 401},
                                         {"admin:" + kPassword, 401},
                                         {kAdminUser + ":" + kPassword, 200}}) {
    EXPECT_EQ(adminGet(options_.adminPort, "/api/status", c.credentials).status, c.status)
        << c.credentials.value_or("(none)");
  }
  EXPECT_THAT(statuses(), ElementsAre(running("alpha"), running("beta")));
  EXPECT_EQ(get("/api/nothing").status, 404);
  EXPECT_EQ(contentOf(record_), "run " + file_.string() + " " + std::to_string(instance_->pid()) + "\n");
  EXPECT_THAT(contentOf(dir_.path() / "frpc.log"), HasSubstr("[I] start proxy beta\n"));
}

TEST_F(FrpcStandinRun, ForwardsBytesBothWaysAndDropsConnectionsToADeadTarget) {
  std::uint16_t forwarded = freeLoopbackPort(), toNowhere = freeLoopbackPort();
  // beta's local port is a free one where nothing listens, so its tunnel has a working entrance
  // and no target.
  start({proxy("alpha", echo_.port(), forwarded), proxy("beta", freeLoopbackPort(), toNowhere)});
  std::string payload;
  // Counting numbers instead of one repeated byte make lost or swapped pieces visible. The loop
  // ends at exactly 200000 bytes, with "35184," as the last entry, far more than a single small
  // read would carry.
  for (int i = 0; payload.size() < 200000; ++i) payload += std::to_string(i) + ",";
  EXPECT_EQ(roundTrip(forwarded, "ping"), "ping");
  EXPECT_EQ(roundTrip(forwarded, payload), payload);
  // Accepted, then closed at once; the proxy itself still counts as running.
  EXPECT_EQ(roundTrip(toNowhere, "ping"), "");
  EXPECT_THAT(statuses(), ElementsAre(running("alpha"), running("beta")));
}

TEST_F(FrpcStandinRun, ATakenRemotePortIsAStartError) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::uint16_t free = freeLoopbackPort();
  start(
      {proxy("alpha", echo_.port(), taken.local_endpoint().port()), proxy("beta", echo_.port(), free)});
  std::vector<ProxyStatus> seen = statuses();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "device-1.alpha");
  EXPECT_EQ(seen[0].status, "start error");
  EXPECT_EQ(seen[0].err, "port unavailable");
  EXPECT_EQ(seen[1], running("beta"));
  EXPECT_EQ(roundTrip(free, "still works"), "still works");
}

TEST_F(FrpcStandinRun, RepeatedNamesAndRemotePortsShowAsWithFrpc) {
  std::uint16_t portA = freeLoopbackPort(), portB = freeLoopbackPort();
  start({proxy("alpha", echo_.port(), portA), proxy("alpha", echo_.port(), portB),
         proxy("beta", echo_.port(), portA)});
  // The second "alpha" is dropped without a word; "beta" cannot have alpha's port.
  EXPECT_THAT(statuses(), ElementsAre(running("alpha"),
                                      ProxyStatus{"device-1.beta", "start error", "port already used"}));
  EXPECT_EQ(roundTrip(portA, "first"), "first");
  EXPECT_THAT(roundTrip(portB, "x"), HasSubstr("<connect:"));
  HttpAnswer answer = get("/api/status");
  EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
  EXPECT_THAT(answer.body, HasSubstr(R"("type":"tcp","status":"running","err":"",)"
                                     R"("local_addr":"127.0.0.1:)"));
}

TEST_F(FrpcStandinRun, OfflineKnobPlaysFrpcCutOffFromItsServer) {
  std::uint16_t portA = freeLoopbackPort(), portC = freeLoopbackPort();
  start({proxy("alpha", echo_.port(), portA), proxy("beta", echo_.port(), freeLoopbackPort())});
  // Shows the tunnel working first; otherwise the failed connection further down would prove
  // nothing.
  ASSERT_EQ(roundTrip(portA, "up"), "up");

  writeText(knobs_, "FRPC_STANDIN_OFFLINE=1\n");
  // This request comes before the tunnel check on purpose: answering it makes the instance read
  // the changed knobs file.
  EXPECT_EQ(get("/api/status").body, "{}");
  EXPECT_THAT(roundTrip(portA, "x"), HasSubstr("<connect:"));

  // A reload while cut off is taken, and its proxies wait for the connection.
  rewrite({proxy("alpha", echo_.port(), portA), proxy("gamma", echo_.port(), portC)});
  ASSERT_EQ(reload().exitCode, 0);
  // Before the reload the offline status was a bare {}. Now both proxies of the new file are
  // listed, alpha included, although it ran before the cut.
  EXPECT_THAT(statuses(), ElementsAre(ProxyStatus{"device-1.alpha", "wait start", ""},
                                      ProxyStatus{"device-1.gamma", "wait start", ""}));

  writeText(knobs_, "");
  // Emptying the file lifts the knob, and again the status request comes before the tunnel is
  // tried.
  EXPECT_THAT(statuses(), ElementsAre(running("alpha"), running("gamma")));
  EXPECT_EQ(roundTrip(portC, "back"), "back");
}

TEST_F(FrpcStandinRun, ReloadSwitchesTheProxySetAndKeepsUnchangedProxies) {
  std::uint16_t portA = freeLoopbackPort(), portB = freeLoopbackPort(), portC = freeLoopbackPort();
  start({proxy("alpha", echo_.port(), portA), proxy("beta", echo_.port(), portB)});

  // A connection through an unchanged proxy survives the reload.
  asio::io_context io;
  tcp::socket open(io);
  boost::system::error_code ec;
  open.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), portB), ec);
  ASSERT_FALSE(ec) << ec.message();
  rewrite({proxy("beta", echo_.port(), portB), proxy("gamma", echo_.port(), portC)});
  ProgramRun reloaded = reload();
  ASSERT_EQ(reloaded.exitCode, 0) << reloaded.err;

  EXPECT_THAT(statuses(), ElementsAre(running("beta"), running("gamma")));
  EXPECT_THAT(roundTrip(portA, "x"), HasSubstr("<connect:"));
  EXPECT_EQ(roundTrip(portC, "via gamma"), "via gamma");
  asio::write(open, asio::buffer(std::string("kept")), ec);
  std::string echoed(4, '\0');
  asio::read(open, asio::buffer(echoed), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(echoed, "kept");

  // A changed target restarts that proxy on its port, pointing elsewhere.
  rewrite({proxy("beta", freeLoopbackPort(), portB), proxy("gamma", echo_.port(), portC)});
  ASSERT_EQ(reload().exitCode, 0);
  EXPECT_EQ(roundTrip(portB, "x"), "");

  // A file that no longer parses is refused and the running set stays.
  writeText(file_, contentOf(file_) + "bogus = 1\n");
  EXPECT_EQ(reload().exitCode, 1);
  EXPECT_EQ(get("/api/reload").status, 400);
  EXPECT_THAT(statuses(), ElementsAre(running("beta"), running("gamma")));
  EXPECT_EQ(roundTrip(portC, "still"), "still");

  // Reloads never start another instance.
  const std::string run = "run " + file_.string() + " " + std::to_string(instance_->pid()) + "\n";
  EXPECT_EQ(contentOf(record_), run + "reload " + file_.string() + "\n" + "reload " + file_.string() +
                                    "\n" + "reload " + file_.string() + "\n");
}

TEST_F(FrpcStandinRun, KnobsFileChangesTheRunningInstance) {
  start({proxy("alpha", echo_.port(), freeLoopbackPort()),
         proxy("beta", echo_.port(), freeLoopbackPort())});

  writeText(knobs_, "FRPC_STANDIN_PROXY_ERROR=beta=port unavailable\n");
  EXPECT_THAT(statuses(), ElementsAre(running("alpha"),
                                      ProxyStatus{"device-1.beta", "start error", "port unavailable"}));

  writeText(knobs_, "FRPC_STANDIN_STATUS_BODY=<html>oops\n");
  HttpAnswer garbage = get("/api/status");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_EQ(garbage.body, "<html>oops");

  writeText(knobs_, "FRPC_STANDIN_RELOAD_FAIL=1\n");
  EXPECT_EQ(get("/api/reload").status, 500);
  writeText(knobs_, "");
  EXPECT_EQ(get("/api/reload").status, 200);

  writeText(knobs_, "FRPC_STANDIN_CRASH_AFTER_MS=100\n");
  EXPECT_EQ(get("/api/status").status, 200);  // the instance reads the knobs here
  EXPECT_EQ(instance_->waitForExit(10s), std::optional<int>(1));
}

TEST_F(FrpcStandinRun, CrashKnobFromTheEnvironmentAndUnusableFiles) {
  // start() is of no use in this test: it waits for the admin interface, which two of the three
  // instances below never bring up.
  options_.proxies = {proxy("alpha", echo_.port(), freeLoopbackPort())};
  writeFrpcConfig(file_, options_);
  // No knobs file is named, so the delay can reach the instance through its environment alone.
  auto crashing =
      StandInProcess::start(standInFrpcPath(), file_, {{"FRPC_STANDIN_CRASH_AFTER_MS", "200"}});
  ASSERT_TRUE(crashing.ok());
  EXPECT_EQ((*crashing)->waitForExit(10s), std::optional<int>(1));

  // An invalid file, and an admin port already taken, end the instance at once with 1.
  writeText(file_, contentOf(file_) + "bogus = 1\n");
  auto invalid = StandInProcess::start(standInFrpcPath(), file_);
  // Starting succeeds even for a file the instance will refuse; the refusal shows in the exit
  // code.
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ((*invalid)->waitForExit(10s), std::optional<int>(1));

  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  options_.adminPort = taken.local_endpoint().port();
  // Writes the file anew, which also drops the bogus line, so the taken port is the one remaining
  // cause for the exit.
  writeFrpcConfig(file_, options_);
  auto blocked = StandInProcess::start(standInFrpcPath(), file_);
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ((*blocked)->waitForExit(10s), std::optional<int>(1));
}

}  // namespace
}  // namespace mossgate::testing
