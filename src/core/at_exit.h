// Runs a function when the scope is left, however it is left: clean-ups that must follow
// every return, in the reverse order of their declaration.
//
//   AtExit removeFolder{[&] { std::filesystem::remove_all(dir, ignored); }};
#pragma once

#include <utility>

namespace mossgate::core {

template <typename Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  Fn fn_;
};

template <typename Fn>
AtExit(Fn) -> AtExit<Fn>;

}  // namespace mossgate::core
