#pragma once

// A stand-in for a desktop command ("notify-send", "xdg-open", ...): a shell script of that name in
// a private directory placed first on PATH. Each run records its arguments, exactly as received,
// and its working directory in files of its own, so that tests can check the argument vector and
// the directory a child process was given.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kit/scoped_env.h"
#include "kit/files.h"

namespace kit {

class FakeProgram {
 public:
  // `tail` is shell code run after the call is recorded (an exit status, for example).
  explicit FakeProgram(const std::string& name, const std::string& tail = {}) : script_(dir_.path() / "bin" / name) {
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(calls_dir());
    // Arguments NUL-separated (they may hold line breaks); written aside and renamed, so a call
    // file is complete once it is visible.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "out='" << calls_dir().string() << "/'$$\n"
                           << "pwd -P > \"$out.cwd\"\n"
                           << "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$out.tmp\" && "
                           << "mv \"$out.tmp\" \"$out.call\"\n"
                           << tail << "\n";
    ::chmod(script_.c_str(), 0755);
    const char* path = ::getenv("PATH");
    env_.set("PATH", (dir_.path() / "bin").string() + (path != nullptr ? std::string(":") + path : std::string()));
  }

  const std::filesystem::path& script() const { return script_; }
  std::filesystem::path calls_dir() const { return dir_.path() / "calls"; }

  // The argument vectors of the finished runs, in no particular order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(calls_dir())) {
      if (entry.path().extension() != ".call") continue;
      out.push_back(split(test_support::read_file(entry.path())));
    }
    return out;
  }

  struct Run {
    std::vector<std::string> args;
    std::filesystem::path working_dir;  // with links resolved
    bool operator==(const Run&) const = default;
    friend void PrintTo(const Run& run, std::ostream* os) {
      *os << "{args [";
      for (const auto& arg : run.args) *os << " '" << arg << "'";
      *os << " ], in " << run.working_dir << "}";
    }
  };
  // The finished runs with their working directories, in no particular order.
  std::vector<Run> runs() const {
    std::vector<Run> out;
    for (const auto& entry : std::filesystem::directory_iterator(calls_dir())) {
      if (entry.path().extension() != ".call") continue;
      auto cwd = entry.path();
      std::string dir = test_support::read_file(cwd.replace_extension(".cwd"));
      if (!dir.empty() && dir.back() == '\n') dir.pop_back();
      out.push_back({split(test_support::read_file(entry.path())), dir});
    }
    return out;
  }
  // Forgets the runs so far.
  void clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(calls_dir())) std::filesystem::remove(entry.path());
  }

  // Waits (up to ten seconds) until `count` runs have finished; the runs found.
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto found = calls();
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      found = calls();
    }
    return found;
  }

 private:
  // The NUL-terminated arguments of a call file.
  static std::vector<std::string> split(const std::string& bytes) {
    std::vector<std::string> args;
    std::size_t from = 0;
    for (auto end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', from)) {
      args.push_back(bytes.substr(from, end - from));
      from = end + 1;
    }
    return args;
  }

  test_support::TempDir dir_;
  std::filesystem::path script_;
  ScopedEnv env_;
};

}  // namespace kit
