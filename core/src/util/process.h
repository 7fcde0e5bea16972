#pragma once

// Child processes: run a program found on PATH to completion and collect its standard output.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace util {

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
