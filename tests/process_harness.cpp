// SPDX-License-Identifier: MIT
#include "process_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

// Starts a program as a child process with chosen standard streams, environment and signal
// settings, then feeds it, collects its output and reports how it ended. The constructor sets up
// the streams, forks and waits until exec has succeeded or failed. After that pump() moves the
// bytes: the calls that write, read, wait for idleness or finish loop over it until a deadline, so
// output lands in the two buffers even while input is being written. finish() reaps the child; if
// it was never reached, the destructor kills and reaps instead. System call failures in setup are
// thrown as std::system_error built from errno.
extern char** environ;

namespace parclip::harness {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The flag belongs to the open file description, so a child inherits the setting on its end of a
// pipe, while the parent's end, a separate description, keeps its own.
void set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
    fail("fcntl F_SETFL");
  }
}

// Moves a descriptor above 0, 1 and 2, so that placing one stream in the
// child can never overwrite the source of another.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  // Takes the lowest free descriptor from 3 up, so 1 might become 3 or 7; the copy is
  // close-on-exec like the original.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) fail("fcntl F_DUPFD_CLOEXEC");
  close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct pipe_ends {
  int read = -1, write = -1;
};

// A capacity of 0 keeps the system's default size. Both ends are close-on-exec, so a child keeps
// only the copies that place() makes.
pipe_ends make_pipe(int capacity) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  pipe_ends ends{above_standard_streams(fds[0]), above_standard_streams(fds[1])};
  if (capacity > 0 && fcntl(ends.write, F_SETPIPE_SZ, capacity) < 0) {
    // close() may overwrite errno, and fail() reads it.
    const int error = errno;
    close(ends.read);
    close(ends.write);
    errno = error;
    fail("F_SETPIPE_SZ");
  }
  return ends;
}

