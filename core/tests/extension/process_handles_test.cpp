/*
 * Tests ProcessHandles, a table that spawns programs and hands back numbered handles for the
 * is_alive and kill queries. Each test spawns a child and then watches it only from outside:
 * through files it writes, through the /proc entries of its pid, and through the kit helpers that
 * list live or zombie children of the test process. Handles count up from 1 in each table, a
 * failed spawn takes no number, and in these tests a handle is gone from the table once kill has
 * been called on it. The children run and exit on their own time, so every check of their state
 * polls with eventually.
 */
#include "extension/process_handles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "kit/child_processes.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/scoped_env.h"

namespace plugin::extension {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::eventually;

// Yields the first integer in the file if it is above zero. An absent or empty file, text that
// does not start with a number, or a value of zero or below gives nullopt, so a caller can poll
// until the writer has written.
std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

TEST(ProcessHandles, FindsProgramsOnThePathAndPassesArgumentsAsTheyAre) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  // The script writes each argument it received on a line of its own to the file named by the
  // variable, so the output shows exactly what reached the program.
  const auto script = dir.path() / "bin" / "corvane-test-echo";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CORVANE_TEST_OUT\"\n";
  ::chmod(script.c_str(), 0755);
  kit::ScopedEnv env;
  // Putting the temporary bin directory first in PATH lets spawn find the script by its bare name.
  env.set("PATH", (dir.path() / "bin").string() + ":" + ::getenv("PATH"));
  env.set("CORVANE_TEST_OUT", (dir.path() / "out").string());

  ProcessHandles processes;
  // The arguments hold a space, a dollar expansion, quotes and an empty string. The expected
  // output keeps all four verbatim, the empty one as an empty last line, so no shell read them on
  // the way.
  auto handle = processes.spawn("corvane-test-echo", {"a b", "$HOME", "'quoted'", ""}, true, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(*handle, 1u);
  // is_alive yields an expected<bool>, so comparing it with false waits for a real false and not
  // for an error.
  ASSERT_TRUE(eventually([&] { return processes.is_alive(*handle) == false; }));
  EXPECT_EQ(test_support::read_file(dir.path() / "out"), "a b\n$HOME\n'quoted'\n\n");
  EXPECT_TRUE(processes.kill(*handle));  // exited: still in the table, and killing it succeeds
  // The first kill took the handle out of the table, so kill and is_alive now report the same
  // invalid-handle text.
  EXPECT_EQ(processes.kill(*handle), std::unexpected(std::string("Invalid process handle 1")));
  EXPECT_EQ(processes.is_alive(*handle), std::unexpected(std::string("Invalid process handle 1")));
  // No zombie is left, so the child that exited on its own was reaped.
  EXPECT_TRUE(kit::zombie_children().empty());
}

TEST(ProcessHandles, AFailedSpawnTakesNoHandleNumber) {
  ProcessHandles processes;
  // The expected holds the handle, so a successful spawn compares equal to the number 1.
  ASSERT_EQ(processes.spawn("true", {}, false, std::nullopt), 1u);
  const auto missing = processes.spawn("corvane-no-such-program", {}, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to spawn process 'corvane-no-such-program': No such file or directory (os error 2)");
  // Seven bytes: "true", a NUL, then "rm". The spawn fails where running the part before the NUL
  // would have succeeded, and only the start of the message is checked.
  const auto nul = processes.spawn(std::string("true\0rm", 7), {}, false, std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("Failed to spawn process 'true"));
  EXPECT_FALSE(processes.spawn("true", {std::string("a\0b", 3)}, false, std::nullopt));
  // Three failed spawns came before this one and it still gets 2, so none of them took a number.
  EXPECT_EQ(processes.spawn("true", {}, false, std::nullopt), 2u);
}

TEST(ProcessHandles, TheWorkingDirectoryMustBeAnExistingDirectory) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "work");
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory_symlink(dir.path() / "work", dir.path() / "link");
  ProcessHandles processes;
  // A regular file and a path that does not exist are both refused with the same message, which
  // quotes the path as given.
  for (const auto& bad : {dir.path() / "file", dir.path() / "missing"}) {
    SCOPED_TRACE(bad.string());
    EXPECT_EQ(processes.spawn("true", {}, false, bad.string()),
              std::unexpected("Working directory does not exist: " + bad.string()));
  }
  // A link to a directory counts; the child starts there.
  auto handle = processes.spawn("sh", {"-c", "pwd -P > where"}, false, (dir.path() / "link").string());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(*handle, 1u);
  ASSERT_TRUE(eventually([&] { return processes.is_alive(*handle) == false; }));
  // pwd -P prints the physical path, and the relative file lands in the real work directory.
  // Canonicalising the expected path also removes any links inside the temporary directory's own
  // path.
  EXPECT_EQ(test_support::read_file(dir.path() / "work" / "where"), fs::canonical(dir.path() / "work").string() + "\n");
}

