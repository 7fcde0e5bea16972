#pragma once

// The threads of this process by their system names (/proc/self/task/*/comm), which the kernel
// keeps to 15 bytes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// How many threads carry the name, as the system shortens it.
inline long threads_named(std::string_view name) {
  const auto names = thread_names();
  const std::string shortened(name.substr(0, 15));
  return std::count(names.begin(), names.end(), shortened);
}

}  // namespace test_support
