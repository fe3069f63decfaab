// SPDX-License-Identifier: MIT
// Every kernel the CPU supports, held against a loop over filter_step().
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filter_cases.h"
#include "oracle.h"
#include "parclip/paren_filter.h"

namespace parclip {

// Found by GoogleTest through the parameter's namespace.
void PrintTo(const named_kernel& kernel, std::ostream* os) {
  *os << kernel.name;
}

namespace {

using bytes = std::vector<unsigned char>;

void append(bytes& to, const bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

bytes first(const bytes& all, std::size_t n) {
  return bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes to_bytes(std::string_view text) {
  return bytes(text.begin(), text.end());
}

struct filtered {
  bytes output;
  filter_state after;
  bool state_error = false;

  friend bool operator==(const filtered& a, const filtered& b) {
    return a.output == b.output && a.after.state == b.after.state &&
           a.after.suppress == b.after.suppress && a.state_error == b.state_error;
  }
  friend void PrintTo(const filtered& f, std::ostream* os) {
    *os << "output " << ::testing::PrintToString(std::string(f.output.begin(), f.output.end()))
        << ", state " << f.after.state << ", suppress " << f.after.suppress
        << (f.state_error ? ", state_error" : "");
  }
};

// The oracle: the definition itself, byte by byte.
filtered by_steps(const bytes& input, filter_state start = {}) {
  filtered result{{}, start};
  result.state_error =
      !oracle::filter_by_steps(input.data(), input.size(), result.after, result.output);
  return result;
}

constexpr unsigned char guard_byte = 0xA5;
constexpr std::size_t guard_size = 64;

class KernelTest : public ::testing::TestWithParam<named_kernel> {
 protected:
  // Runs the kernel once per piece, the pieces ending at `cuts` (ascending,
  // each at most input.size()), with the output area exactly as large as the
  // contract allows and a guard after it that must stay untouched.
  filtered run(const bytes& input, filter_state start = {},
               const std::vector<std::size_t>& cuts = {}) const {
    filtered result{{}, start};
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (const std::size_t to : ends) {
      const std::size_t n = to - from;
      std::vector<unsigned char> area(n + guard_size, guard_byte);
      const block_result r = GetParam().run(result.after, {input.data() + from, n}, area.data());
      EXPECT_LE(r.kept, n);
      EXPECT_TRUE(std::all_of(area.begin() + static_cast<std::ptrdiff_t>(n), area.end(),
                              [](unsigned char b) { return b == guard_byte; }))
          << "stored beyond input.size() bytes";
      result.output.insert(result.output.end(), area.data(), area.data() + std::min(r.kept, n));
      if (r.state_error) {
        result.state_error = true;
        break;
      }
      from = to;
    }
    return result;
  }

  filtered run_in_place(bytes input, filter_state start = {}) const {
    filtered result{{}, start};
    const block_result r = GetParam().run(result.after, input, input.data());
    result.output = first(input, r.kept);
    result.state_error = r.state_error;
    return result;
  }
};

TEST_P(KernelTest, FiltersTheSampleTexts) {
  for (const auto& c : fixtures::filter_cases) {
    const bytes input = to_bytes(c.input);
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(run(input).output, to_bytes(c.output));
    // Every way of cutting the text into two calls.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      EXPECT_EQ(run(input, {}, {cut}).output, to_bytes(c.output)) << "cut at " << cut;
    }
  }
}

// The patterns that change state, each slid across a block: offsets 0 to 63
// put it at every position in the first block; 62 to 65 make it straddle the
// seam between the first and second block (and bring the bytes before it into
// the seam); 126 to 129 do the same at the second seam, where the state
// carried is the one a whole block left, not the starting one.
const std::string_view sweep_patterns[] = {
    ",  (kept)",  // the comma and the "(" may land in different blocks
    "(",          // an expression that runs to the end of the input
    ")",          // a stray ")" outside, or the end of a run-on expression
    ",(x)",
    ",,,(x)",  // an odd run of commas, so the "(" is dropped only after two
    ", , ,\n(y)",
    "(a, b) ,(c)",
    "(the quick brown fox jumps over the lazy dog and keeps on running past the seam)",
};

std::vector<std::size_t> sweep_offsets() {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < 64; ++at) offsets.push_back(at);
  for (const std::size_t at : {64, 65, 126, 127, 128, 129}) offsets.push_back(at);
  return offsets;
}

// The bytes around the pattern: text, or whitespace (which keeps an
// after_comma state alive across a seam), or commas (which swap it).
const char fillers[] = {'x', ' ', ','};

TEST_P(KernelTest, PatternsAtEveryOffsetAndSeam) {
  for (const std::string_view pattern : sweep_patterns) {
    for (const char filler : fillers) {
      for (const std::size_t at : sweep_offsets()) {
        // A tail of 0 ends the input on the pattern; 1 ends it one byte on;
        // 70 carries the pattern's state through a whole further block.
        for (const std::size_t tail : {0, 1, 70}) {
          bytes input(at, static_cast<unsigned char>(filler));
          append(input, to_bytes(pattern));
          input.insert(input.end(), tail, static_cast<unsigned char>(filler));
          SCOPED_TRACE(::testing::Message() << "pattern \"" << pattern << "\" at " << at
                                            << ", filler '" << filler << "', tail " << tail);
          ASSERT_EQ(run(input), by_steps(input));
        }
      }
    }
  }
}

TEST_P(KernelTest, PatternsCutIntoTwoCallsAtEveryByteOfThem) {
  for (const std::string_view pattern : sweep_patterns) {
    for (const char filler : fillers) {
      for (const std::size_t at : sweep_offsets()) {
        bytes input(at, static_cast<unsigned char>(filler));
        append(input, to_bytes(pattern));
        input.insert(input.end(), 70, static_cast<unsigned char>(filler));
        const filtered expected = by_steps(input);
        // Cuts just before, inside and just after the pattern: the second
        // call starts from each state the pattern passes through.
        for (std::size_t cut = at == 0 ? 0 : at - 1; cut <= at + pattern.size() + 1; ++cut) {
          SCOPED_TRACE(::testing::Message() << "pattern \"" << pattern << "\" at " << at
                                            << ", filler '" << filler << "', cut " << cut);
          ASSERT_EQ(run(input, {}, {cut}), expected);
        }
      }
    }
  }
}

// Only the six whitespace bytes keep the exception alive between a comma and
// "(": every byte value stands between them, at every place in a block, so
// that a kernel that tells whitespace by a table of the low four bits of a
// byte meets each entry in each lane of the table.
TEST_P(KernelTest, EveryByteBetweenACommaAndAParenthesis) {
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < 2 * 64; ++at) {
      bytes input(at, 'x');
      append(input, {',', static_cast<unsigned char>(value), '(', 'k', ')'});
      input.resize(192, 'x');
      SCOPED_TRACE(::testing::Message() << "byte " << value << " at " << at);
      ASSERT_EQ(run(input), by_steps(input));
    }
  }
}

