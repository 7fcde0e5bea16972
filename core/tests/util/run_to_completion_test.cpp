/*
 * Runs real shell commands through run_to_completion. It checks the captured output, the exit
 * status, succeeded(), a program that cannot be started, and a time limit that kills a child that
 * keeps running.
 */
#include "util/child_process.h"

#include <chrono>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(RunToCompletion, CollectsOutputAndStatus) {
  // What goes to stderr stays out of standard_output, and the output keeps its exact bytes, with
  // no newline added.
  auto ok = run_to_completion("sh", {"-c", "printf 'a\\nb'; echo err >&2"}, 5s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->standard_output, "a\nb");
  EXPECT_TRUE(ok->succeeded());

  auto failed = run_to_completion("sh", {"-c", "echo x; exit 3"}, 5s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_status, 3);
  EXPECT_FALSE(failed->succeeded());

  // A name that resolves to no program gives no result at all, rather than a failed exit status.
  EXPECT_FALSE(run_to_completion("corvane-no-such-program", {}, 5s).has_value());
}

TEST(RunToCompletion, KillsAChildPastItsTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the child itself is the one that hangs. The call must
  // return well within 5 s and still keep the line written before the hang.
  auto hung = run_to_completion("sh", {"-c", "echo started; exec sleep 60"}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(hung.has_value());
  EXPECT_TRUE(hung->timed_out);
  EXPECT_FALSE(hung->succeeded());
  EXPECT_EQ(hung->standard_output, "started\n");

  // Output closed early, process still running.
  auto quiet = run_to_completion("sh", {"-c", "exec >&-; exec sleep 60"}, 200ms);
  // Closing stdout does not count as completion; the child is still ended by the time limit.
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->timed_out);
}

}  // namespace
}  // namespace util
