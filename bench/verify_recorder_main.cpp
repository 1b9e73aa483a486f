// verify-recorder: plays frpc for config_to_verify_bench and notes when `verify` began.
//
//   MOSSGATE_VERIFY_TIMES=/tmp/times verify-recorder verify -c frpc.toml.next.toml
//
// "verify" appends the moment its main began (CLOCK_MONOTONIC, in nanoseconds, one line
// each) to the file named by MOSSGATE_VERIFY_TIMES and exits 0; "reload" exits 0; "-c"
// waits until it is killed. Linked statically and kept to a few libc calls, so that its
// own start adds as little as possible to what it measures.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);  // first, before anything else costs time

  if (argc > 1 && strcmp(argv[1], "reload") == 0) return 0;
  if (argc > 1 && strcmp(argv[1], "verify") == 0) {
    const char* file = getenv("MOSSGATE_VERIFY_TIMES");
    if (file == nullptr) return 0;
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    char line[32];
    long long nanos = static_cast<long long>(started.tv_sec) * 1000000000LL + started.tv_nsec;
    int length = snprintf(line, sizeof line, "%lld\n", nanos);
    bool written = write(fd, line, static_cast<size_t>(length)) == length;
    close(fd);
    return written ? 0 : 1;
  }
  for (;;) pause();  // the long-running instance: the agent ends it with SIGKILL
}
