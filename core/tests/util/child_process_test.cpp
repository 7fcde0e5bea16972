/*
 * Tests util::spawn_detached, which starts a program from a ChildProcessSpec and returns its pid
 * or an error text. The checks cover search-path lookup and passing arguments unchanged, the
 * working directory and null output streams, and the system error text for each kind of failed
 * start. After a start or a failure, no child is left as a zombie.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kit/child_processes.h"
#include "kit/fake_program.h"
#include "kit/files.h"
#include "util/child_process.h"

namespace {

// By default, the child inherits the parent's streams and working directory.
util::ChildProcessSpec spec_of(std::string program, std::vector<std::string> args = {},
                               std::optional<std::filesystem::path> working_dir = std::nullopt,
                               util::ChildStreams streams = util::ChildStreams::Inherit) {
  util::ChildProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.working_dir = std::move(working_dir);
  spec.streams = streams;
  return spec;
}

TEST(ChildProcess, StartsFromTheSearchPathWithTheArgumentVector) {
  kit::FakeProgram program("corvane-fake-tool");
  // A space, an empty string and "*" arrive unchanged, so no shell splits or expands the
  // arguments.
  auto pid = util::spawn_detached(spec_of("corvane-fake-tool", {"a b", "", "*"}));
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_GT(*pid, 0);
  const auto calls = program.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"a b", "", "*"}));
  EXPECT_TRUE(kit::zombie_children().empty());
}

TEST(ChildProcess, WorkingDirectoryAndNullStreams) {
  test_support::TempDir dir;
  const auto script = dir / "pwd.sh";
  // The script writes to a .tmp file and then renames it, so the output file appears complete and
  // the polling below never reads it half-written.
  std::ofstream(script) << "#!/bin/sh\npwd > \"$1.tmp\"; echo out; echo err >&2; mv \"$1.tmp\" \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  std::filesystem::create_directories(dir / "work");
  const auto out = dir / "out";
  auto pid = util::spawn_detached(spec_of(script.string(), {out.string()}, dir / "work", util::ChildStreams::Null));
  ASSERT_TRUE(pid.has_value()) << pid.error();
  // Polls for at most 2000 * 5 ms, which is 10 s.
  for (int i = 0; i < 2000 && !std::filesystem::exists(out); ++i) ::usleep(5000);
  EXPECT_EQ(test_support::read_file(out), (dir / "work").string() + "\n");
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  test_support::TempDir dir;
  const auto not_executable = dir / "plain";
  test_support::write_file(not_executable, "#!/bin/sh\n");
  const struct {
    const char* name;
    util::ChildProcessSpec spec;
    std::string error;
  } cases[] = {
      {"missing path", spec_of((dir / "missing").string()), "No such file or directory (os error 2)"},
      {"not on the search path", spec_of("corvane-no-such-program-19"), "No such file or directory (os error 2)"},
      {"not executable", spec_of(not_executable.string()), "Permission denied (os error 13)"},
      {"missing working directory",
       spec_of("/bin/true", {}, dir / "nowhere"),
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = util::spawn_detached(c.spec);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), c.error);
  }
  EXPECT_TRUE(kit::zombie_children().empty());
}

}  // namespace
