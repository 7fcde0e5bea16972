#pragma once

// A private directory for plug-in copies and the native cache, removed at exit; XDG_RUNTIME_DIR
// points inside it so the native loader's cache is private to the benchmark.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

struct BenchDir {
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    std::filesystem::create_directories(path / "run");
    std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (path / "run").c_str(), 1);
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

inline BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

}  // namespace bench
