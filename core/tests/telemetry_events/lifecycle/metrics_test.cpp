/*
 * Tests the runtime metrics. Process samples are averaged into a daily performance report, which a
 * heartbeat emits once a day of minute ticks has passed. RGB software is detected from a proc
 * tree, fixed install paths and a "which" lookup. The process monitor samples this process, and
 * person properties take their locale from environment variables.
 */
#include "telemetry_events/lifecycle/metrics.h"

#include <gtest/gtest.h>

#include "kit/fake_program.h"
#include "kit/files.h"
#include "kit/scoped_env.h"
#include "util/build_info.h"

namespace telemetry::runtime_metrics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Virtual memory is set to twice the resident memory, and runtime is fixed at 99 so the reported
// runtime can be traced back.
ProcessSample sample(double cpu, std::uint64_t memory = 0) {
  ProcessSample s;
  s.cpu_percent = cpu;
  s.memory_bytes = memory;
  s.virtual_memory_bytes = memory * 2;
  s.runtime_secs = 99;
  return s;
}

TEST(PerformanceDailyAverage, AveragesRoundHalvesAwayFromZeroAndMemoryTruncates) {
  PerformanceDailyAverage window;
  // An empty window produces no report.
  EXPECT_EQ(window.to_properties(86400), std::nullopt);
  // The second argument is the processor count, here 8.
  window.add(sample(10, 3), 8);
  window.add(sample(15, 4), 8);
  const json props = *window.to_properties(86460);
  // (10 + 15) / 2 = 12.5. Normalised, 12.5 / 8 = 1.5625, which rounds to 1.56.
  EXPECT_EQ(props["process_cpu_percent"], 12.5);
  EXPECT_EQ(props["process_cpu_percent_avg"], 12.5);
  EXPECT_EQ(props["process_cpu_percent_normalized"], 1.56);
  // Resident (3 + 4) / 2 = 3.5 truncates to 3. Virtual (6 + 8) / 2 = 7.
  EXPECT_EQ(props["process_memory_bytes"], 3);
  EXPECT_EQ(props["process_virtual_memory_bytes_avg"], 7);
  EXPECT_EQ(props["aggregation"], "daily_average");
  EXPECT_EQ(props["sample_interval_secs"], 60);
  // The window length comes from the argument passed to to_properties.
  EXPECT_EQ(props["aggregation_window_secs"], 86460);
  EXPECT_EQ(props["process_runtime_secs"], 99);

  PerformanceDailyAverage small;
  small.add(sample(0.125), 0);  // no processor count: divided by 1
  // 0.125 rounds half away from zero to 0.13.
  EXPECT_EQ((*small.to_properties(1))["process_cpu_percent"], 0.13);
  EXPECT_EQ((*small.to_properties(1))["process_cpu_percent_normalized"], 0.13);
}

TEST(Heartbeat, TheFirstReportComesWithTheDaysLastSampleAndAnEmptyWindowSendsNothing) {
  const auto start = std::chrono::steady_clock::time_point(1000h);
  Heartbeat heartbeat(start, 4);
  std::optional<json> report;
  int ticks = 0;
  while (!report) {
    ++ticks;
    // One tick per minute. The report arrives on tick 1440, which is 86400 s divided by 60.
    report = heartbeat.on_tick(start + ticks * 60s, sample(1, 100));
  }
  EXPECT_EQ(ticks, 1440);
  EXPECT_EQ((*report)["sample_count"], 1440);
  EXPECT_GE((*report)["aggregation_window_secs"].get<std::uint64_t>(), 86400u);

  // A day without samples (the process missing from every refresh) reports nothing.
  EXPECT_EQ(heartbeat.on_tick(start + ticks * 60s + 86400s, std::nullopt), std::nullopt);
}

TEST(RgbSoftware, RunningProcessesWhichAndTheFixedPaths) {
  test_support::TempDir root;
  const auto process = [&](const char* pid, const char* name) {
    // Each fake process is a directory holding a "comm" file with the name and a newline, as in
    // /proc.
    std::filesystem::create_directories(root.path() / "proc" / pid);
    test_support::write_file(root.path() / "proc" / pid / "comm", std::string(name) + "\n");
  };
  process("10", "OpenRGB");
  process("11", "openrgb-server");
  process("12", "bash");
  // "self" has no comm file and must not break the scan.
  std::filesystem::create_directories(root.path() / "proc" / "self");
  // The fake "which" succeeds for only one name.
  kit::FakeProgram which("which", R"(case "$1" in signalrgb) exit 0;; *) exit 1;; esac)");
  RgbSoftwareSnapshot found = detect_rgb_software(root.path());
  EXPECT_EQ(found.installed, std::vector<std::string>{"signalrgb"});
  // Two matching processes that differ in case and suffix give a single lowercase entry, and
  // "bash" is ignored.
  EXPECT_EQ(found.running, std::vector<std::string>{"openrgb"});
  // detected() lists installed names first, then running ones.
  EXPECT_EQ(found.detected(), (std::vector<std::string>{"signalrgb", "openrgb"}));
  // "which" got the name as its only argument.
  for (const auto& call : which.calls()) EXPECT_EQ(call.size(), 1u);

  // OpenRGB only at the fixed path still counts; SignalRGB is looked for through "which" only.
  test_support::write_file(root.path() / "usr/local/bin/openrgb", "");
  test_support::write_file(root.path() / "usr/local/bin/signalrgb", "");
  kit::FakeProgram nothing("which", "exit 1");
  found = detect_rgb_software(root.path());
  EXPECT_EQ(found.installed, std::vector<std::string>{"openrgb"});

  std::vector<std::string> names{"a"};
  // push_unique compares exactly: a duplicate "a" is skipped but "A" is added.
  push_unique(names, "a");
  push_unique(names, "A");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A"}));
}

TEST(RgbSoftware, AWhichThatCannotStartCountsAsNotFound) {
  kit::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  // With PATH pointing nowhere, "which" cannot start, and that is reported as false rather than as
  // an error.
  EXPECT_FALSE(which_exists("openrgb"));
}

TEST(ProcessMonitor, ReadsThisProcess) {
  ProcessMonitor monitor;
  const auto first = monitor.refresh();
  ASSERT_TRUE(first);
  EXPECT_GT(first->memory_bytes, 0u);
  EXPECT_GE(first->virtual_memory_bytes, first->memory_bytes);
  // The argument is a different proc root. When it is missing, refresh() returns nullopt.
  ProcessMonitor missing("/nonexistent");
  EXPECT_EQ(missing.refresh(), std::nullopt);
}

TEST(PersonProperties, LocaleFromTheEnvironment) {
  const struct {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},
      {"de_DE:fr", std::nullopt, std::nullopt, "en_US.UTF-8", "de-DE"},
      {"", std::nullopt, "pt_BR@euro", "en_US", "pt-BR"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  // The first entry of LANGUAGE wins, then LC_ALL, LC_MESSAGES and LANG. An empty LANGUAGE is
  // skipped. The codeset and "@" modifier are dropped and '_' becomes '-'. When nothing is set,
  // the locale is "unknown".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    kit::ScopedEnv env;
    // Each optional that is empty leaves its variable unset for this case.
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(system_info::collect_person_properties(),
              (json{{"$set_once",
                     {{"os", "linux"}, {"arch", "x86_64"}, {"locale", c.expected},
                      {"first_seen_app_version", std::string(build_info::version)}}}}));
  }
}

}  // namespace
}  // namespace telemetry::runtime_metrics
