#include "client/cli/app.h"
#include "platform/memory.h"
#include "platform/system_info.h"

int main(int argc, char** argv) {
  mossgate::platform::limitAllocatorArenas();
  mossgate::platform::prepareStandardStreams();
  return mossgate::client::runMain(mossgate::platform::commandLineArguments(argc, argv));
}
