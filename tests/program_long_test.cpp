// SPDX-License-Identifier: MIT
// One stream of 4.5 GiB through parclip_stdin: past every count that would
// wrap at 4 GiB, with the output checked as it arrives and the program's
// memory held to what it needs for one piece.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "process_harness.h"
#include "program_runs.h"

namespace parclip::program_runs {
namespace {

constexpr std::uint64_t total_input = 4608ull << 20;
constexpr std::size_t chunk = 1 << 20;
constexpr long most_memory_kib = 16 * 1024;
// The program's peak memory is looked at each time this much more output has
// come.  (Its ru_maxrss would also count the copy of the test process that
// fork() makes before exec.)
constexpr std::uint64_t sample_every = 128 << 20;

std::string without_closers(std::string text) {
  std::replace(text.begin(), text.end(), ')', 'x');
  return text;
}

// The input repeats this, a period that is no power of two so that it falls
// differently on every chunk and read.  It holds an expression dropped and
// one kept over several reads each, and ends with ")", after which the state
// is always outside: so the output repeats the filtered period.
std::string input_period() {
  std::string period = mixed_text(100'003, 17);
  period += ")(" + without_closers(mixed_text(300'007, 18)) + ")";
  period += ",  \n(" + without_closers(mixed_text(200'003, 19)) + ")";
  period += mixed_text(50'021, 20) + ")";
  return period;
}

// `unit` repeated until it is at least `size` long, so that any `chunk`
// bytes of the endless repetition lie in one piece of it.
std::string repeated(const std::string& unit, std::size_t size) {
  std::string all;
  while (all.size() < size) all += unit;
  return all;
}

void write_repetition(int fd, const std::string& ring, std::size_t period) {
  for (std::uint64_t at = 0; at < total_input;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total_input - at));
    const char* from = ring.data() + at % period;
    std::size_t done = 0;
    while (done < n) {
      const ssize_t put = write(fd, from + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {  // the program has gone; the reader will see it
        close(fd);
        return;
      }
      done += static_cast<std::size_t>(put);
    }
    at += n;
  }
  close(fd);
}

// Under emulation the peak memory is the emulator's, which holds 11-16 MiB
// of its own before the program reads a byte.  What the program takes is
// then what the emulator holds beyond that, once it has started the program
// and the program waits for its input.
long emulator_own_kib() {
  if (!emulated) return 0;
  harness::child idle(stdin_filter());
  EXPECT_TRUE(idle.wait_until_idle());
  const long kib = idle.peak_resident_kib();
  idle.finish();
  return kib;
}

TEST(StdinFilterLong, StreamsFourAndAHalfGibibytesInConstantMemory) {
  const long emulator_kib = emulator_own_kib();
  const std::string period = input_period();
  const std::string input_ring = repeated(period, period.size() + chunk);
  const std::string output_period = filtered(period);
  ASSERT_FALSE(output_period.empty());
  const std::string output_ring = repeated(output_period, output_period.size() + chunk);
  const std::uint64_t expected_size =
      total_input / period.size() * output_period.size() +
      filtered(std::string_view(period).substr(0, total_input % period.size())).size();

  harness::launch how = stdin_filter();
  how.in.pipe_capacity = chunk;  // fewer, larger reads and writes: the test's own work is less
  how.out.pipe_capacity = chunk;
  harness::child c(how);
  std::thread writer(write_repetition, c.take_in(), std::cref(input_ring), period.size());

  const int out = c.blocking_out();
  std::string buffer(chunk, '\0');
  std::uint64_t received = 0;
  std::uint64_t first_wrong = UINT64_MAX;
  long peak_kib = -1;
  int samples = 0;
  for (;;) {
    pollfd ready{out, POLLIN, 0};
    if (poll(&ready, 1, 30'000) == 0) {
      ADD_FAILURE() << "no output for 30 s after " << received << " bytes";
      break;
    }
    const ssize_t got = read(out, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto n = static_cast<std::size_t>(got);
    const char* expected = output_ring.data() + received % output_period.size();
    if (first_wrong == UINT64_MAX && std::memcmp(buffer.data(), expected, n) != 0) {
      first_wrong = received + static_cast<std::uint64_t>(
                                   std::mismatch(buffer.data(), buffer.data() + n, expected).first -
                                   buffer.data());
    }
    received += n;
    if (received / sample_every != (received - n) / sample_every) {
      peak_kib = std::max(peak_kib, c.peak_resident_kib());
      ++samples;
    }
  }
  const harness::finished end = c.finish();
  writer.join();

  EXPECT_EQ(first_wrong, UINT64_MAX) << "the output goes wrong at byte " << first_wrong;
  EXPECT_EQ(received, expected_size);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.how, harness::exited_with(0));
  RecordProperty("peak_resident_kib", std::to_string(peak_kib));
  if (emulated) RecordProperty("emulator_own_kib", std::to_string(emulator_kib));
  EXPECT_GE(samples, 8);
  EXPECT_GT(peak_kib, emulator_kib);
  EXPECT_LT(peak_kib - emulator_kib, most_memory_kib) << "peak resident memory in KiB";
}

}  // namespace
}  // namespace parclip::program_runs
