// Importing a package of 1,000 small files, against a plain libzip extraction of the same archive;
// matching 10,000 paths against a 50-line ignore file, against fnmatch over the same patterns.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/zip_package.h"
#include "plugin/import_package.h"
#include "util/gitignore.h"

namespace {

namespace fs = std::filesystem;

// Built once: the manifest, an entry script and 1,000 files of 200 identical letters spread over
// 20 folders; for example i = 27 becomes dir7/file27.txt filled with 'b'.
const std::string& package_of_small_files() {
  static const std::string bytes = [] {
    std::vector<test_support::ZipItem> items;
    items.push_back({"plugin/manifest.json", test_support::package_manifest("bench.pkg")});
    items.push_back({"plugin/main.lua", "-- entry"});
    for (int i = 0; i < 1000; ++i) {
      items.push_back({"plugin/assets/dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt",
                       std::string(200, static_cast<char>('a' + i % 26))});
    }
    return test_support::zip_package(items);
  }();
  return bytes;
}

void BM_ImportPackage(benchmark::State& state) {
  const auto& bytes = package_of_small_files();
  for (auto _ : state) {
    // A new import session is started on each iteration. Its cancellation runs with timing paused,
    // so only the import itself is measured.
    auto started = plugin::import_package::start_package_import_session("bench.corvaneplugin", bytes);
    if (!started) state.SkipWithError(started.error().c_str());
    state.PauseTiming();
    plugin::import_package::cancel_session(started->session_id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportPackage)->Unit(benchmark::kMillisecond);

// The baseline: every entry written where its name says, nothing checked, nothing scanned.
void BM_PlainLibzipExtraction(benchmark::State& state) {
  const auto& bytes = package_of_small_files();
  // The process id in the folder name keeps concurrent runs apart. The folder is removed after
  // each iteration, outside the timed part.
  const fs::path dir = fs::temp_directory_path() / ("corvane-bench-plain-" + std::to_string(::getpid()));
  char buffer[64 * 1024];
  for (auto _ : state) {
    zip_error_t error;
    zip_error_init(&error);
    // Passing 0 as the free flag keeps libzip from freeing the buffer, which the static string
    // owns. zip_discard later closes the archive together with the source.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const fs::path out = dir / zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
      fs::create_directories(out.parent_path());
      zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Reads continue until zip_fread returns 0 at the end of the entry, or a negative value on
      // error.
      for (zip_int64_t got; (got = zip_fread(entry, buffer, sizeof buffer)) > 0;) {
        benchmark::DoNotOptimize(::write(fd, buffer, static_cast<std::size_t>(got)));
      }
      ::close(fd);
      zip_fclose(entry);
    }
    zip_discard(archive);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainLibzipExtraction)->Unit(benchmark::kMillisecond);

// 50 lines in the shapes real ignore files have, and 10,000 paths a few directories deep.
std::vector<std::string> ignore_lines() {
  // Ten rounds of five shapes make 50 lines: an extension glob, an anchored folder, a ** path, a
  // folder, and a negation.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back("*.tmp" + std::to_string(i));
    lines.push_back("/build" + std::to_string(i) + "/");
    lines.push_back("docs/**/draft" + std::to_string(i) + ".md");
    lines.push_back("cache" + std::to_string(i) + "/");
    lines.push_back("!keep" + std::to_string(i) + ".tmp" + std::to_string(i));
  }
  return lines;
}
std::vector<std::string> bench_paths() {
  std::vector<std::string> paths;
  // Paths with i % 7 == 0 end in ".tmp3", which the pattern "*.tmp3" names; that is 1,429 of the
  // 10,000.
  for (int i = 0; i < 10000; ++i) {
    paths.push_back("src/module" + std::to_string(i % 37) + "/part" + std::to_string(i % 11) + "/file" +
                    std::to_string(i) + (i % 7 == 0 ? ".tmp3" : ".lua"));
  }
  return paths;
}

void BM_IgnoreMatch(benchmark::State& state) {
  util::GitignoreMatcher matcher;
  // The result of add_line is discarded; all 50 lines are fed in order.
  for (const auto& line : ignore_lines()) (void)matcher.add_line(line);
  const auto paths = bench_paths();
  for (auto _ : state) {
    std::size_t ignored = 0;
    for (const auto& path : paths) {
      // Counts only the paths whose result is Ignore.
      ignored += matcher.matched_path_or_any_parents(path, false) == util::GitignoreMatcher::Match::Ignore;
    }
    benchmark::DoNotOptimize(ignored);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_IgnoreMatch)->Unit(benchmark::kMillisecond);

// The baseline: each path (not its parents) against every pattern with fnmatch, last match wins.
void BM_FnmatchBaseline(benchmark::State& state) {
  struct Pattern {
    std::string glob;
    bool negated;
  };
  std::vector<Pattern> patterns;
  for (auto line : ignore_lines()) {
    const bool negated = line.front() == '!';
    if (negated) line.erase(0, 1);
    if (line.back() == '/') line.pop_back();
    if (line.front() == '/') line.erase(0, 1);
    if (line.find('/') == std::string::npos) line = "*/" + line;
    patterns.push_back({line, negated});
  }
  const auto paths = bench_paths();
  for (auto _ : state) {
    std::size_t ignored = 0;
    for (const auto& path : paths) {
      bool is_ignored = false;
      // The patterns are scanned from the end, so the first hit is the last matching line.
      for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
        if (::fnmatch(it->glob.c_str(), path.c_str(), 0) == 0) {
          is_ignored = !it->negated;
          break;
        }
      }
      ignored += is_ignored;
    }
    benchmark::DoNotOptimize(ignored);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_FnmatchBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
