// A scope guard: runs a function when the scope is left, however it is left (return,
// early return, exception). For clean-ups that must follow every way out, run in the
// reverse order of their declaration. Not a hook of the process's exit.
//
//   #include <filesystem>
//   std::filesystem::path dir = std::filesystem::temp_directory_path() / "tunnel-1";
//   std::error_code ignored;
//   ScopeExit removeFolder{[&] { std::filesystem::remove_all(dir, ignored); }};
#pragma once

#include <utility>

namespace mossgate::core {

template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

template <typename Fn>
ScopeExit(Fn) -> ScopeExit<Fn>;

}  // namespace mossgate::core
