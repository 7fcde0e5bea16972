#pragma once

// The background reports of an active telemetry session: a daily average of the service's own
// processor and memory use ("performance_heartbeat"), a one-time hardware description
// ("system_hardware_info") and a one-time list of other lighting programs
// ("rgb_software_environment"); and the person properties of this install.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telemetry::runtime_metrics {

inline constexpr std::chrono::seconds SAMPLE_INTERVAL{60};
inline constexpr std::chrono::seconds AGGREGATION_WINDOW{86400};

// One reading of the service's own process.
struct ProcessSample {
  double cpu_percent = 0;  // of one logical processor, since the previous reading
  std::uint64_t memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t runtime_secs = 0;
};

// Sums of a day of byte counts need more than 64 bits.
__extension__ typedef unsigned __int128 ByteSum;

struct PerformanceDailyAverage {
  ByteSum memory_bytes_sum = 0;
  ByteSum virtual_memory_bytes_sum = 0;
  std::uint64_t sample_count = 0;
  double cpu_percent_sum = 0;
  double cpu_percent_normalized_sum = 0;
  std::uint64_t last_runtime_secs = 0;

  void add(const ProcessSample& sample, std::size_t logical_processors);
  // The "performance_heartbeat" properties; nothing without samples.
  std::optional<nlohmann::json> to_properties(std::uint64_t window_secs) const;
};

// The heartbeat's window: a sample per tick, and the report once a window of a day is over.
class Heartbeat {
 public:
  Heartbeat(std::chrono::steady_clock::time_point start, std::size_t logical_processors)
      : window_start_(start), logical_processors_(logical_processors) {}
  // The properties to record when this tick ends a window.
  std::optional<nlohmann::json> on_tick(std::chrono::steady_clock::time_point now,
                                        const std::optional<ProcessSample>& sample);

 private:
  PerformanceDailyAverage window_;
  std::chrono::steady_clock::time_point window_start_;
  std::size_t logical_processors_;
};

// Reads the service's own figures from /proc (under `proc`); the first refresh is the base of
// the first processor reading.
class ProcessMonitor {
 public:
  explicit ProcessMonitor(std::filesystem::path proc = "/proc");
  std::optional<ProcessSample> refresh();

 private:
  std::filesystem::path proc_;
  std::optional<std::uint64_t> last_cpu_ticks_;
  std::chrono::steady_clock::time_point last_at_;
};

std::size_t logical_processors();

struct RgbSoftwareSnapshot {
  std::vector<std::string> installed;
  std::vector<std::string> running;
  // `installed`, then each running one not already in it.
  std::vector<std::string> detected() const;
};

void push_unique(std::vector<std::string>& names, std::string_view name);
// Whether "which <name>" started and exited with status 0.
bool which_exists(std::string_view name);
// Looks at the process names under `root`/proc and for the programs; the fixed install paths of
// OpenRGB are looked up under `root`.
RgbSoftwareSnapshot detect_rgb_software(const std::filesystem::path& root = "/");

// The "system_hardware_info" properties from the system report and the display list.
nlohmann::json collect_system_hardware_info();

}  // namespace telemetry::runtime_metrics

namespace telemetry::system_info {

// {"$set_once": {"os", "arch", "locale", "first_seen_app_version"}}; the locale is read now.
nlohmann::json collect_person_properties();

}  // namespace telemetry::system_info
