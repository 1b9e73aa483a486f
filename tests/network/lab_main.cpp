// The network fault tests run inside namespaces of their own: the test program starts
// itself again under unshare with new network, mount and pid namespaces. Their bridge,
// hosts and rules are then invisible to the machine, and when the test program ends
// (passing, failing or killed by a timeout) the kernel ends every process it started and
// with them every namespace, link and rule. Listing the tests needs none of it. The
// temporary folder is a tmpfs of the lab's own too: in a pid namespace every test program
// has the same process id, which other programs of the fixtures put into file names there.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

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
  if (std::getenv(mossgate::testing::kLabVariable) && ::getpid() == 1) {
    const std::string temp = std::filesystem::temp_directory_path().string();
    if (::mount("lab-tmp", temp.c_str(), "tmpfs", 0, "mode=1777") != 0) {
      std::perror("tmpfs");
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
