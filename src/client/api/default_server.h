// The management endpoint fixed when the program was built (MOSSGATE_DEFAULT_SERVER):
// the -server default, and the one endpoint that SSH maintenance agrees to talk to.
//
//   #include "client/options.h"
//   Options options;
//   options.server = kDefaultServer;   // unless -server names another
#pragma once

namespace mossgate::client {

extern const char* const kDefaultServer;

}  // namespace mossgate::client
