#pragma once

// Starting other programs from the service: never through a shell (the arguments reach the
// program exactly as given, whatever characters they hold), and never leaving a zombie behind.
//
// The program is started by a short-lived intermediate child, which the caller reaps at once; the
// program itself is then adopted by the system and runs on its own. A close-on-exec pipe carries
// back either the started program's process id or the error that kept it from starting, so that a
// missing program is reported to the caller instead of vanishing in a child.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace util {

// What the started program's standard input, output and error are.
enum class ChildStreams {
  Inherit,  // the service's own
  Null,     // the null device
};

struct ChildProcessSpec {
  // A name without "/" is looked up on the executable search path (PATH) like a shell would;
  // otherwise the path is used as it is.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Where the program starts; the service's working directory when none.
  std::optional<std::filesystem::path> working_dir;
  ChildStreams streams = ChildStreams::Inherit;
};

// Starts the program with the service's environment and returns without waiting for it. The
// result is the started program's process id, or the operating system's error text (as
// os_error_text gives it) when it could not be started, for example when it does not exist. The
// program's exit status is never collected: it belongs to the system once started.
std::expected<pid_t, std::string> spawn_detached(const ChildProcessSpec& spec);

// Starts the program as a child that the caller owns and must reap (waitpid): in a new process
// group of its own, whose id is the child's pid, so that a signal to the group also reaches every
// program it starts; with default signal handling and nothing blocked; holding no descriptor of
// the service but the three standard streams. The child's process id, or the operating system's
// error text (as os_error_text gives it) when it could not be started.
std::expected<pid_t, std::string> spawn_owned(const ChildProcessSpec& spec);

// Running a helper program for its output, as the system report does with dmidecode and lspci.
struct ProcessOutput {
  int exit_status = -1;  // the exit code; -1 when it was killed or ended by a signal
  bool timed_out = false;
  std::string standard_output;

  bool succeeded() const { return exit_status == 0 && !timed_out; }
};

// Runs `program` (looked up on PATH) with `args`, standard input and standard error on /dev/null,
// and waits for it. Past `time_limit` the child is killed and counts as failed. Only the started
// process is waited for. Fails when the program cannot be started.
std::expected<ProcessOutput, std::string> run_to_completion(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds time_limit);

}  // namespace util
