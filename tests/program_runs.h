// SPDX-License-Identifier: MIT
// What the tests that run the two programs share: where the programs are,
// their fixed texts, and the byte-at-a-time filter their output is held
// against.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oracle.h"
#include "parclip/paren_filter.h"
#include "process_harness.h"

namespace parclip::program_runs {

inline const std::string stdin_filter_path = PARCLIP_STDIN_PATH;
inline const std::string argument_filter_path = PARCLIP_OLD_PATH;

// In a cross build the programs are started through the emulator that CTest
// runs the tests with; natively there is none.
inline const std::vector<std::string> emulator_command = {PARCLIP_EMULATOR_WORDS};
inline const bool emulated = !emulator_command.empty();

// Runs `program` with `args`, through the emulator if there is one.
inline harness::launch program_launch(const std::string& program, std::vector<std::string> args) {
  harness::launch how;
  if (emulated) {
    how.program = emulator_command.front();
    how.args.assign(emulator_command.begin() + 1, emulator_command.end());
    how.args.push_back(program);
  } else {
    how.program = program;
  }
  how.args.insert(how.args.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
  return how;
}

inline constexpr std::string_view stdin_filter_usage =
    "Usage:\n"
    "Program returns a string converted from the standard input.\n"
    "From this all expressions that are enclosed in parenthesis are dropped,\n"
    "but not those that that are preceded by a comma.\n";

inline constexpr std::string_view argument_filter_usage =
    "Usage: input_string\n"
    "Program returns strings from which all expressions enclosed in parenthesis are dropped,\n"
    "but not those that that are preceded by a comma\n";

// parclip_stdin, with standard input a pipe the test writes to.
inline harness::launch stdin_filter(std::vector<std::string> args = {}) {
  return program_launch(stdin_filter_path, std::move(args));
}

inline harness::launch argument_filter(std::vector<std::string> args) {
  return program_launch(argument_filter_path, std::move(args));
}

// parclip_stdin on the file at `path`, its output a pipe of one page: once
// a test has read the first byte, the program waits to write the rest of its
// first piece, with the file mapped if it is long enough.
inline harness::launch stdin_filter_paused_in(const std::string& path) {
  harness::launch how = stdin_filter();
  how.in = harness::opened(path, O_RDONLY);
  how.out.pipe_capacity = 4096;
  return how;
}

// parclip_stdin maps a long file only on a local disk file system, and only
// once the file has not changed for two seconds: a folder on such a file
// system where the tests' files go, or empty when there is none (the tests
// that need their files mapped skip themselves then).
inline bool maps_files(const std::string& dir) {
  struct statfs fs;
  if (dir.empty() || statfs(dir.c_str(), &fs) != 0 || access(dir.c_str(), W_OK) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

inline const std::string& mapping_dir() {
  static const std::string dir = [] {
    const char* tmpdir = getenv("TMPDIR");
    std::vector<std::string> candidates = {tmpdir != nullptr ? tmpdir : "", "/tmp", "/var/tmp"};
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) candidates.emplace_back(here);
    for (const std::string& candidate : candidates) {
      if (maps_files(candidate)) return candidate;
    }
    return std::string();
  }();
  return dir;
}

inline constexpr const char* no_mapping_dir =
    "no writable folder on ext2/3/4, xfs, btrfs or f2fs (TMPDIR, /tmp, /var/tmp, the build "
    "folder): long files would be read, not mapped";

// Waits until every one of the files has not changed for two seconds (or
// `rest`), by the clock that stamps their changes, as parclip_stdin requires
// of a file it maps.  A test prepares all its files first and waits once.
inline void let_rest(const std::vector<std::string>& paths,
                     std::chrono::nanoseconds rest = std::chrono::milliseconds(2050)) {
  using namespace std::chrono;
  for (;;) {
    nanoseconds latest{0};
    for (const std::string& path : paths) {
      struct stat file {};
      if (stat(path.c_str(), &file) != 0) continue;
      latest = std::max(latest, seconds(file.st_ctim.tv_sec) + nanoseconds(file.st_ctim.tv_nsec));
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const nanoseconds left = latest + rest - (seconds(now.tv_sec) + nanoseconds(now.tv_nsec));
    if (left <= nanoseconds(0)) return;
    std::this_thread::sleep_for(left);
  }
}

// Where the file is mapped, by /proc/PID/maps: the start of the first
// mapping of `path`, or null.
inline void* mapped_address(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() > path.size() && line.ends_with(" " + path)) {
      return reinterpret_cast<void*>(std::stoull(line, nullptr, 16));
    }
  }
  return nullptr;
}

// A set of signals that /proc/PID/status shows, such as "SigBlk", or 0 when
// the field is not there.
inline unsigned long long signal_set(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
  }
  return 0;
}

// Signals a parent may leave blocked, besides SIGBUS: the program must
// leave them as they were, mapped or not.
inline const std::vector<int> others_blocked = {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM};

inline unsigned long long set_of(const std::vector<int>& signals) {
  unsigned long long set = 0;
  for (const int number : signals) set |= 1ull << (number - 1);
  return set;
}

inline unsigned long long pending_signals(pid_t pid) {
  return signal_set(pid, "SigPnd") | signal_set(pid, "ShdPnd");
}

// How a program starts for the tests of its signal mask: with the others
// blocked, and SIGBUS too or not; or with every signal blocked that a
// program can block (not SIGKILL and SIGSTOP, nor the two the C library
// keeps for itself), so that no signal unblocked by mistake goes unseen.
enum class mask_at_start { bus_unblocked, bus_blocked, all_blocked };

inline std::vector<int> blocked_at_start(mask_at_start mask) {
  std::vector<int> blocked;
  if (mask == mask_at_start::all_blocked) {
    for (int number = 1; number <= 64; ++number) {
      if (number != SIGKILL && number != SIGSTOP && number != 32 && number != 33) {
        blocked.push_back(number);
      }
    }
    return blocked;
  }
  blocked = others_blocked;
  if (mask == mask_at_start::bus_blocked) blocked.push_back(SIGBUS);
  return blocked;
}

inline std::vector<int> blocked_at_start(bool bus_blocked) {
  return blocked_at_start(bus_blocked ? mask_at_start::bus_blocked : mask_at_start::bus_unblocked);
}

// The expected output, one filter_step() a byte.
using oracle::filtered;

// Text in which the bytes the filter acts on are common, so that every
// transition occurs many times; 0x00 only when asked for, as an argument
// cannot hold it.
inline std::string mixed_text(std::size_t size, unsigned seed, bool with_nul = true) {
  static constexpr std::string_view often = "abcdefghij klmnop\n,  ,\t()";
  static constexpr std::string_view rarely = ")\xff\r\v\f,(";
  std::minstd_rand random(seed);
  std::string text(size, ' ');
  for (char& c : text) {
    const auto pick = random();
    const std::string_view from = pick % 8 == 0 ? rarely : often;
    c = from[(pick >> 3) % from.size()];
    if (with_nul && pick % 97 == 0) c = '\0';
  }
  return text;
}

// An argument near the 128 KiB Linux allows one, with plain stretches between
// mixed ones, so that more than 64 KiB of it is kept.
inline std::string long_argument() {
  std::string text;
  for (unsigned seed = 0; text.size() < 120'000; ++seed) {
    text += mixed_text(500, seed, false) + ")" + std::string(500, 'k');
  }
  return text;
}

// The tracer the tests run a program under, to see its system calls or make
// one of them fail; empty where there is none.
inline const std::string strace_path = PARCLIP_STRACE_PATH;

// Under a tracer, LeakSanitizer cannot work and fails the run at its end.
inline const std::vector<std::string> tracer_env = {"ASAN_OPTIONS=detect_leaks=0"};

// What a run under strace traces, and how: `calls` is its -e trace= list
// (every call when empty), `path` its -P (the calls on that file only),
// and each of `injections` an -e inject= ("read:error=EIO:when=2").
struct strace_run {
  std::string trace = "/dev/null";  // where strace writes the calls
  std::string path = {};
  std::string calls = {};
  std::vector<std::string> injections = {};
};

// The words that start a program under strace, for a launch's prefix.
inline std::vector<std::string> strace_command(const strace_run& run) {
  std::vector<std::string> words = {strace_path, "-o", run.trace};
  if (!run.path.empty()) words.insert(words.end(), {"-P", run.path});
  if (!run.calls.empty()) words.insert(words.end(), {"-e", "trace=" + run.calls});
  for (const std::string& injection : run.injections) {
    words.insert(words.end(), {"-e", "inject=" + injection});
  }
  return words;
}

inline bool strace_works() {
  static const bool works = [] {
    if (strace_path.empty()) return false;
    harness::launch how = argument_filter({"x"});
    how.prefix = strace_command({});
    how.env = tracer_env;
    return harness::run(how).how == harness::exited_with(0);
  }();
  return works;
}

inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The position of the nth call of `syscall` on `fd` among all calls of
// `syscall` in a trace of strace, as its inject=...:when= counts them; 0 if
// there is none.
inline int position_of_call(const std::string& trace_path, const std::string& syscall, int fd,
                            int nth) {
  std::ifstream trace(trace_path);
  const std::string call = syscall + "(";
  const std::string on_fd = call + std::to_string(fd);
  int position = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind(call, 0) != 0) continue;
    ++position;
    const bool match =
        line.rfind(on_fd, 0) == 0 && (line[on_fd.size()] == ',' || line[on_fd.size()] == ')');
    if (match && --nth == 0) return position;
  }
  return 0;
}

// A long file is filtered in windows of 2 MiB mapped from it, in pieces of
// 512 KiB; this one ends part way through a window.
inline constexpr std::size_t window = 2 << 20;
inline constexpr std::size_t piece = 512 << 10;
inline const std::string& long_file_text() {
  static const std::string text = mixed_text(2 * window + 300'001, 23);
  return text;
}

}  // namespace parclip::program_runs
