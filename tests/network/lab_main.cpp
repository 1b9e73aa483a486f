// The network fault tests run inside namespaces of their own: the test program starts
// itself again under unshare with new network, mount and pid namespaces. Their bridge,
// hosts and rules are then invisible to the machine, and when the test program ends
// (passing, failing or killed by a timeout) the kernel ends every process it started and
// with them every namespace, link and rule. Listing the tests needs none of it.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/lab.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && ::geteuid() == 0 && !std::getenv(mossgate::testing::kLabVariable) &&
      ::access("/usr/bin/unshare", X_OK) == 0) {
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      self[length] = '\0';
      ::setenv(mossgate::testing::kLabVariable, "1", 1);
      std::vector<std::string> line{"/usr/bin/unshare", "--net", "--mount", "--pid", "--fork",
                                    "--kill-child", "--mount-proc", "--propagation", "private",
                                    "--", self};
      for (int i = 1; i < argc; ++i) line.emplace_back(argv[i]);
      std::vector<char*> args;
      for (std::string& word : line) args.push_back(word.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      std::perror("unshare");
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