// One parenthesis at every place in a text of many blocks: a "(" that drops
// the rest, and a ")" that ends an expression begun before the text.  A
// kernel that tests several blocks at once for parentheses, and copies them
// whole when there are none, must see each one in every block of the group
// and both kinds alone.
TEST_P(KernelTest, ALoneParenthesisAnywhereInALongText) {
  constexpr std::size_t length = 1344;  // 21 blocks
  for (const auto& [parenthesis, start] :
       {std::pair{'(', filter_state{outside, 0}}, std::pair{')', filter_state{dropping, 1}}}) {
    for (std::size_t at = 0; at < length; ++at) {
      bytes input(length, 'x');
      input[at] = static_cast<unsigned char>(parenthesis);
      SCOPED_TRACE(::testing::Message() << "'" << parenthesis << "' at " << at);
      const filtered expected = by_steps(input, start);
      ASSERT_EQ(run(input, start), expected);
      ASSERT_EQ(run_in_place(input, start), expected);
    }
  }
}

// Blocks without parentheses leave the state to the run of commas and
// whitespace at the end of the last of them, which the fast kernels read back
// only when a block with a parenthesis, or the end of the input, follows.
// The run here ends at a block seam and is up to three blocks long, so that
// it starts inside the last block, fills it, or reaches back through whole
// blocks to the text before; with no lead, a run of whole blocks reaches the
// start of the input, where the starting state counts; runs of eight
// blocks and more fill a whole group of the blocks that the AVX-512 kernel
// tests together.  A lead of two bytes or more is a dropped expression, which puts
// the output behind the input, so that in place the blocks read back have
// been overwritten.  Started inside an expression, with no lead or one
// byte, the run is inside it, where commas and whitespace change nothing.
TEST_P(KernelTest, SeparatorRunsEndingBlocksBeforeAParenthesis) {
  const std::size_t leads[] = {0, 1, 9, 63, 64, 100};
  const std::size_t run_lengths[] = {1,   2,   30,  63,  64,  65,  127, 128, 129,
                                     191, 192, 256, 511, 512, 513, 576, 1024};
  // Where the commas of a run go: none; one at either end; two; three.
  const std::vector<std::vector<std::size_t>> comma_places = {
      {}, {0}, {~std::size_t{0}}, {0, 1}, {0, 5, ~std::size_t{0}}};
  for (const std::size_t lead : leads) {
    for (const std::size_t length : run_lengths) {
      for (const auto& places : comma_places) {
        bytes input;
        if (lead >= 2) {
          input.push_back('(');
          input.insert(input.end(), lead - 2, 'd');
          input.push_back(')');
        } else {
          input.insert(input.end(), lead, 'x');
        }
        const std::size_t seam = (input.size() + length + 63) / 64 * 64 + (lead == 0 ? 0 : 64);
        input.resize(seam - length, 'x');
        bytes separators(length, ' ');
        for (const std::size_t at : places) separators[std::min(at, length - 1)] = ',';
        append(input, separators);
        const bytes before_parenthesis = input;
        append(input, to_bytes("(k) then text"));
        input.resize(seam + 140, 'x');
        for (const filter_state start : {filter_state{outside, 0}, filter_state{after_comma, 0},
                                         filter_state{keeping, 0}, filter_state{dropping, 1}}) {
          SCOPED_TRACE(::testing::Message() << "lead " << lead << ", run " << length << " with "
                                            << places.size() << " commas, start " << start.state);
          const filtered expected = by_steps(input, start);
          ASSERT_EQ(run(input, start), expected);
          ASSERT_EQ(run(input, start, {seam}), expected);
          ASSERT_EQ(run_in_place(input, start), expected);
          ASSERT_EQ(run_in_place(before_parenthesis, start), by_steps(before_parenthesis, start));
        }
      }
    }
  }
}

