/*
 * Samples the service's own processor and memory use from /proc, averages those samples over a day
 * for the heartbeat, and gathers the one-time hardware description, the list of other lighting
 * programs and the person properties. `ProcessMonitor::refresh` turns the tick counts of two
 * successive readings into a processor percentage. `Heartbeat::on_tick` adds each sample to a
 * `PerformanceDailyAverage` and, once a day has passed, turns the sums into properties and starts
 * a new window. Program detection scans process names under /proc and asks `which`. Person
 * properties come from the locale variables of the environment.
 */
#include "telemetry_events/lifecycle/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "resource/screen/capture.h"
#include "resource/system_info/system_info.h"
#include "telemetry/platform.h"
#include "util/build_info.h"
#include "util/child_process.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace telemetry::runtime_metrics {
namespace {

namespace fs = std::filesystem;

// Halves away from zero, to two decimal places.
double two_places(double value) { return std::round(value * 100.0) / 100.0; }

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Nothing when the file cannot be opened; an empty file gives "".
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> out;
  // Splits after the last ')', because the command name in parentheses may itself hold spaces or
  // ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void PerformanceDailyAverage::add(const ProcessSample& sample, std::size_t logical) {
  ++sample_count;
  cpu_percent_sum += sample.cpu_percent;
  // Zero processors count as one. For example, 150% on 4 logical processors adds 37.5.
  cpu_percent_normalized_sum += sample.cpu_percent / static_cast<double>(logical == 0 ? 1 : logical);
  memory_bytes_sum += sample.memory_bytes;
  virtual_memory_bytes_sum += sample.virtual_memory_bytes;
  last_runtime_secs = sample.runtime_secs;
}

std::optional<nlohmann::json> PerformanceDailyAverage::to_properties(std::uint64_t window_secs) const {
  if (sample_count == 0) return std::nullopt;
  const double count = static_cast<double>(sample_count);
  // Samples of 1, 2 and 4 percent average 2.333 and give 2.33; normalized on 4 processors they
  // give 0.58.
  const double cpu = two_places(cpu_percent_sum / count);
  const double normalized = two_places(cpu_percent_normalized_sum / count);
  // Integer division truncates the byte averages. The 128-bit sums keep a day of samples from
  // overflowing.
  const auto memory = static_cast<std::uint64_t>(memory_bytes_sum / sample_count);
  const auto virtual_memory = static_cast<std::uint64_t>(virtual_memory_bytes_sum / sample_count);
  return nlohmann::json{
      {"aggregation", "daily_average"},
      {"sample_interval_secs", SAMPLE_INTERVAL.count()},
      {"aggregation_window_secs", window_secs},
      {"sample_count", sample_count},
      {"process_cpu_percent", cpu},
      {"process_cpu_percent_avg", cpu},
      {"process_cpu_percent_normalized", normalized},
      {"process_cpu_percent_normalized_avg", normalized},
      {"process_memory_bytes", memory},
      {"process_memory_bytes_avg", memory},
      {"process_virtual_memory_bytes", virtual_memory},
      {"process_virtual_memory_bytes_avg", virtual_memory},
      {"process_runtime_secs", last_runtime_secs},
  };
}

std::optional<nlohmann::json> Heartbeat::on_tick(std::chrono::steady_clock::time_point now,
                                                 const std::optional<ProcessSample>& sample) {
  // The sample is added before the window check, so the closing tick is counted. A tick without a
  // sample only advances time.
  if (sample) window_.add(*sample, logical_processors_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - window_start_).count();
  // With 60 s ticks, the window closes on the first tick at or after 86400 whole seconds, after
  // about 1440 samples.
  if (elapsed < AGGREGATION_WINDOW.count()) return std::nullopt;
  auto properties = window_.to_properties(static_cast<std::uint64_t>(elapsed));
  // The window is reset even when it had no samples and yields no properties.
  window_ = PerformanceDailyAverage{};
  window_start_ = now;
  return properties;
}

ProcessMonitor::ProcessMonitor(fs::path proc) : proc_(std::move(proc)) {}

std::optional<ProcessSample> ProcessMonitor::refresh() {
  const auto now = std::chrono::steady_clock::now();
  const auto stat = read_text(proc_ / "self" / "stat");
  const auto statm = read_text(proc_ / "self" / "statm");
  const auto uptime = read_text(proc_ / "uptime");
  if (!stat || !statm) {
    // Dropping the base makes the next good reading report 0% instead of a rate over the failed
    // gap.
    last_cpu_ticks_.reset();
    return std::nullopt;
  }
  const auto fields = stat_fields(*stat);
  // After the name: state is field 3, utime 14, stime 15, starttime 22 (numbered from 1).
  if (fields.size() < 20) return std::nullopt;
  // Falls back to 100 ticks per second when `sysconf` gives no value.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  // fields[11] and fields[12] are utime and stime, and fields[19] is starttime, counted from zero
  // after the name.
  const std::uint64_t cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  ProcessSample sample;
  if (last_cpu_ticks_) {
    const double wall = std::chrono::duration<double>(now - last_at_).count();
    // A tick count lower than the base counts as 0. For example, 120 more ticks at 100 per second
    // over 60 s of wall time give 1.2 s, which is 2%.
    const double cpu = static_cast<double>(cpu_ticks - std::min(cpu_ticks, *last_cpu_ticks_)) /
                       static_cast<double>(ticks_per_second);
    sample.cpu_percent = wall > 0 ? cpu / wall * 100.0 : 0.0;
  }
  last_cpu_ticks_ = cpu_ticks;
  last_at_ = now;
  std::istringstream pages(*statm);
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  // The first two numbers of statm are the total and the resident size in pages. When they fail to
  // parse they stay 0.
  pages >> size_pages >> resident_pages;
  const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  sample.virtual_memory_bytes = size_pages * static_cast<std::uint64_t>(page);
  sample.memory_bytes = resident_pages * static_cast<std::uint64_t>(page);
  if (uptime) {
    const double up = std::strtod(uptime->c_str(), nullptr);
    // With an uptime of 5000.5 s and a starttime of 200000 ticks at 100 per second (2000 s), the
    // runtime is 3000 s. A start later than the uptime gives 0.
    const double started = static_cast<double>(std::stoull(fields[19])) / static_cast<double>(ticks_per_second);
    sample.runtime_secs = up > started ? static_cast<std::uint64_t>(up - started) : 0;
  }
  return sample;
}

