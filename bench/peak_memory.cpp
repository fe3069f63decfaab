// SPDX-License-Identifier: MIT
// parclip_peak_memory INPUT COMMAND [ARG...]: runs COMMAND once with standard
// input from the file INPUT and standard output to /dev/null, and prints the
// largest resident size the command itself reached, in KiB.
//
// That is the VmHWM of the command's own memory, read when it is about to
// exit (the process is traced, and stopped there, for that).  The kernel's
// ru_maxrss, which a plain wait reports, also counts the pages of the process
// that started the command, as they were when it started: for a small program
// that floor is larger than the program.
//
// Exit status: 0 with the figure; 1 if the command could not run or did not
// exit with status 0; 3 if this system does not let a process be traced.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int exit_untraceable = 3;

// The child: the redirections, a request to be traced, then the command.  The
// trace begins with a stop at the exec.
[[noreturn]] void run_traced(const char* input, char** command) {
  const int in = open(input, O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) {
    fprintf(stderr, "parclip_peak_memory: cannot redirect to %s: %s\n", input, strerror(errno));
    _exit(1);
  }
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    fprintf(stderr, "parclip_peak_memory: cannot trace: %s\n", strerror(errno));
    _exit(exit_untraceable);
  }
  execvp(command[0], command);
  fprintf(stderr, "parclip_peak_memory: cannot run %s: %s\n", command[0], strerror(errno));
  _exit(1);
}

// The "VmHWM:" line of /proc/PID/status, in KiB, or -1.
long high_water_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* status = fopen(path, "r");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  fclose(status);
  return kib;
}

bool wait_for(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("parclip_peak_memory: waitpid");
      return false;
    }
  }
  return true;
}

// ptrace() takes its data through a variadic pointer argument.
void* as_ptrace_data(long value) {
  return reinterpret_cast<void*>(value);
}

bool is_exit_stop(int status) {
  return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: parclip_peak_memory INPUT COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("parclip_peak_memory: fork");
    return 1;
  }
  if (child == 0) run_traced(argv[1], argv + 2);

  int status;
  if (!wait_for(child, status)) return 1;
  if (!WIFSTOPPED(status)) {
    // The child ended before its exec: it has said why.
    return WIFEXITED(status) && WEXITSTATUS(status) == exit_untraceable ? exit_untraceable : 1;
  }
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr,
             as_ptrace_data(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) != 0 ||
      ptrace(PTRACE_CONT, child, nullptr, nullptr) != 0) {
    fprintf(stderr, "parclip_peak_memory: cannot trace %s: %s\n", argv[2], strerror(errno));
    kill(child, SIGKILL);
    return exit_untraceable;
  }
  long peak_kib = -1;
  for (;;) {
    if (!wait_for(child, status)) return 1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    // A signal the command receives is passed on; the exit stop is not one.
    int pass_on = 0;
    if (is_exit_stop(status)) {
      peak_kib = high_water_kib(child);
    } else if (WIFSTOPPED(status)) {
      pass_on = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, child, nullptr, as_ptrace_data(pass_on));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "parclip_peak_memory: %s failed (wait status %d)\n", argv[2], status);
    return 1;
  }
  if (peak_kib < 0) {
    fprintf(stderr, "parclip_peak_memory: could not read the peak of %s\n", argv[2]);
    return 1;
  }
  printf("%ld\n", peak_kib);
  return 0;
}
