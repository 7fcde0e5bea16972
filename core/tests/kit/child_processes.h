#pragma once

// The calling process's children as /proc shows them, for tests that must leave no zombie behind
// or no program running.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/eventually.h"

namespace kit {

struct ProcessStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'Z', ...
  pid_t parent = 0;
};

// The state of one process, none when it is gone.
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcessStat out{pid, 0, 0};
  if (!(rest >> out.state >> out.parent)) return std::nullopt;
  return out;
}

// Whether the process is gone or only a zombie waiting for its parent.
inline bool process_ended(pid_t pid) {
  const auto stat = process_stat(pid);
  return !stat || stat->state == 'Z';
}

// The open descriptors of a process by number, each with the path it names; empty once it is gone.
inline std::map<std::string, std::filesystem::path> open_descriptors(pid_t pid) {
  std::map<std::string, std::filesystem::path> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.emplace(entry.path().filename().string(), std::filesystem::read_symlink(entry.path(), ec));
  }
  return fds;
}

// This process's children, in any state.
inline std::vector<ProcessStat> child_processes() {
  std::vector<ProcessStat> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = process_stat(static_cast<pid_t>(std::stol(name)));
    if (stat && stat->parent == self) children.push_back(*stat);
  }
  return children;
}

// Process ids of this process's children in state Z (exited, never waited for).
inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const auto& child : child_processes()) {
    if (child.state == 'Z') zombies.push_back(child.pid);
  }
  return zombies;
}

// The process ids a file holds, once it holds `count` of them (separated by white space).
inline std::optional<std::vector<pid_t>> read_pids(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  if (pids.size() != count) return std::nullopt;
  return pids;
}

// Whether the process holds the null device as its standard streams and no other descriptor, once
// its program's loader has closed what it opened for a moment.
inline bool holds_only_null_streams(pid_t pid) {
  const std::map<std::string, std::filesystem::path> standard = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  return test_support::eventually([&] { return open_descriptors(pid) == standard; });
}

// The children this process has when it is made, to tell the ones started after it from them.
class ChildrenBefore {
 public:
  ChildrenBefore() {
    for (const auto& child : child_processes()) pids_.insert(child.pid);
  }

  // The last one started after them that is still this process's child; none when there is none.
  std::optional<pid_t> newest() const {
    const auto children = started();
    if (children.empty()) return std::nullopt;
    return children.back();
  }

  // This process's children now that were not among them.
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    for (const auto& child : child_processes()) {
      if (!pids_.contains(child.pid)) out.push_back(child.pid);
    }
    return out;
  }

 private:
  std::set<pid_t> pids_;
};

}  // namespace kit
