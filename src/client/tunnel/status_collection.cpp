#include "client/tunnel/status_collection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <unordered_map>

#include "client/tunnel/admin_status_query.h"
#include "client/tunnel/mapping_status.h"
#include "core/log.h"
#include "core/loop_timer.h"

namespace mossgate::client {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kProbeLimit = std::chrono::milliseconds(850);
constexpr std::size_t kProbeSlots = 16;

// Targets are IP addresses (checked when the configuration was applied), so a probe
// never waits for name resolution; anything else cannot be reached.
std::optional<tcp::endpoint> targetEndpoint(const core::Mapping& mapping) {
  if (mapping.local < 0 || mapping.local > 65535) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(mapping.target, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(mapping.local));
}

// TCP connection attempts to the targets of running proxies, at most 16 at a time,
// each limited to 850 ms. Everything runs on the io_context's one thread; `idle` is
// called once no probe is in flight or left to start.
//
// Mappings with the same target (address and port) share one probe, whose result goes
// to each of them: a device often publishes many ports of one host, and connecting to
// the same port once per mapping only loads the target with identical handshakes.
// Targets are probed in the order their first mapping appears.
//
// The limits share one timer rather than arming and cancelling one per probe: all have
// the same length, so the probe started first always ends first, and the timer only
// needs to wait for the oldest deadline in flight. A probe that ends in time costs no
// timer operation at all.
class Prober {
 public:
  Prober(asio::io_context& io, std::shared_ptr<core::Clock> clock,
         const std::vector<core::Mapping>& mappings, std::vector<core::MappingResult>& results,
         std::function<void()> idle)
      : io_(io),
        deadlines_(io, std::move(clock)),
        mappings_(mappings),
        results_(results),
        sameTarget_(mappings.size()),
        idle_(std::move(idle)) {}

  // Queues a probe for mapping `index`, or joins the one already queued for its target.
  void add(std::size_t index) {
    auto endpoint = targetEndpoint(mappings_[index]);
    if (endpoint) {
      auto [known, added] = targetOf_.try_emplace(*endpoint, queue_.size());
      if (!added) {
        Target& target = queue_[known->second];
        sameTarget_[target.last] = index;
        target.last = index;
        return;
      }
    }
    queue_.push_back(Target{endpoint, index, index});
  }

  void start() {
    while (slots_.size() < kProbeSlots && next_ < queue_.size() && !cancelled_) {
      next(slots_.emplace_back(io_));
    }
    reportIdle();
  }

  // Probes not yet started keep their "pending"; those in flight fail at once.
  void cancel() {
    cancelled_ = true;
    for (Slot& slot : slots_) {
      if (slot.busy) {
        error_code ignored;
        slot.socket.close(ignored);
      }
    }
  }

 private:
  using Clock = core::Clock;

  // One distinct target and the mappings that share it, chained through sameTarget_
  // from `first` to `last` (in the order of the mappings).
  struct Target {
    std::optional<tcp::endpoint> endpoint;  // none: not an address, cannot be reached
    std::size_t first = 0;
    std::size_t last = 0;
  };

  struct Slot {
    explicit Slot(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::size_t target = 0;  // in queue_
    Clock::time_point deadline;
    bool busy = false;
    bool expired = false;  // closed at its deadline; the connect has yet to report it
  };

  // The probe's outcome for every mapping of the target.
  void setResult(const Target& target, bool connected) {
    for (std::size_t index = target.first;; index = sameTarget_[index]) {
      core::MappingResult& result = results_[index];
      if (connected) {
        result.status = kStatusReady;
      } else {
        result.status = kStatusTargetDown;
        result.message = kTargetDownMessage;
      }
      if (index == target.last) break;
    }
  }