// A group of eight blocks without a parenthesis, whose last byte leaves the
// machine after a comma, before a group whose first bytes are "(k)": the
// state the first group leaves must reach the second.  The comma slides
// across the seams of the first and the second group, alone, followed by
// whitespace, or doubled (which ends the exception); the input ends with the
// group of the "(" or a block after it.
TEST_P(KernelTest, CommaAtTheEndOfAGroupOfBlocksWithoutParentheses) {
  for (const std::string_view pattern : {",(k)", ", (k)", ",,(k)", ",\n\n(k)"}) {
    for (const std::size_t seam : {512, 1024}) {
      for (std::size_t at = seam - 8; at <= seam + 1; ++at) {
        for (const std::size_t extra : {0, 70}) {
          bytes input(at, 'x');
          append(input, to_bytes(pattern));
          input.resize(seam + 512 + extra, 'y');
          SCOPED_TRACE(::testing::Message()
                       << "pattern \"" << pattern << "\" at " << at << ", length " << input.size());
          const filtered expected = by_steps(input);
          ASSERT_EQ(run(input), expected);
          ASSERT_EQ(run_in_place(input), expected);
          ASSERT_EQ(run(input, {after_comma, 0}), by_steps(input, {after_comma, 0}));
        }
      }
    }
  }
}

