// The parsed command line: the whole configuration of the program, passed by value.
//
//   Options options;
//   options.data = "C:\\ProgramData\\Mossgate";
//   Options copy = options;   // each operation takes its own
#pragma once

#include <string>

namespace mossgate::client {

struct Options {
  std::string data;    // -data: the state directory
  std::string frpc;    // -frpc: full path of the frpc executable
  std::string listen;  // -listen: the local dashboard address
  std::string server;  // -server: base URL of the management endpoint
  std::string alias;   // -alias: the device's alias in the management panel
};

}  // namespace mossgate::client
