#include <string>
#include <vector>

#include "client/cli/app.h"

int main(int argc, char** argv) {
  return mossgate::client::runMain(std::vector<std::string>(argv, argv + argc));
}
