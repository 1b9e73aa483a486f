#include "client/tunnel/status_collection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>

#include "client/tunnel/admin_status_query.h"
#include "client/tunnel/mapping_status.h"
#include "core/log.h"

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
// each limited to 850 ms. Everything runs on the io_context's one thread.
//
// The limits share one timer rather than arming and cancelling one per probe: all have
// the same length, so the probe started first always ends first, and the timer only
// needs to wait for the oldest deadline in flight. A probe that ends in time costs no
// timer operation at all.
class Prober {
 public:
  Prober(asio::io_context& io, const std::vector<core::Mapping>& mappings,
         std::vector<core::MappingResult>& results)
      : io_(io), deadlines_(io), mappings_(mappings), results_(results) {}

  void add(std::size_t index) { queue_.push_back(index); }

  void start() {
    while (slots_.size() < kProbeSlots && next_ < queue_.size() && !cancelled_) {
      next(slots_.emplace_back(io_));
    }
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
  using Clock = asio::steady_timer::clock_type;

  struct Slot {
    explicit Slot(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::size_t index = 0;
    Clock::time_point deadline;
    bool busy = false;
    bool expired = false;  // closed at its deadline; the connect has yet to report it
  };

  void setResult(std::size_t index, bool connected) {
    core::MappingResult& result = results_[index];
    if (connected) {
      result.status = kStatusReady;
    } else {
      result.status = kStatusTargetDown;
      result.message = kTargetDownMessage;
    }
  }

  // Starts the next queued probe in `slot`, or leaves the slot idle.
  void next(Slot& slot) {
    slot.busy = false;
    while (!cancelled_ && next_ < queue_.size()) {
      std::size_t index = queue_[next_++];
      auto endpoint = targetEndpoint(mappings_[index]);
      error_code opened;
      if (endpoint) slot.socket.open(endpoint->protocol(), opened);
      if (!endpoint || opened) {
        setResult(index, false);
        continue;
      }
      slot.index = index;
      slot.busy = true;
      slot.expired = false;
      slot.deadline = Clock::now() + kProbeLimit;
      if (!deadlinesArmed_) armDeadlines(slot.deadline);
      slot.socket.async_connect(*endpoint, [this, &slot](const error_code& ec) {
        error_code ignored;
        slot.socket.close(ignored);  // a successful probe closes its connection at once
        setResult(slot.index, !ec);
        next(slot);
        stopDeadlinesWhenIdle();
      });
      return;
    }
  }

  void armDeadlines(Clock::time_point when) {
    deadlinesArmed_ = true;
    deadlines_.expires_at(when);
    deadlines_.async_wait([this](const error_code& ec) {
      if (ec) return;  // cancelled or re-armed; whoever did that keeps the books
      deadlinesArmed_ = false;
      closeExpired();
    });
  }

  // Closes every probe whose time is up (its connect then fails) and waits for the next
  // deadline still in flight.
  void closeExpired() {
    Clock::time_point now = Clock::now();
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

  // Without a probe in flight the timer must not keep the io_context running.
  void stopDeadlinesWhenIdle() {
    if (!deadlinesArmed_) return;
    for (const Slot& slot : slots_) {
      if (slot.busy) return;
    }
    deadlinesArmed_ = false;
    deadlines_.cancel();
  }

  asio::io_context& io_;
  asio::steady_timer deadlines_;  // the oldest deadline of the probes in flight
  bool deadlinesArmed_ = false;
  const std::vector<core::Mapping>& mappings_;
  std::vector<core::MappingResult>& results_;
  std::vector<std::size_t> queue_;
  std::size_t next_ = 0;
  std::deque<Slot> slots_;  // a deque never moves its elements, which handlers refer to
  bool cancelled_ = false;
};

// The status of each mapping from frpc's table; running proxies go to the prober.
void applyTable(const ProxyTable& table, const std::vector<core::Mapping>& mappings,
                std::vector<core::MappingResult>& results, Prober& prober) {
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const core::Mapping& mapping = mappings[i];
    core::MappingResult& result = results[i];
    if (!mapping.enabled) {
      result.status = kStatusDisabled;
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

// The calling thread's event loop, kept from one pass to the next: a new one each pass
// would cost its descriptors every 1.5 s, and on Windows the thread Asio starts for the
// timers of each loop.
std::optional<asio::io_context>& threadLoop() {
  thread_local std::optional<asio::io_context> loop;
  if (!loop) loop.emplace(1);
  return loop;
}

}  // namespace

std::vector<core::MappingResult> readResults(const core::Context& ctx,
                                             const std::string& adminAddress,
                                             const std::string& adminPassword,
                                             const std::vector<core::Mapping>& mappings) {
  std::vector<core::MappingResult> results;
  results.reserve(mappings.size());
  for (const core::Mapping& mapping : mappings) {
    results.push_back(core::MappingResult{mapping.id, std::string(kStatusPending), {}});
  }

  std::optional<asio::io_context>& loop = threadLoop();
  try {
    asio::io_context& io = *loop;
    io.restart();
    AdminStatusQuery query(io);
    Prober prober(io, mappings, results);
    auto onTable = [&](ProxyTable table) { applyTable(table, mappings, results, prober); };

    // The end of the context reaches the io_context as a posted handler; the
    // registration is released before the query and the prober go away.
    core::Context::Registration cancelled = ctx.onCancel([&io, &query, &prober] {
      asio::post(io, [&query, &prober] {
        query.cancel();
        prober.cancel();
      });
    });

    if (adminAddress.empty() || ctx.done()) {
      onTable({});
    } else {
      query.start(adminAddress, adminPassword, onTable);
    }
    io.run();
    cancelled.release();
    // A cancellation that came after the last probe left its handler queued: it runs
    // now, while what it touches is still here, and not in the next pass.
    io.restart();
    io.poll();
  } catch (const std::exception& e) {
    // Only an exhausted system gets here; what was learned so far still stands. The
    // loop may hold handlers of the objects just gone: it goes too, unrun.
    loop.reset();
    core::logLine(std::string("status collection: ") + e.what());
  }
  return results;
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