TEST(ProcessHandles, AChattyChildNeverBlocks) {
  ProcessHandles processes;
  // Twenty million bytes on stdout and then as many on stderr are far more than a pipe buffer
  // holds. The child can only finish within 20 s if nothing ever stops its writes.
  auto handle = processes.spawn("sh", {"-c", "head -c 20000000 /dev/zero; head -c 20000000 /dev/zero >&2"}, false,
                                std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(eventually([&] { return processes.is_alive(*handle) == false; }, 20s));
}

TEST(ProcessHandles, TheChildHoldsOnlyTheStandardStreamsInAGroupOfItsOwn) {
  // Descriptors the service left inheritable must not reach the child.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  const int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked_file, 0);
  ASSERT_GE(leaked_socket, 0);
  // Children of earlier tests may still be on their way out on a busy machine; ours is the new one.
  const kit::ChildrenBefore earlier;
  ProcessHandles processes;
  auto handle = processes.spawn("sleep", {"30"}, false, std::nullopt);
  ::close(leaked_file);
  ::close(leaked_socket);
  ASSERT_TRUE(handle) << handle.error();
  // Exactly one new child must appear, and its pid is the pid of the spawned sleep.
  const std::vector<pid_t> started = earlier.started();
  ASSERT_EQ(started.size(), 1u);
  const pid_t pid = started[0];
  ASSERT_GT(pid, 0);
  // A process group id equal to the pid means the child leads a group of its own.
  EXPECT_EQ(::getpgid(pid), pid);
  // The program's loader holds a descriptor of its own for a moment, so the set is read once the
  // child sits in its sleep: whatever it holds then was inherited.
  const auto sleeping = [&] {
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;  // the file says "running" while the child runs
    // The first field of the syscall file is the number of the call the child is blocked in. Both
    // nanosleep variants are accepted, since sleep may use either.
    return static_cast<bool>(syscall_file >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
  };
  const auto descriptors = [&] {
    std::map<std::string, fs::path> fds;
    std::error_code ec;
    // The error_code overloads make a process that has already ended give an empty map instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      fds.emplace(entry.path().filename().string(), fs::read_symlink(entry.path(), ec));
    }
    return fds;
  };
  // The child may hold the three standard streams, all on /dev/null, and no other descriptor.
  const std::map<std::string, fs::path> standard = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  ASSERT_TRUE(eventually(sleeping));
  EXPECT_EQ(descriptors(), standard);
  EXPECT_EQ(processes.is_alive(*handle), true);
  EXPECT_TRUE(processes.kill(*handle));
  // Killed and reaped: not even a zombie is left.
  EXPECT_TRUE(eventually([&] { return !kit::process_stat(pid).has_value(); }));
}

TEST(ProcessHandles, KillLeavesNeitherTheChildNorWhatItStarted) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  ProcessHandles processes;
  // The pid file path is passed as $0. The shell starts sleep in the background, records its pid,
  // and waits, so the shell itself stays alive while the grandchild runs.
  auto handle = processes.spawn("sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()}, false, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(eventually([&] { return read_pid(pid_file).has_value(); }));
  const pid_t grandchild = *read_pid(pid_file);
  EXPECT_FALSE(kit::process_ended(grandchild));
  EXPECT_TRUE(processes.kill(*handle));
  // The grandchild was never a direct child of the table, yet it ends after kill on the handle.
  EXPECT_TRUE(eventually([&] { return kit::process_ended(grandchild); }));
  EXPECT_TRUE(kit::zombie_children().empty());
}

TEST(ProcessHandles, KillAllAndDroppingTheTableEndEveryChild) {
  std::vector<std::uint64_t> handles;
  {
    ProcessHandles processes;
    for (int i = 0; i < 3; ++i) handles.push_back(*processes.spawn("sleep", {"30"}, false, std::nullopt));
    // kill_all clears every handle, and each later lookup reports it as invalid.
    processes.kill_all();
    for (const auto handle : handles) {
      EXPECT_EQ(processes.is_alive(handle), std::unexpected("Invalid process handle " + std::to_string(handle)));
    }
    // The numbering goes on after kill_all, so 4 and 5 follow the first three handles.
    EXPECT_EQ(processes.spawn("sleep", {"30"}, false, std::nullopt), 4u);  // numbering goes on
    EXPECT_EQ(processes.spawn("sleep", {"30"}, false, std::nullopt), 5u);
  }
  // Dropped with two children still running: both were killed and reaped.
  EXPECT_TRUE(kit::zombie_children().empty());
  // The two sleeps still running when the table went out of scope left no zombie and no live child
  // behind.
  EXPECT_TRUE(kit::child_processes().empty());
}

}  // namespace
}  // namespace plugin::extension
