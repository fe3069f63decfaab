// SPDX-License-Identifier: MIT
// parclip_run_timed [--output FILE] RUNS INPUT COMMAND [ARG...]: runs COMMAND
// RUNS times, one after another, with standard input from the file INPUT and
// standard output to /dev/null, and prints
// "MEDIAN_NANOSECONDS MAX_RESIDENT_KIB".
//
// With --output, standard output goes to FILE instead, which is removed
// before each run, untimed, so that every run writes a new file: truncating
// the last run's output would be timed too, and cost more after the command
// that wrote more.
//
// The time of a run is from just before its start to the end of the wait for
// it, so it includes starting the process, as a shell user would see it.  The
// resident size is the largest any run reached (the kernel's ru_maxrss, which
// also counts what this small process had in memory when it started the run).
// It stops with status 1 at the first run that does not exit with status 0.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern char** environ;

namespace {

std::int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct run_figures {
  std::int64_t elapsed_ns;
  long max_rss_kib;
};

// Returns false, having said why, if the command could not run or failed.
bool run_once(const char* input, const char* output, char** command, run_figures& figures) {
  if (output != nullptr && unlink(output) != 0 && errno != ENOENT) {
    fprintf(stderr, "parclip_run_timed: cannot remove %s: %s\n", output, strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t redirects;
  posix_spawn_file_actions_init(&redirects);
  posix_spawn_file_actions_addopen(&redirects, 0, input, O_RDONLY, 0);
  if (output == nullptr) {
    posix_spawn_file_actions_addopen(&redirects, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&redirects, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  const std::int64_t start = now_ns();
  pid_t child;
  const int error = posix_spawnp(&child, command[0], &redirects, nullptr, command, environ);
  posix_spawn_file_actions_destroy(&redirects);
  if (error != 0) {
    fprintf(stderr, "parclip_run_timed: cannot run %s or open its input or output: %s\n",
            command[0], strerror(error));
    return false;
  }
  int status;
  rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("parclip_run_timed: wait4");
      return false;
    }
  }
  figures = {now_ns() - start, usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "parclip_run_timed: %s failed (wait status %d)\n", command[0], status);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* output = nullptr;
  if (argc >= 3 && strcmp(argv[1], "--output") == 0) {
    output = argv[2];
    argc -= 2;
    argv += 2;
  }
  const long runs = argc >= 4 ? strtol(argv[1], nullptr, 10) : 0;
  if (runs <= 0) {
    fprintf(stderr, "usage: parclip_run_timed [--output FILE] RUNS INPUT COMMAND [ARG...]\n");
    return 2;
  }
  std::vector<std::int64_t> times;
  long max_rss_kib = 0;
  for (long i = 0; i < runs; ++i) {
    run_figures figures;
    if (!run_once(argv[2], output, argv + 3, figures)) return 1;
    times.push_back(figures.elapsed_ns);
    max_rss_kib = std::max(max_rss_kib, figures.max_rss_kib);
  }
  std::sort(times.begin(), times.end());
  const std::size_t middle = times.size() / 2;
  const std::int64_t median =
      times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  printf("%lld %ld\n", static_cast<long long>(median), max_rss_kib);
  return 0;
}