// Meant for blocking descriptors: a short write continues with the rest and EINTR is retried, but
// any other error throws, EAGAIN included.
void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail("write");
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Sets up one standard stream: returns the descriptor the child gets (-1 for
// none) and stores the parent's end, if any, in `parent_end`.
int prepare_stream(const stream_setup& setup, bool child_reads, int& parent_end) {
  parent_end = -1;
  switch (setup.kind) {
    case stream_setup::closed:
      return -1;
    case stream_setup::file: {
      // The mode counts only when open_flags asks for the file to be created.
      const int fd = open(setup.path.c_str(), setup.open_flags | O_CLOEXEC, 0600);
      if (fd < 0) fail(setup.path.c_str());
      if (setup.nonblocking) set_nonblocking(fd, true);
      return above_standard_streams(fd);
    }
    case stream_setup::pipe:
    case stream_setup::broken_pipe:
      break;
  }
  const pipe_ends ends = make_pipe(setup.pipe_capacity);
  const int child_end = child_reads ? ends.read : ends.write;
  parent_end = child_reads ? ends.write : ends.read;
  if (setup.nonblocking) set_nonblocking(child_end, true);
  // No child exists yet to read this, so the preload must fit in the pipe's capacity or the write
  // would block for good. The parent's end is still blocking here.
  if (child_reads) write_fully(parent_end, setup.preload);
  if (setup.kind == stream_setup::broken_pipe) {
    // Closed before the fork, so no process holds the other end: a child that writes gets EPIPE or
    // SIGPIPE, and one that reads gets the preload and then end of file.
    close_fd(parent_end);
  } else {
    // pump() writes whatever is pending in one call; on a blocking pipe that could stall past the
    // deadline even after poll() reported room.
    set_nonblocking(parent_end, true);
  }
  return child_end;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const auto overridden = [&](const std::string& x) {
      const auto eq = x.find('=');
      // Compares whole names, so an extra "A=2" drops an inherited "A=1" but leaves "AB=1" alone.
      return e.substr(0, e.find('=')) == std::string_view(x).substr(0, eq);
    };
    if (std::none_of(extra.begin(), extra.end(), overridden)) env.emplace_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until exec; the closing
// null is what execve() needs to find the end.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child between fork() and exec: only async-signal-safe calls.
void place(int from, int to) {
  if (from < 0) {
    close(to);
  } else {
    // `from` is above 2 by way of above_standard_streams(); were it equal to `to`, dup2() would do
    // nothing and exec would close the stream.
    dup2(from, to);  // the copy does not inherit close-on-exec
  }
}

[[noreturn]] void exec_child(int in, int out, int err, bool ignore_sigpipe, const sigset_t& blocked,
                             char** argv, char** envp, int report) {
  place(in, STDIN_FILENO);
  place(out, STDOUT_FILENO);
  place(err, STDERR_FILENO);
  struct sigaction action {};
  // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE, so the default
  // has to be put back explicitly.
  action.sa_handler = ignore_sigpipe ? SIG_IGN : SIG_DFL;
  sigaction(SIGPIPE, &action, nullptr);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  execve(argv[0], argv, envp);
  const int error = errno;
  // Reached only if execve() failed. The parent reads this errno from the pipe and throws it, so
  // status 127 is not what reports the failure.
  [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
  _exit(127);
}

// The scheduler state of a process: 'R', 'S', 'D', 'Z', ...; '\0' if it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  const auto name_end = line.rfind(')');  // the name in parentheses may hold anything
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return '\0';
  // For "12 (a) b) S 1" the last ')' is followed by a space and then the state, giving 'S'.
  return line[name_end + 2];
}

// Clamped for poll(): 2500 ms left gives 1000 and a passed deadline gives 0, never the negative
// value that would wait forever. Callers loop to cover longer waits.
int milliseconds_until(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

}  // namespace

stream_setup piped() {
  return {};
}

stream_setup nonblocking_pipe(int capacity) {
  stream_setup s;
  s.nonblocking = true;
  s.pipe_capacity = capacity;
  return s;
}

stream_setup pipe_with_no_reader() {
  stream_setup s;
  s.kind = stream_setup::broken_pipe;
  return s;
}

stream_setup closed_stream() {
  stream_setup s;
  s.kind = stream_setup::closed;
  return s;
}

stream_setup opened(std::string path, int open_flags) {
  stream_setup s;
  s.kind = stream_setup::file;
  s.path = std::move(path);
  s.open_flags = open_flags;
  return s;
}

void PrintTo(const outcome& o, std::ostream* os) {
  switch (o.kind) {
    case outcome::exited:
      *os << "exited with status " << o.value;
      break;
    case outcome::killed:
      *os << "killed by signal " << o.value << " (" << strsignal(o.value) << ")";
      break;
    case outcome::timed_out:
      *os << "still running when the wait ran out";
      break;
  }
}

child::child(const launch& how) {
  // The test process itself must survive writing to a child that has gone.
  signal(SIGPIPE, SIG_IGN);

  // All strings and pointer arrays are built before the fork, since allocating memory in the child
  // is not async-signal-safe. The first string is the path executed, with no search of PATH: the
  // prefix's first entry if there is one, otherwise the program.
  std::vector<std::string> argv_strings = how.prefix;
  argv_strings.push_back(how.program);
  argv_strings.insert(argv_strings.end(), how.args.begin(), how.args.end());
  std::vector<std::string> env_strings = environment_with(how.env);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<char*> envp = pointers_to(env_strings);

  int child_in = -1, child_out = -1, child_err = -1;
  try {
    child_in = prepare_stream(how.in, true, in_);
    child_out = prepare_stream(how.out, false, out_);
    child_err = prepare_stream(piped(), false, err_);
  } catch (...) {
    for (int* fd : {&child_in, &child_out, &child_err, &in_, &out_, &err_}) close_fd(*fd);
    throw;
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int number : how.blocked_signals) sigaddset(&blocked, number);
  const pipe_ends report = make_pipe(0);

  pid_ = fork();
  if (pid_ == 0) {
    exec_child(child_in, child_out, child_err, how.ignore_sigpipe, blocked, argv.data(),
               envp.data(), report.write);
  }
  const int fork_error = errno;
  // The parent must drop its copy of the report pipe's write end, or the read below would never
  // see end of file. Closing the child's stream ends likewise lets pump() see when the child
  // closes its output.
  for (int fd : {child_in, child_out, child_err, report.write}) {
    if (fd >= 0) close(fd);
  }
  int exec_error = 0;
  ssize_t got;
  do {
    // A successful exec closes the write end and this returns 0; a failed one delivers the child's
    // errno.
    got = read(report.read, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(report.read);
  if (pid_ < 0 || got > 0) {
    // The destructor does not run when a constructor throws, so the failed child is reaped and the
    // descriptors are closed here.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    reaped_ = true;
    for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
    errno = pid_ < 0 ? fork_error : exec_error;
    fail(pid_ < 0 ? "fork" : argv_strings.front().c_str());
  }
}

child::~child() {
  // Until it is reaped the process id cannot be reused, so the signal can only reach this child.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
}

// Does one round of poll() and at most one transfer per stream. Returns false only when there is
// nothing to watch; a timeout or an interrupted poll() still returns true, so callers check the
// deadline themselves. Written bytes are removed from the front of `pending`. With `drain_out`
// false, standard output is left to fill up, which can hold the child in a write.
bool child::pump(clock::time_point deadline, std::string_view* pending, bool drain_out) {
  pollfd fds[3];
  int count = 0;
  int* owners[3];
  const auto watch = [&](int& fd, short events) {
    fds[count] = {fd, events, 0};
    // Keeps the address of the member, so that close_fd() marks the stream closed in the object
    // itself.
    owners[count++] = &fd;
  };
  if (err_ >= 0) watch(err_, POLLIN);
  if (out_ >= 0 && drain_out) watch(out_, POLLIN);
  if (in_ >= 0 && pending != nullptr && !pending->empty()) watch(in_, POLLOUT);
  if (count == 0) return false;

  if (poll(fds, static_cast<nfds_t>(count), milliseconds_until(deadline)) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = *owners[i];
    if (fds[i].events == POLLOUT) {
      const ssize_t put = write(fd, pending->data(), pending->size());
      if (put > 0) *pending = pending->substr(static_cast<std::size_t>(put));
      // The reader has gone. Setting in_ to -1 is what makes write_in() give up; EAGAIN just
      // leaves the bytes for the next round.
      if (put < 0 && errno == EPIPE) close_fd(fd);
      continue;
    }
    char buffer[64 * 1024];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      (&fd == &out_ ? out_buffer_ : err_buffer_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(fd);
    }
  }
  return true;
}

bool child::write_in(std::string_view bytes, clock::duration wait) {
  const auto deadline = clock::now() + wait;
  while (!bytes.empty()) {
    if (in_ < 0 || clock::now() >= deadline) return false;
    pump(deadline, &bytes, true);
  }
  return true;
}

void child::close_in() {
  close_fd(in_);
}

std::size_t child::unread_in() const {
  int queued = 0;
  if (in_ < 0 || ioctl(in_, FIONREAD, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

// May return fewer than `count` bytes if the stream ends or time runs out. Bytes beyond `count`
// stay buffered for the next call.
std::string child::read_out(std::size_t count, clock::duration wait) {
  const auto deadline = clock::now() + wait;
  while (out_buffer_.size() < count && out_ >= 0 && clock::now() < deadline) {
    if (!pump(deadline, nullptr, true)) break;
  }
  const std::size_t take = std::min(count, out_buffer_.size());
  std::string head = out_buffer_.substr(0, take);
  out_buffer_.erase(0, take);
  return head;
}

std::string child::read_out_to_end(clock::duration wait) {
  // npos is larger than any buffer, so only end of file or the deadline stops the loop.
  return read_out(std::string::npos, wait);
}

void child::close_out() {
  close_fd(out_);
}

bool child::has_ended() {
  const char state = process_state(pid_);
  // A child that has exited stays a zombie until this object reaps it, so 'Z' is the usual sign of
  // its end.
  return state == 'Z' || state == '\0';
}

bool child::wait_until_idle(bool drain_out, clock::duration wait) {
  const auto deadline = clock::now() + wait;
  // Both must hold twice in a row, a millisecond apart, so that a child that
  // sleeps only for a moment (on a page fault, say) is not taken for waiting.
  int calm_checks = 0;
  while (clock::now() < deadline) {
    if (has_ended()) return true;
    const bool input_taken = unread_in() == 0;
    const char state = process_state(pid_);
    calm_checks = input_taken && state == 'S' ? calm_checks + 1 : 0;
    if (calm_checks == 2) return true;
    pump(std::min(deadline, clock::now() + std::chrono::milliseconds(1)), nullptr, drain_out);
    if (!drain_out || (out_ < 0 && err_ < 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return false;
}

long child::peak_resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Hands the descriptor over in blocking mode: the caller must close it, and this object no longer
// writes to or closes it.
int child::take_in() {
  const int fd = in_;
  in_ = -1;
  if (fd >= 0) set_nonblocking(fd, false);
  return fd;
}

// Unlike take_in(), ownership stays here, so the caller must not close the descriptor.
int child::blocking_out() {
  if (out_ >= 0) set_nonblocking(out_, false);
  return out_;
}

finished child::finish(clock::duration wait) {
  const auto deadline = clock::now() + wait;
  // End of input comes first, since a child that reads to the end would otherwise not exit.
  close_in();
  while ((out_ >= 0 || err_ >= 0) && clock::now() < deadline) pump(deadline, nullptr, true);
  bool in_time = true;
  for (;;) {
    // Tried before the deadline is checked, so a child that has already ended is reported with its
    // real status even when no time is left.
    const pid_t done = wait4(pid_, &status_, WNOHANG, &usage_);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) fail("wait4");
    if (clock::now() >= deadline) {
      in_time = false;
      kill(pid_, SIGKILL);
      wait4(pid_, &status_, 0, &usage_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reaped_ = true;
  for (int* fd : {&out_, &err_}) close_fd(*fd);

  finished end;
  if (!in_time) {
    end.how = {outcome::timed_out, 0};
  } else if (WIFEXITED(status_)) {
    end.how = exited_with(WEXITSTATUS(status_));
  } else if (WIFSIGNALED(status_)) {
    end.how = killed_by(WTERMSIG(status_));
  }
  // Holds only what read_out() has not already taken.
  end.out = std::move(out_buffer_);
  end.err = std::move(err_buffer_);
  end.usage = usage_;
  return end;
}

// Writes each piece once the child has gone idle, so that pieces are not merged into one read. All
// steps share one deadline, and a step that fails shows up in what finish() returns.
finished run(const launch& how, const std::vector<std::string>& pieces, clock::duration wait) {
  const auto deadline = clock::now() + wait;
  child c(how);
  for (const std::string& piece : pieces) {
    c.wait_until_idle(true, deadline - clock::now());
    c.write_in(piece, deadline - clock::now());
  }
  return c.finish(deadline - clock::now());
}

temp_file::temp_file(std::string_view contents, std::string_view dir) {
  const char* tmpdir = getenv("TMPDIR");
  if (dir.empty()) dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string name = std::string(dir) + "/parclip_test_XXXXXX";
  // mkstemp() replaces the X's in place, so `name` must be writable and holds the real path
  // afterwards.
  const int fd = mkstemp(name.data());
  if (fd < 0) fail("mkstemp");
  path_ = name;
  try {
    write_fully(fd, contents);
  } catch (...) {
    close(fd);
    unlink(path_.c_str());
    throw;
  }
  close(fd);
}

temp_file::~temp_file() {
  unlink(path_.c_str());
}

std::string temp_file::contents() const {
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream all;
  all << file.rdbuf();
  return all.str();
}

}  // namespace parclip::harness
