#include "client/cli/app.h"
#include "core/event_loop.h"
#include "platform/memory.h"
#include "platform/system_info.h"

int main(int argc, char** argv) {
  mossgate::platform::limitAllocatorArenas();
  mossgate::platform::prepareStandardStreams();
  // The program's one event loop, handed to whatever waits on it.
  int code = mossgate::client::runMain(mossgate::platform::commandLineArguments(argc, argv),
                                       mossgate::core::sharedEventLoop());
  mossgate::core::stopSharedEventLoop();
  return code;
}
