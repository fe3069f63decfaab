// SPDX-License-Identifier: MIT
// The bench programs that name the kernels and run one by name:
// parclip_kernel_name, which .ci/run asks which kernels a CPU is offered,
// and parclip_kernel_pass, which bench/run.sh times in place of
// parclip_stdin and must therefore behave as it does.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_cases.h"
#include "named_kernel.h"
#include "process_harness.h"
#include "program_runs.h"

namespace parclip::program_runs {
namespace {

using harness::exited_with;

const std::string kernel_name_path = PARCLIP_KERNEL_NAME_PATH;
const std::string kernel_pass_path = PARCLIP_KERNEL_PASS_PATH;

// Every kernel name any build has, and names near them.
const char* const names_to_try[] = {"reference", "portable", "avx2", "avx512", "neon",
                                    "",          "avx",      "AVX2", "avx2 ",  "avx5120"};

bool is_supported(const std::string& name) {
  for (const named_kernel& kernel : supported_kernels()) {
    if (name == kernel.name) return true;
  }
  return false;
}

TEST(KernelByName, FindsEachKernelThisCpuRunsAndNoOther) {
  for (const named_kernel& kernel : supported_kernels()) {
    const std::string name = kernel.name;  // a copy: the name, not its address, is looked up
    EXPECT_EQ(supported_kernel_named(name.c_str()), kernel.run) << name;
  }
  for (const char* name : names_to_try) {
    if (!is_supported(name)) {
      EXPECT_EQ(supported_kernel_named(name), nullptr) << name;
    }
  }
}

// "reference\nportable\n...", or with `before` a space, " reference portable".
std::string supported_names(char before, char after) {
  std::string names;
  for (const named_kernel& kernel : supported_kernels()) {
    if (before != 0) names += before;
    names += kernel.name;
    if (after != 0) names += after;
  }
  return names;
}

TEST(KernelNameProgram, ListsTheKernelsThisCpuRunsTheChosenLast) {
  harness::finished end = harness::run(program_launch(kernel_name_path, {"--all"}));
  EXPECT_EQ(end.out, supported_names(0, '\n'));
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.how, exited_with(0));

  end = harness::run(program_launch(kernel_name_path, {}));
  EXPECT_EQ(end.out, supported_kernels().back().name + std::string("\n"));
  EXPECT_EQ(end.how, exited_with(0));

  harness::launch to_full_disk = program_launch(kernel_name_path, {"--all"});
  to_full_disk.out = harness::opened("/dev/full", O_WRONLY);
  end = harness::run(to_full_disk);
  EXPECT_EQ(end.err, "parclip_kernel_name: write error: No space left on device\n");
  EXPECT_EQ(end.how, exited_with(1));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--al"}, std::vector<std::string>{"--all", "--all"}}) {
    end = harness::run(program_launch(kernel_name_path, args));
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "usage: parclip_kernel_name [--all]\n");
    EXPECT_EQ(end.how, exited_with(2));
  }
}

bool kernel_name_runs_under_strace() {
  if (strace_path.empty() || emulated) return false;
  harness::launch how = program_launch(kernel_name_path, {});
  how.prefix = strace_command({});
  how.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer fails under a tracer
  return harness::run(how).how == exited_with(0);
}

// To a terminal, stdio writes each line as it comes, so only the stream's
// error flag tells of a line that failed: the flush after it finds nothing
// left to write.  strace makes /dev/null look like a terminal and fails the
// first write to it.
TEST(KernelNameProgram, ReportsALineThatFailedToReachATerminal) {
  if (!kernel_name_runs_under_strace()) GTEST_SKIP() << "strace is missing or cannot trace here";
  harness::launch how = program_launch(kernel_name_path, {"--all"});
  how.out = harness::opened("/dev/null", O_WRONLY);
  how.prefix = strace_command(
      {.path = "/dev/null", .injections = {"ioctl:retval=0", "write:error=EIO:when=1"}});
  how.env = {"ASAN_OPTIONS=detect_leaks=0"};
  const harness::finished end = harness::run(how);
  EXPECT_EQ(end.err, "parclip_kernel_name: write error: Input/output error\n");
  EXPECT_EQ(end.how, exited_with(1));
}

// A name it does not know is refused before any input is read, with the
// names it does know.
TEST(KernelPassProgram, RefusesAKernelThisCpuDoesNotRun) {
  std::string listed = supported_names(' ', 0);
  listed += '\n';
  for (const char* name : names_to_try) {
    if (is_supported(name)) continue;
    SCOPED_TRACE(::testing::Message() << "kernel '" << name << "'");
    const harness::finished end = harness::run(program_launch(kernel_pass_path, {name}), {"a(b)"});
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "parclip_kernel_pass: no kernel named '" + std::string(name) +
                           "' runs on this CPU; it runs:" + listed);
    EXPECT_EQ(end.how, exited_with(2));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"portable", "portable"}}) {
    SCOPED_TRACE(::testing::Message() << args.size() << " arguments");
    const harness::finished end = harness::run(program_launch(kernel_pass_path, args), {"a(b)"});
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "usage: parclip_kernel_pass KERNEL < text, KERNEL one of:" + listed);
    EXPECT_EQ(end.how, exited_with(2));
  }
}

harness::finished run_on_file(harness::launch how, const std::string& path) {
  how.in = harness::opened(path, O_RDONLY);
  return harness::run(how);
}

// With each kernel, the bytes, messages and status parclip_stdin gives: on
// the sample texts through a pipe, on a file long enough to be mapped, and on
// an empty file, which gets parclip_stdin's usage.
TEST(KernelPassProgram, GivesWhatParclipStdinGivesWithEveryKernel) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string long_text = mixed_text((5 << 20) + 12'345, 7);
  const harness::temp_file long_file(long_text, mapping_dir()), empty_file;
  let_rest({long_file.path()});
  const harness::finished from_stdin = run_on_file(stdin_filter(), long_file.path());
  ASSERT_TRUE(from_stdin.out == filtered(long_text));
  const harness::finished usage = run_on_file(stdin_filter(), empty_file.path());
  for (const named_kernel& kernel : supported_kernels()) {
    SCOPED_TRACE(::testing::Message() << "kernel " << kernel.name);
    const harness::launch pass = program_launch(kernel_pass_path, {kernel.name});
    for (const auto& c : fixtures::filter_cases) {
      if (c.input.empty()) continue;
      const harness::finished end = harness::run(pass, {std::string(c.input)});
      EXPECT_EQ(end.out, c.output) << "input " << ::testing::PrintToString(std::string(c.input));
      EXPECT_EQ(end.how, exited_with(0));
    }
    harness::finished end = run_on_file(pass, long_file.path());
    EXPECT_TRUE(end.out == from_stdin.out)
        << "output of " << end.out.size() << " bytes, parclip_stdin's " << from_stdin.out.size();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));

    end = run_on_file(pass, empty_file.path());
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, usage.err);
    EXPECT_EQ(end.how, usage.how);
  }
}

}  // namespace
}  // namespace parclip::program_runs