  // Starts the next queued probe in `slot`, or leaves the slot idle.
  void next(Slot& slot) {
    slot.busy = false;
    while (!cancelled_ && next_ < queue_.size()) {
      std::size_t target = next_++;
      const std::optional<tcp::endpoint>& endpoint = queue_[target].endpoint;
      error_code opened;
      if (endpoint) slot.socket.open(endpoint->protocol(), opened);
      if (!endpoint || opened) {
        setResult(queue_[target], false);
        continue;
      }
      slot.target = target;
      slot.busy = true;
      slot.expired = false;
      slot.deadline = deadlines_.now() + kProbeLimit;
      if (!deadlinesArmed_) armDeadlines(slot.deadline);
      slot.socket.async_connect(*endpoint, [this, &slot](const error_code& ec) {
        error_code ignored;
        slot.socket.close(ignored);  // a successful probe closes its connection at once
        setResult(queue_[slot.target], !ec);
        next(slot);
        stopDeadlinesWhenIdle();
        reportIdle();
      });
      return;
    }
  }

  void armDeadlines(Clock::time_point when) {
    deadlinesArmed_ = true;
    // Cancelled or set again, it does not call: whoever did that keeps the books.
    deadlines_.expiresAt(when, [this] {
      deadlinesArmed_ = false;
      closeExpired();
    });
  }

  // Closes every probe whose time is up (its connect then fails) and waits for the next
  // deadline still in flight.
  void closeExpired() {
    Clock::time_point now = deadlines_.now();
    std::optional<Clock::time_point> earliest;
    for (Slot& slot : slots_) {
      if (!slot.busy || slot.expired) continue;
      if (slot.deadline <= now) {
        slot.expired = true;
        error_code ignored;
        slot.socket.close(ignored);
      } else if (!earliest || slot.deadline < *earliest) {
        earliest = slot.deadline;
      }
    }
    if (earliest) armDeadlines(*earliest);
  }

  void reportIdle() {
    if (!idle_) return;
    for (const Slot& slot : slots_) {
      if (slot.busy) return;
    }
    auto idle = std::move(idle_);
    idle_ = nullptr;
    idle();
  }

  // Without a probe in flight the timer has nothing to wait for.
  void stopDeadlinesWhenIdle() {
    if (!deadlinesArmed_) return;
    for (const Slot& slot : slots_) {
      if (slot.busy) return;
    }
    deadlinesArmed_ = false;
    deadlines_.cancel();
  }

  asio::io_context& io_;
  core::LoopTimer deadlines_;  // the oldest deadline of the probes in flight
  bool deadlinesArmed_ = false;
  const std::vector<core::Mapping>& mappings_;
  std::vector<core::MappingResult>& results_;
  std::vector<Target> queue_;                      // the distinct targets, in order
  std::map<tcp::endpoint, std::size_t> targetOf_;  // a target's place in queue_
  std::vector<std::size_t> sameTarget_;            // per mapping: the next of its target
  std::size_t next_ = 0;
  std::deque<Slot> slots_;  // a deque never moves its elements, which handlers refer to
  bool cancelled_ = false;
  std::function<void()> idle_;
};

// The status of each mapping from frpc's answer; running proxies go to the prober.
// A pending mapping of an frpc that is not logged in says so.
void applyAnswer(const AdminAnswer& answer, const std::vector<core::Mapping>& mappings,
                 std::vector<core::MappingResult>& results, Prober& prober) {
  const ProxyTable& table = answer.proxies;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const core::Mapping& mapping = mappings[i];
    core::MappingResult& result = results[i];
    if (!mapping.enabled) {
      result.status = kStatusDisabled;
      continue;
    }
    if (answer.notLoggedIn) {
      result.message = kNotLoggedInMessage;
      continue;
    }
    auto entry = table.find(mapping.id);
    if (entry == table.end()) continue;
    if (!entry->second.err.empty()) {
      result.status = kStatusError;
      result.message = entry->second.err;
    } else if (entry->second.status == kProxyRunning) {
      prober.add(i);
    }
  }
  prober.start();
}

// One collection on the shared event loop: the query, then the probes. The handlers in
// flight own it, so it stays until the last of them has run, whatever its caller does.
class Pass : public std::enable_shared_from_this<Pass> {
 public:
  Pass(asio::io_context& io, const std::shared_ptr<core::Clock>& clock,
       const std::vector<core::Mapping>& mappings)
      : mappings_(mappings),
        query_(io, clock),
        prober_(io, clock, mappings_, results_, [this] { finish(); }) {
    results_.reserve(mappings.size());
    for (const core::Mapping& mapping : mappings) {
      results_.push_back(core::MappingResult{mapping.id, std::string(kStatusPending), {}});
    }
  }

