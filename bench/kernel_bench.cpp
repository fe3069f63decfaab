// SPDX-License-Identifier: MIT
// Throughput of every filter kernel this CPU can run, on each generated text,
// fed in pieces of the size the programs read.  Bytes per second are input
// bytes; "kept" is the share of them that the filter writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "parclip/paren_filter.h"

namespace {

using parclip::filter_kernel;
using parclip::filter_state;

// Large enough that the branch predictor cannot learn the text: on 1 MiB,
// run over and over, the AVX2 kernel measured half as fast again as it runs on
// a file.
constexpr std::size_t corpus_size = std::size_t{32} << 20;
constexpr std::size_t piece_bytes = 128 * 1024;  // the read size of parclip_stdin

using byte_vector = std::vector<unsigned char>;

// Set when a kernel disagrees with filter_step(), so that the run fails.
bool kernel_was_wrong = false;

// Runs `kernel` over `input` piece by piece into `output`, one piece after
// another, as a program writes each piece before it reads the next.
std::size_t filter_in_pieces(filter_kernel kernel, const byte_vector& input,
                             unsigned char* output) {
  filter_state state;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < input.size(); at += piece_bytes) {
    const std::size_t count = std::min(piece_bytes, input.size() - at);
    kept += kernel(state, {input.data() + at, count}, output + kept).kept;
  }
  return kept;
}

// What the filter writes, straight from its byte-at-a-time definition.
byte_vector filtered_by_steps(const byte_vector& input) {
  filter_state state;
  byte_vector kept;
  for (unsigned char byte : input) {
    if (parclip::filter_step(state, byte) == parclip::keep_byte) kept.push_back(byte);
  }
  return kept;
}

// A wrong kernel would be fast for nothing: its figures are not reported.
bool writes_expected(filter_kernel kernel, const byte_vector& input, const byte_vector& expected) {
  byte_vector output(input.size());
  const std::size_t kept = filter_in_pieces(kernel, input, output.data());
  return kept == expected.size() && std::equal(expected.begin(), expected.end(), output.begin());
}

void run_kernel(benchmark::State& bench, filter_kernel kernel, const byte_vector& input,
                const byte_vector& expected) {
  if (!writes_expected(kernel, input, expected)) {
    bench.SkipWithError("the kernel's output differs from filter_step()");
    kernel_was_wrong = true;
    return;
  }
  byte_vector output(input.size());
  for (auto _ : bench) {
    benchmark::DoNotOptimize(filter_in_pieces(kernel, input, output.data()));
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * input.size()));
  bench.counters["kept"] = static_cast<double>(expected.size()) / static_cast<double>(input.size());
}

// As parclip_stdin works: each piece is copied into one buffer, as read()
// would, and filtered there in place.  The copy is timed too; copy/memcpy
// shows what it costs alone.
void run_kernel_in_place(benchmark::State& bench, filter_kernel kernel, const byte_vector& input,
                         const byte_vector& expected) {
  byte_vector buffer(piece_bytes);
  byte_vector output(input.size());
  filter_state state;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < input.size(); at += piece_bytes) {
    const std::size_t count = std::min(piece_bytes, input.size() - at);
    std::memcpy(buffer.data(), input.data() + at, count);
    const std::size_t n = kernel(state, {buffer.data(), count}, buffer.data()).kept;
    std::memcpy(output.data() + kept, buffer.data(), n);
    kept += n;
  }
  if (kept != expected.size() || !std::equal(expected.begin(), expected.end(), output.begin())) {
    bench.SkipWithError("the kernel's output in place differs from filter_step()");
    kernel_was_wrong = true;
    return;
  }
  for (auto _ : bench) {
    filter_state s;
    for (std::size_t at = 0; at < input.size(); at += piece_bytes) {
      const std::size_t count = std::min(piece_bytes, input.size() - at);
      std::memcpy(buffer.data(), input.data() + at, count);
      benchmark::DoNotOptimize(kernel(s, {buffer.data(), count}, buffer.data()).kept);
      benchmark::ClobberMemory();
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * input.size()));
}

// The kernel alone, with its input and output in cache: each piece is copied
// into a buffer before its timing starts and filtered from there into a
// second one, both well within the second-level cache.  Timed piece by
// piece, by hand, so that the copies stay out of the figure.
void run_kernel_in_cache(benchmark::State& bench, filter_kernel kernel, const byte_vector& input,
                         const byte_vector& expected) {
  if (!writes_expected(kernel, input, expected)) {
    bench.SkipWithError("the kernel's output differs from filter_step()");
    kernel_was_wrong = true;
    return;
  }
  byte_vector buffer(piece_bytes);
  byte_vector output(piece_bytes);
  for (auto _ : bench) {
    filter_state s;
    std::chrono::steady_clock::duration filtering{};
    for (std::size_t at = 0; at < input.size(); at += piece_bytes) {
      const std::size_t count = std::min(piece_bytes, input.size() - at);
      std::memcpy(buffer.data(), input.data() + at, count);
      benchmark::ClobberMemory();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(kernel(s, {buffer.data(), count}, output.data()).kept);
      benchmark::ClobberMemory();
      filtering += std::chrono::steady_clock::now() - start;
    }
    bench.SetIterationTime(std::chrono::duration<double>(filtering).count());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * input.size()));
}

// The ceiling for any kernel: copying every byte, piece by piece.
void run_copy(benchmark::State& bench, const byte_vector& input) {
  byte_vector output(input.size());
  for (auto _ : bench) {
    for (std::size_t at = 0; at < input.size(); at += piece_bytes) {
      std::memcpy(output.data() + at, input.data() + at, std::min(piece_bytes, input.size() - at));
    }
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * input.size()));
}

struct corpus_case {
  parclip::bench::corpus_kind kind;
  byte_vector text;
  byte_vector filtered;
};

}  // namespace

int main(int argc, char** argv) {
  using parclip::bench::corpus_name;
  // Built before any benchmark is registered and alive until all have run,
  // because the benchmarks hold references to them.
  std::vector<corpus_case> cases;
  for (parclip::bench::corpus_kind kind : parclip::bench::all_corpus_kinds) {
    byte_vector text = parclip::bench::make_corpus(kind, corpus_size);
    byte_vector filtered = filtered_by_steps(text);
    cases.push_back({kind, std::move(text), std::move(filtered)});
  }
  for (const corpus_case& c : cases) {
    for (const parclip::named_kernel& kernel : parclip::supported_kernels()) {
      const std::string name = std::string("filter/") + kernel.name + "/" + corpus_name(c.kind);
      benchmark::RegisterBenchmark(name.c_str(), run_kernel, kernel.run, std::cref(c.text),
                                   std::cref(c.filtered));
      const std::string in_place =
          std::string("in_place/") + kernel.name + "/" + corpus_name(c.kind);
      benchmark::RegisterBenchmark(in_place.c_str(), run_kernel_in_place, kernel.run,
                                   std::cref(c.text), std::cref(c.filtered));
      const std::string in_cache =
          std::string("in_cache/") + kernel.name + "/" + corpus_name(c.kind);
      benchmark::RegisterBenchmark(in_cache.c_str(), run_kernel_in_cache, kernel.run,
                                   std::cref(c.text), std::cref(c.filtered))
          ->UseManualTime();
    }
  }
  benchmark::RegisterBenchmark("copy/memcpy", run_copy, std::cref(cases.front().text));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return kernel_was_wrong ? 1 : 0;
}
