// A limit on how many of one kind of request are served at once: a request takes a
// slot before its work starts and gives it back when the last copy of its token goes.
//
//   #include "client/http/http_types.h"
//   InFlightLimit limit(4);
//   auto slot = limit.tryTake();
//   if (!slot) return Response(http::status::service_unavailable, 11);   // four already in flight
//   return Pending{[slot](const core::Context&) { return Response(); }};
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace mossgate::client {

class InFlightLimit {
 public:
  explicit InFlightLimit(std::size_t max) : state_(std::make_shared<State>(max)) {}

  // A slot, or nullptr when all are taken. Safe from any thread.
  std::shared_ptr<const void> tryTake() const {
    std::size_t now = state_->taken.load(std::memory_order_relaxed);
    do {
      if (now >= state_->max) return nullptr;
    } while (!state_->taken.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    // The token keeps the count alive, so it may outlive the limit itself.
    return std::shared_ptr<const void>(state_.get(), [state = state_](const void*) {
      state->taken.fetch_sub(1, std::memory_order_acq_rel);
    });
  }

 private:
  struct State {
    explicit State(std::size_t m) : max(m) {}
    const std::size_t max;
    std::atomic<std::size_t> taken{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace mossgate::client
