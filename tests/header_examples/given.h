// What the usage examples at the top of the headers take as given, for the build that
// compiles them (extract_examples.py): values the example does not make itself, and the
// use of what it made. Everything else an example names, it declares.
//
//   auto answer = given<int>();   // some int, as the caller would have it
//   use(answer);                  // what the caller does with a result
#pragma once

#include <chrono>

// The examples read core's names unqualified; every unit may name the namespace.
namespace mossgate::core {}

namespace mossgate::examples {

// Declared only: the examples are compiled, never run.
template <typename T>
T& given();

template <typename... T>
void use(T&&...);

// An example may return what its lines make (an error, a status, a response): the
// function around it accepts any of them.
struct ExampleReturn {
  ExampleReturn() = default;
  template <typename T>
  ExampleReturn(T&&) {}  // NOLINT: takes whatever the example returns
};

}  // namespace mossgate::examples
