// What a fuzz target does when a property it checks does not hold: print why and abort,
// so libFuzzer keeps the input that showed it.
//
//   fuzzCheck(again == once, "a decoded record encodes differently the second time");
#pragma once

#include <cstdio>
#include <cstdlib>

namespace mossgate::fuzz {

inline void fuzzCheck(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace mossgate::fuzz