// Only the run of commas and whitespace at the very end of such a group
// counts: a comma anywhere in its last two blocks with text after it, or a
// run of separators with text after it, leaves the machine outside, and the
// "(" that starts the next group is dropped.
TEST_P(KernelTest, CommaInsideTheLastBlocksOfAGroupWithoutParentheses) {
  for (const std::size_t run_length : {1, 2, 64}) {
    for (std::size_t at = 384; at + run_length < 512; ++at) {
      bytes input(512, 'x');
      for (std::size_t k = 0; k < run_length; ++k) input[at + k] = k == 0 ? ',' : ' ';
      append(input, to_bytes("(k) then text"));
      input.resize(1024 + 70, 'y');
      SCOPED_TRACE(::testing::Message() << "a run of " << run_length << " from " << at);
      const filtered expected = by_steps(input);
      ASSERT_EQ(run(input), expected);
      ASSERT_EQ(run_in_place(input), expected);
    }
  }
}

// Every start a caller can hand over: the four states as the machine leaves
// them, and each with a `suppress` no transition would leave, which
// filter_step() honours until a transition sets it.
const filter_state starts[] = {
    {outside, 0},  {dropping, 1},    {after_comma, 0}, {keeping, 0},  {outside, 1},
    {dropping, 0}, {after_comma, 1}, {keeping, 1},     {outside, -1},
};

// What such a start gives, held against the cases themselves rather than
// against filter_step(), in one call and cut into two at every byte.
TEST_P(KernelTest, FiltersFromUnsettledRecords) {
  for (const auto& c : fixtures::unsettled_cases) {
    const bytes input = to_bytes(c.input);
    const filtered expected{to_bytes(c.output), c.end};
    SCOPED_TRACE(::testing::Message()
                 << "start " << c.start.state << "/" << c.start.suppress << ", input "
                 << ::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(run(input, c.start), expected);
    EXPECT_EQ(run_in_place(input, c.start), expected);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      EXPECT_EQ(run(input, c.start, {cut}), expected) << "cut at " << cut;
    }
  }
}

TEST_P(KernelTest, StartsFromAnyStateLikeTheSteps) {
  const bytes input = to_bytes("  ,\t(a)b(c) ,(d)e)f(g");
  for (const filter_state start : starts) {
    SCOPED_TRACE(::testing::Message() << "start " << start.state << "/" << start.suppress);
    for (std::size_t n = 0; n <= input.size(); ++n) {
      const bytes prefix = first(input, n);
      ASSERT_EQ(run(prefix, start), by_steps(prefix, start)) << "length " << n;
    }
  }
}

// Random texts cut at random into calls, each checked for its output and
// final state, and also in place.  Dense texts are made mostly of the bytes
// that matter; sparse ones are like prose, with a parenthesis now and then,
// so that whole blocks without one (which the fast kernels treat apart) end
// in every kind of run of commas and whitespace.
struct byte_mix {
  int parens;  // percent of each class; the rest is any byte at all
  int commas;
  int spaces;
};
constexpr byte_mix dense_mix{22, 18, 22};
constexpr byte_mix sparse_mix{1, 6, 20};

bytes random_text(std::mt19937_64& rng, std::size_t length, const byte_mix& mix) {
  static constexpr unsigned char other_spaces[] = {'\t', '\n', '\v', '\f', '\r'};
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> any_byte(0, 255);
  bytes text(length, 0);
  for (unsigned char& byte : text) {
    const int roll = percent(rng);
    if (roll < mix.parens) {
      byte = roll % 2 == 0 ? '(' : ')';
    } else if (roll < mix.parens + mix.commas) {
      byte = ',';
    } else if (roll < mix.parens + mix.commas + mix.spaces) {
      byte = roll % 2 == 0 ? ' ' : other_spaces[roll % 5];
    } else {
      byte = static_cast<unsigned char>(any_byte(rng));
    }
  }
  return text;
}

