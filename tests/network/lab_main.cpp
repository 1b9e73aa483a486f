// The network fault tests run inside namespaces of their own: the test program starts
// itself again under unshare with new network, mount and pid namespaces. Their bridge,
// hosts and rules are then invisible to the machine, and when the test program ends
// (passing, failing or killed by a timeout) the kernel ends every process it started and
// with them every namespace, link and rule. Listing the tests needs none of it. The
// temporary folder (TMPDIR) is a tmpfs of the lab's own too: in a pid namespace every test program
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
  for (int i = 1; i < argc; ++i)
    listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && ::geteuid() == 0 && !std::getenv(mossgate::testing::kLabVariable) &&
      ::access("/usr/bin/unshare", X_OK) == 0) {
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      self[length] = '\0';
      ::setenv(mossgate::testing::kLabVariable, "1", 1);
      std::vector<std::string> line{
          "/usr/bin/unshare", "--net",         "--mount", "--pid", "--fork", "--kill-child",
          "--mount-proc",     "--propagation", "private", "--",    self};
      for (int i = 1; i < argc; ++i) line.emplace_back(argv[i]);
      std::vector<char*> args;
      for (std::string& word : line) args.push_back(word.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      std::perror("unshare");
      return 1;
    }
  }
  // A folder of its own in the machine's temporary folder, holding a tmpfs: not a tmpfs over
  // the temporary folder itself, which would hide a build tree that lies below it.
  std::string labTemp;
  if (std::getenv(mossgate::testing::kLabVariable) && ::getpid() == 1) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mossgate-lab-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    labTemp = pattern;
    if (::mount("lab-tmp", labTemp.c_str(), "tmpfs", 0, "mode=1777") != 0) {
      std::perror("tmpfs");
      ::rmdir(labTemp.c_str());
      return 1;
    }
    ::setenv("TMPDIR", labTemp.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (!labTemp.empty()) {
    // The lab's processes end with it (pid 1 of its namespace); its mount goes with the
    // namespace, and the empty folder below it here.
    ::umount2(labTemp.c_str(), MNT_DETACH);
    ::rmdir(labTemp.c_str());
  }
  return status;
}
