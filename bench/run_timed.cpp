// SPDX-License-Identifier: MIT
// parclip_run_timed [--output FILE] [--rounds N] [--warmup N] RUNS INPUT
//                   COMMAND [ARG...] [-- COMMAND [ARG...]]...
// runs each COMMAND with standard input from the file INPUT and standard
// output to /dev/null, and prints a line for each, in the order given:
// "MEDIAN_NANOSECONDS MAX_RESIDENT_KIB".
//
// The commands are timed in N rounds (default 1); in each, every command
// runs WARMUP times untimed (default 0) and then RUNS times, one after
// another, and the round's median is kept.  The rounds rotate which command
// goes first, so that none always runs on a machine the one before it has
// just warmed or cooled; the figure is the median of the rounds' medians.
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

std::int64_t median_of(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct timed_command {
  char** argv;  // ends with a null pointer, where the "--" after it was
  std::vector<std::int64_t> round_medians;
  long max_rss_kib = 0;
};

bool time_round(const char* input, const char* output, long warmup, long runs,
                timed_command& command) {
  std::vector<std::int64_t> times;
  for (long i = 0; i < warmup + runs; ++i) {
    run_figures figures;
    if (!run_once(input, output, command.argv, figures)) return false;
    if (i >= warmup) times.push_back(figures.elapsed_ns);
    command.max_rss_kib = std::max(command.max_rss_kib, figures.max_rss_kib);
  }
  command.round_medians.push_back(median_of(times));
  return true;
}

long count_option(int& argc, char**& argv, const char* name, long fallback) {
  if (argc < 3 || strcmp(argv[1], name) != 0) return fallback;
  const long value = strtol(argv[2], nullptr, 10);
  argc -= 2;
  argv += 2;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const char* output = nullptr;
  if (argc >= 3 && strcmp(argv[1], "--output") == 0) {
    output = argv[2];
    argc -= 2;
    argv += 2;
  }
  const long rounds = count_option(argc, argv, "--rounds", 1);
  const long warmup = count_option(argc, argv, "--warmup", 0);
  const long runs = argc >= 4 ? strtol(argv[1], nullptr, 10) : 0;
  if (runs <= 0 || rounds <= 0 || warmup < 0) {
    fprintf(stderr,
            "usage: parclip_run_timed [--output FILE] [--rounds N] [--warmup N] RUNS INPUT\n"
            "                         COMMAND [ARG...] [-- COMMAND [ARG...]]...\n");
    return 2;
  }
  const char* input = argv[2];
  std::vector<timed_command> commands;
  for (int at = 3; at < argc; ++at) {
    if (commands.empty() || argv[at - 1] == nullptr) commands.push_back({argv + at, {}});
    if (strcmp(argv[at], "--") == 0) argv[at] = nullptr;
  }
  for (const timed_command& command : commands) {
    if (command.argv[0] == nullptr) {
      fprintf(stderr, "parclip_run_timed: an empty command\n");
      return 2;
    }
  }
  const std::size_t count = commands.size();
  for (long round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      timed_command& command = commands[(static_cast<std::size_t>(round) + i) % count];
      if (!time_round(input, output, warmup, runs, command)) return 1;
    }
  }
  for (const timed_command& command : commands) {
    printf("%lld %ld\n", static_cast<long long>(median_of(command.round_medians)),
           command.max_rss_kib);
  }
  return 0;
}