TEST_P(KernelTest, MatchesTheStepsOnRandomTextsAndCuts) {
  std::mt19937_64 rng(20261222);
  std::uniform_int_distribution<std::size_t> short_length(0, 300);
  std::uniform_int_distribution<std::size_t> long_length(0, 5000);
  std::uniform_int_distribution<std::size_t> start_pick(0, std::size(starts) - 1);
  std::uniform_int_distribution<int> cut_count(0, 4);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t length = round % 10 == 0 ? long_length(rng) : short_length(rng);
    const bytes input = random_text(rng, length, round % 2 == 0 ? dense_mix : sparse_mix);
    const filter_state start = starts[start_pick(rng)];
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> cut_at(0, input.size());
    for (int k = cut_count(rng); k > 0; --k) cuts.push_back(cut_at(rng));
    std::sort(cuts.begin(), cuts.end());
    const filtered expected = by_steps(input, start);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", length " << input.size());
    ASSERT_EQ(run(input, start, cuts), expected);
    ASSERT_EQ(run_in_place(input, start), expected);
  }
}

// Memory that ends where an inaccessible page begins, so that a load or a
// store even one byte past its last byte faults, however wide it is.
class fenced_area {
 public:
  explicit fenced_area(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (size + page - 1) / page * page;
    void* m =
        mmap(nullptr, usable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(m);
    if (mprotect(base_ + usable_, page, PROT_NONE) != 0) {
      munmap(base_, usable_ + page);
      base_ = nullptr;
    }
    mapped_ = usable_ + page;
  }
  fenced_area(const fenced_area&) = delete;
  fenced_area& operator=(const fenced_area&) = delete;
  ~fenced_area() {
    if (base_ != nullptr) munmap(base_, mapped_);
  }

  bool ok() const { return base_ != nullptr; }
  // The last n bytes before the fence.
  unsigned char* last(std::size_t n) const { return base_ + usable_ - n; }

 private:
  unsigned char* base_ = nullptr;
  std::size_t usable_ = 0;
  std::size_t mapped_ = 0;
};

// Every length up to beyond a group of eight blocks, so that the last, short
// block is every length from 0 to 63 after zero to nine whole blocks, with
// the input and then the output ending right at a fence: reading or writing
// past either ends the test with a fault.  Filtered in place too, where the
// one area ends at the fence.
TEST_P(KernelTest, ReadsAndWritesNothingPastTheEnds) {
  constexpr std::size_t longest = 640;
  fenced_area input_area(longest);
  fenced_area output_area(longest);
  ASSERT_TRUE(input_area.ok() && output_area.ok());
  std::mt19937_64 rng(5150);
  for (std::size_t n = 0; n <= longest; ++n) {
    for (const byte_mix& mix : {dense_mix, sparse_mix}) {
      const bytes text = random_text(rng, n, mix);
      const filter_state start = starts[n % std::size(starts)];
      const filtered expected = by_steps(text, start);
      SCOPED_TRACE(::testing::Message()
                   << "length " << n << ", start " << start.state << "/" << start.suppress);
      unsigned char* const input = input_area.last(n);
      std::copy(text.begin(), text.end(), input);
      filtered got{{}, start};
      const block_result r = GetParam().run(got.after, {input, n}, output_area.last(n));
      got.output.assign(output_area.last(n), output_area.last(n) + std::min(r.kept, n));
      got.state_error = r.state_error;
      ASSERT_EQ(got, expected);

      filtered in_place{{}, start};
      const block_result p = GetParam().run(in_place.after, {input, n}, input);
      in_place.output.assign(input, input + std::min(p.kept, n));
      in_place.state_error = p.state_error;
      ASSERT_EQ(in_place, expected);
    }
  }
}

TEST_P(KernelTest, FiltersInPlace) {
  for (const auto& c : fixtures::filter_cases) {
    EXPECT_EQ(run_in_place(to_bytes(c.input)).output, to_bytes(c.output));
  }
  // Long enough for whole blocks, with drops early so that every later
  // block is written over bytes of the block before it.
  bytes long_text;
  for (int k = 0; k < 40; ++k) append(long_text, to_bytes("(gone) kept, (kept too) text "));
  EXPECT_EQ(run_in_place(long_text), by_steps(long_text));
}

// Rewrites `text` over and over, all "(" and then all "a", from its end
// backwards, until it is killed: a writer that meets a reader going forwards
// changes every block just as the reader comes to it.
[[noreturn]] void rewrite_forever(unsigned char* text, std::size_t size) {
  for (;;) {
    for (const unsigned char fill : {'(', 'a'}) {
      for (std::size_t end = size; end != 0; end -= 64) std::memset(text + end - 64, fill, 64);
      asm volatile("" ::: "memory");  // the stores are for another process to see
    }
  }
}

// A shared mapping of a file can change while a kernel reads it.  Whatever
// mix of the two versions a kernel reads, its output must be the filter of
// that one reading: "a" and "(" bytes filter to "a" bytes only, so a "("
// in the output means a block was decided from one reading and written from
// another.
TEST_P(KernelTest, InputThatChangesWhileItIsReadIsFilteredAsOneReading) {
  constexpr std::size_t size = 256 << 10;
  void* const shared =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* const text = static_cast<unsigned char*>(shared);
  std::memset(text, 'a', size);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with the test, should it crash
    rewrite_forever(text, size);
  }
  bytes out(size);
  int runs = 0;
  std::size_t kept_parenthesis = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (; runs < 20000 && kept_parenthesis == 0 && std::chrono::steady_clock::now() < deadline;
       ++runs) {
    filter_state state;
    const block_result r = GetParam().run(state, {text, size}, out.data());
    kept_parenthesis = static_cast<std::size_t>(std::count(out.begin(), out.begin() + r.kept, '('));
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  munmap(shared, size);
  EXPECT_EQ(kept_parenthesis, 0u) << "in run " << runs;
}

TEST_P(KernelTest, RejectsABadStateWithoutConsumingAnything) {
  const bytes input = to_bytes("text (dropped), (kept) and more text to fill a whole block .....");
  for (const std::int32_t bad : {-1, 4, INT_MIN, INT_MAX}) {
    filter_state state{bad, 0};
    std::vector<unsigned char> area(input.size(), guard_byte);
    const block_result r = GetParam().run(state, input, area.data());
    EXPECT_TRUE(r.state_error) << "state " << bad;
    EXPECT_EQ(r.kept, 0u);
    EXPECT_EQ(state.state, bad);
    EXPECT_EQ(state.suppress, 0);
    EXPECT_TRUE(
        std::all_of(area.begin(), area.end(), [](unsigned char b) { return b == guard_byte; }));
  }
}

TEST_P(KernelTest, EmptyInputChangesNothingEvenInABadState) {
  // No byte means no step, so there is no step to fail either.
  for (const filter_state start : {filter_state{after_comma, 0}, filter_state{7, 0}}) {
    filter_state state = start;
    const block_result r = GetParam().run(state, {}, nullptr);
    EXPECT_FALSE(r.state_error);
    EXPECT_EQ(r.kept, 0u);
    EXPECT_EQ(state.state, start.state);
  }
}

std::string kernel_name(const ::testing::TestParamInfo<named_kernel>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Supported, KernelTest,
                         ::testing::ValuesIn(supported_kernels().begin(),
                                             supported_kernels().end()),
                         kernel_name);

bool offers(std::string_view name) {
  const auto kernels = supported_kernels();
  return std::any_of(kernels.begin(), kernels.end(),
                     [&](const named_kernel& k) { return k.name == name; });
}

TEST(KernelSelection, OffersEveryKernelThisCpuCanRun) {
  ASSERT_FALSE(supported_kernels().empty());
  EXPECT_STREQ(supported_kernels().front().name, "reference");
  EXPECT_TRUE(offers("portable"));
#if defined(__x86_64__)
  // The compiler's own feature test, apart from the library's, so a broken
  // detection cannot silently leave the fast kernel untested.
  __builtin_cpu_init();
  const bool avx2_cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul") &&
                        __builtin_cpu_supports("popcnt");
  EXPECT_EQ(offers("avx2"), avx2_cpu);
  const bool avx512_cpu =
      avx2_cpu && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("gfni") && __builtin_cpu_supports("vpclmulqdq");
  EXPECT_EQ(offers("avx512"), avx512_cpu);
#elif defined(__aarch64__)
  // Advanced SIMD is part of the base architecture.
  EXPECT_TRUE(offers("neon"));
#endif
  EXPECT_EQ(best_kernel(), supported_kernels().back().run);
}

}  // namespace
}  // namespace parclip