  // On the loop's thread. An empty address skips the query: no mapping runs.
  void start(const std::string& adminAddress, const std::string& adminPassword) {
    try {
      auto onTable = [self = shared_from_this()](AdminAnswer answer) {
        applyAnswer(answer, self->mappings_, self->results_, self->prober_);
      };
      if (adminAddress.empty()) {
        onTable({});
      } else {
        query_.start(adminAddress, adminPassword, onTable);
      }
    } catch (const std::exception& e) {
      // Only an exhausted system gets here; what was learned so far still stands.
      core::logLine(std::string("status collection: ") + e.what());
      finish();
    }
  }

  // On the loop's thread: ends the query and the probes in flight at once.
  void cancel() {
    query_.cancel();
    prober_.cancel();
  }

  // The results once the pass has finished; blocks until then.
  std::vector<core::MappingResult> take() {
    finished_.get_future().wait();
    return std::move(results_);
  }

 private:
  void finish() {
    if (!finishedOnce_) {
      finishedOnce_ = true;
      finished_.set_value();
    }
  }

  const std::vector<core::Mapping>& mappings_;  // the caller's, which waits for the end
  std::vector<core::MappingResult> results_;
  AdminStatusQuery query_;
  Prober prober_;
  std::promise<void> finished_;
  bool finishedOnce_ = false;
};

}  // namespace

std::vector<core::MappingResult> readResults(asio::io_context& loop, const core::Context& ctx,
                                             const std::string& adminAddress,
                                             const std::string& adminPassword,
                                             const std::vector<core::Mapping>& mappings) {
  auto pass = std::make_shared<Pass>(loop, ctx.clock(), mappings);
  std::weak_ptr<Pass> weak = pass;
  // The end of the context reaches the loop as a posted handler.
  core::Context::Registration cancelled = ctx.onCancel([&loop, weak] {
    asio::post(loop, [weak] {
      if (auto p = weak.lock()) p->cancel();
    });
  });
  std::string address = ctx.done() ? std::string() : adminAddress;
  asio::post(loop, [pass, address, adminPassword] { pass->start(address, adminPassword); });
  return pass->take();
}

std::vector<core::View> localRows(const std::vector<core::Mapping>& mappings,
                                  const std::vector<core::MappingResult>& results,
                                  const std::vector<core::View>& previous) {
  std::unordered_map<std::string, const core::View*> previousByID;
  for (const core::View& row : previous) previousByID[row.mapping.id] = &row;

  std::vector<core::View> rows;
  rows.reserve(mappings.size());
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const core::Mapping& mapping = mappings[i];
    auto found = previousByID.find(mapping.id);
    core::View row = found == previousByID.end() ? core::View{} : *found->second;
    if (mapping.kind != kWebKind || row.mapping.domain != mapping.domain) {
      row.certificate.reset();
    }
    row.mapping = mapping;
    if (i < results.size()) {
      row.status = results[i].status;
      row.message = results[i].message;
    } else {
      row.status = kStatusPending;  // a caller's slip; never show a stale state
      row.message.clear();
    }
    // Only the server may call a mapping in effect.
    if (row.status == kStatusReady) row.status = kStatusPending;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace mossgate::client
