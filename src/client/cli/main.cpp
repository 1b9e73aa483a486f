/*
 * Prepares the allocator and standard streams, runs the subcommand, then stops the shared event
 * loop before returning the exit status.
 */
#include "client/cli/app.h"
#include "core/event_loop.h"
#include "platform/memory.h"
#include "platform/system_info.h"

int main(int argc, char** argv) {
  mossgate::platform::limitAllocatorArenas();
  mossgate::platform::prepareStandardStreams();
  int code = mossgate::client::runMain(mossgate::platform::commandLineArguments(argc, argv));
  mossgate::core::stopSharedEventLoop();
  return code;
}
