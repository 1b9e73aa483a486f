/*
 * Turns the build's MOSSGATE_DEFAULT_SERVER macro into one linkable constant.
 */
#include "client/api/default_server.h"

namespace mossgate::client {

const char* const kDefaultServer = MOSSGATE_DEFAULT_SERVER;

}  // namespace mossgate::client