std::size_t logical_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Never below 1, so it can be used as a divisor.
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::vector<std::string> RgbSoftwareSnapshot::detected() const {
  std::vector<std::string> out = installed;
  // An installed list of {openrgb} and a running list of {signalrgb, openrgb} give {openrgb,
  // signalrgb}.
  for (const auto& name : running) push_unique(out, name);
  return out;
}

void push_unique(std::vector<std::string>& names, std::string_view name) {
  // A linear search that keeps first-seen order.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

bool which_exists(std::string_view name) {
  auto ran = util::run_to_completion("which", {std::string(name)}, std::chrono::seconds(10));
  // False when the command could not run, did not finish within 10 s or exited non-zero.
  return ran && ran->succeeded();
}

RgbSoftwareSnapshot detect_rgb_software(const fs::path& root) {
  RgbSoftwareSnapshot snapshot;
  std::error_code ec;
  // Any directory error ends the scan and keeps what was found so far.
  for (fs::directory_iterator it(root / "proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit entries are process directories.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = read_text(it->path() / "comm");
    if (!comm) continue;  // ended meanwhile
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    const std::string name = lower_ascii(util::utf8_lossy(*comm));
    // Case-insensitive substring match, so any process whose name contains the program name
    // counts.
    if (name.find("signalrgb") != std::string::npos) push_unique(snapshot.running, "signalrgb");
    if (name.find("openrgb") != std::string::npos) push_unique(snapshot.running, "openrgb");
  }
  if (which_exists("signalrgb")) push_unique(snapshot.installed, "signalrgb");
  // OpenRGB also counts when one of its fixed install paths is readable; SignalRGB is found only
  // through `which`.
  if (which_exists("openrgb") || util::metadata_readable(root / "usr/bin/openrgb") ||
      util::metadata_readable(root / "usr/local/bin/openrgb")) {
    push_unique(snapshot.installed, "openrgb");
  }
  return snapshot;
}

nlohmann::json collect_system_hardware_info() {
  const auto report = ::system_info::get();
  nlohmann::json gpus = nlohmann::json::array();
  for (const auto& gpu : report->gpu) gpus.push_back(gpu.name);
  nlohmann::json resolutions = nlohmann::json::array();
  std::size_t screens = 0;
  // With no display list, the screen count is 0 and the resolution list is empty.
  if (auto displays = ::screen::list_displays()) {
    screens = displays->size();
    for (const auto& display : *displays) resolutions.push_back(fmt::format("{}x{}", display.width, display.height));
  }
  return {
      {"cpu_model", report->cpu.name},
      {"cpu_vendor", report->cpu.manufacturer},
      {"cpu_cores", report->cpu.cores},
      {"cpu_threads", report->cpu.threads},
      {"gpu_models", std::move(gpus)},
      {"gpu_count", report->gpu.size()},
      {"motherboard_manufacturer", report->motherboard.manufacturer},
      {"motherboard_model", report->motherboard.model},
      {"ram_total_mb", report->ram.total_memory_mb},
      {"screen_count", screens},
      {"screen_resolutions", std::move(resolutions)},
      {"os_platform", report->os.platform},
      {"os_version", report->os.version},
      {"os_build", report->os.build},
      {"arch", report->os.arch},
  };
}

}  // namespace telemetry::runtime_metrics

namespace telemetry::system_info {

nlohmann::json collect_person_properties() {
  const auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  };
  std::string locale;
  if (const std::string language = env("LANGUAGE"); !language.empty()) {
    // LANGUAGE is a colon-separated list, and only its first entry is used.
    locale = language.substr(0, language.find(':'));
  } else {
    // Without LANGUAGE, the first non-empty one of LC_ALL, LC_MESSAGES and LANG is used.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      locale = env(name);
      if (!locale.empty()) break;
    }
  }
  if (locale.empty()) {
    locale = "unknown";
  } else {
    // Cuts the encoding and modifier and writes the region with a hyphen: "en_US.UTF-8" becomes
    // "en-US" and "de_DE@euro" becomes "de-DE".
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::replace(locale.begin(), locale.end(), '_', '-');
  }
  return {{"$set_once",
           {{"os", platform::os},
            {"arch", platform::arch},
            {"locale", locale},
            {"first_seen_app_version", build_info::version}}}};
}

}  // namespace telemetry::system_info
