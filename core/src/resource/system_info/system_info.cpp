/*
 * Builds a SystemInfo from files under `root` and from the output of dmidecode and lspci. The
 * files read are /etc/hostname, /etc/os-release, /proc and the DMI attributes in sysfs. A missing
 * file or a failing tool leaves the matching fields empty or zero; nothing here fails as a whole.
 * `root` only prefixes file paths, so the two tools always describe the running machine. get
 * collects once per process and hands every caller the same shared result.
 */
#include "resource/system_info/system_info.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "interface/identity.h"
#include "logging/logging.h"
#include "record/error.h"
#include "util/child_process.h"
#include "util/utf8.h"

namespace system_info {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::resource::system_info";
// A hung tool must not block every first caller for good.
constexpr std::chrono::seconds TOOL_TIME_LIMIT{10};

using interface::trim_white_space;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Returns nullopt when the file cannot be opened or a read error occurs. An empty file gives an
// empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

// Lines split at line feeds, each without one trailing carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The `<=` bound keeps a last line that has no line feed. The empty piece after a final line
  // feed is dropped. "a\nb\n" gives "a", "b"; "a\n\nb" gives "a", "", "b"; "" gives no lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (end < text.size() || !line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// An unsigned decimal: an optional leading "+", then digits only.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects a minus sign and reports overflow as an error, so both yield nullopt. A
  // lone "+" is already empty after the prefix is removed.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "key: value" at its first ':' into trimmed halves.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  // Only the first colon splits, so a value that contains colons stays whole.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim_white_space(line.substr(0, colon)), trim_white_space(line.substr(colon + 1))};
}

void read_os(OsInfo& os, const std::filesystem::path& root) {
  os.platform = "Linux";
  os.arch = "x86_64";
  if (auto hostname = read_file(root / "etc/hostname")) os.hostname = trimmed(*hostname);
  if (auto release = read_file(root / "etc/os-release")) {
    for (std::string_view line : lines_of(*release)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      line.remove_prefix(12);
      while (!line.empty() && line.front() == '"') line.remove_prefix(1);
      while (!line.empty() && line.back() == '"') line.remove_suffix(1);
      os.version = std::string(line);
    }
  }
  if (auto version = read_file(root / "proc/version")) {
    std::istringstream words(*version);
    std::string word;
    // /proc/version starts "Linux version <release>", so the third word is the kernel release.
    for (int i = 0; i < 3 && words >> word; ++i) {
      if (i == 2) os.build = word;
    }
  }
}

void read_cpu(CpuInfo& cpu, const std::filesystem::path& root) {
  const auto text = read_file(root / "proc/cpuinfo");
  if (!text) return;
  const auto lines = lines_of(*text);
  std::set<std::string, std::less<>> packages;
  for (std::string_view line : lines) {
    const auto kv = key_value(line);
    if (!kv) continue;
    const auto [key, value] = *kv;
    if (key == "cpu MHz") {
      // Only the first "cpu MHz" line is used.
      if (cpu.base_clock_mhz != 0) continue;
      double mhz = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mhz);
      if (error != std::errc() || end != value.data() + value.size() || std::isnan(mhz)) continue;
      // The value is clamped to the uint32 range before the cast, so a huge value saturates
      // instead of overflowing. NaN is excluded above.
      cpu.base_clock_mhz = static_cast<std::uint32_t>(std::clamp(mhz, 0.0, 4294967295.0));
    } else if (key == "model name") {
      if (cpu.name.empty()) cpu.name = std::string(value);
    } else if (key == "vendor_id") {
      if (!cpu.manufacturer.empty()) continue;
      cpu.manufacturer = value == "GenuineIntel" ? "Intel" : value == "AuthenticAMD" ? "AMD" : std::string(value);
    } else if (key == "processor") {
      // Each "processor" entry counts as one thread. Distinct "physical id" values count the
      // packages.
      ++cpu.threads;
    } else if (key == "physical id") {
      packages.emplace(value);
    }
  }
  std::uint32_t cores = 0;
  // Only the first "cpu cores" line counts, multiplied by the package count (at least 1). With cpu
  // cores 8 and two physical ids, the result is 16. Overflow saturates.
  for (std::string_view line : lines) {
    const auto kv = key_value(line);
    if (!kv || kv->first != "cpu cores") continue;
    if (const auto per_package = parse_unsigned<std::uint32_t>(kv->second)) {
      const auto count = static_cast<std::uint32_t>(std::max<std::size_t>(packages.size(), 1));
      if (__builtin_mul_overflow(*per_package, count, &cores)) cores = std::numeric_limits<std::uint32_t>::max();
    }
    break;
  }
  // Without a usable core count, half the threads is used: 8 threads give 4 cores.
  cpu.cores = cores != 0 ? cores : cpu.threads / 2;
  cpu.architecture = "x86_64";
}

std::uint64_t read_total_memory(const std::filesystem::path& root) {
  const auto text = read_file(root / "proc/meminfo");
  if (!text) return 0;
  for (std::string_view line : lines_of(*text)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view rest = trim_white_space(line.substr(9));
    if (!rest.ends_with("kB")) return 0;
    rest.remove_suffix(2);
    // MemTotal is in kB and is divided down to MB. 16318480 kB gives 15936 MB. Any other unit
    // gives 0.
    return parse_unsigned<std::uint64_t>(trim_white_space(rest)).value_or(0) / 1024;
  }
  return 0;
}

// The standard output of a tool that ran and exited with status 0.
std::optional<std::string> tool_output(const std::string& program, const std::vector<std::string>& args) {
  // The time limit ends a tool that hangs. A failed start, a time-out or a nonzero exit all yield
  // nullopt.
  auto result = util::run_to_completion(program, args, TOOL_TIME_LIMIT);
  if (!result || !result->succeeded()) return std::nullopt;
  return util::utf8_lossy(result->standard_output);
}

std::vector<RamModuleInfo> read_memory_modules() {
  std::vector<RamModuleInfo> modules;
  const auto text = tool_output("dmidecode", {"-t", "memory"});
  if (!text) return modules;
  RamModuleInfo module;
  bool open = false;
  // A module is kept only if its capacity is nonzero. Entries whose Size is not given in MB or GB
  // are therefore dropped.
  const auto close = [&] {
    if (open && module.capacity_mb != 0) modules.push_back(std::move(module));
    module = RamModuleInfo{};
    open = false;
  };
  for (std::string_view raw : lines_of(*text)) {
    const std::string_view line = trim_white_space(raw);
    // Each "Memory Device" header finishes the previous module and starts a new one. Lines before
    // the first header are ignored.
    if (line == "Memory Device") {
      close();
      open = true;
      continue;
    }
    if (!open) continue;
    const auto kv = key_value(line);
    if (!kv) continue;
    const auto [key, value] = *kv;
    if (key == "Size") {
      if (value.ends_with("MB") || value.ends_with("GB")) {
        const auto number = parse_unsigned<std::uint64_t>(trim_white_space(value.substr(0, value.size() - 2)));
        std::uint64_t mb = number.value_or(0);
        // GB is converted to MB. On overflow the capacity becomes 0, and the module is then
        // dropped.
        if (value.ends_with("GB") && __builtin_mul_overflow(mb, 1024, &mb)) mb = 0;
        module.capacity_mb = mb;
      }
    } else if (key == "Speed") {
      // Both MT/s and MHz values are read into speed_mhz; other units leave it at 0.
      for (std::string_view unit : {std::string_view("MT/s"), std::string_view("MHz")}) {
        if (!value.ends_with(unit)) continue;
        module.speed_mhz =
            parse_unsigned<std::uint32_t>(trim_white_space(value.substr(0, value.size() - unit.size()))).value_or(0);
        break;
      }
    } else if (key == "Part Number") {
      module.part_number = std::string(value);
    } else if (key == "Form Factor") {
      module.form_factor = std::string(value);
    } else if (key == "Manufacturer") {
      module.manufacturer = std::string(value);
    }
  }
  close();
  return modules;
}

std::vector<GpuInfo> read_graphics_adapters() {
  std::vector<GpuInfo> adapters;
  const auto text = tool_output("lspci", {});
  if (!text) return adapters;
  for (std::string_view line : lines_of(*text)) {
    std::size_t class_end = std::string_view::npos;
    // The first class name found in the line decides, and the description is searched only after
    // it.
    for (std::string_view name : {std::string_view("VGA compatible controller"), std::string_view("3D controller"),
                                  std::string_view("Display controller")}) {
      if (const std::size_t at = line.find(name); at != std::string_view::npos) {
        class_end = at + name.size();
        break;
      }
    }
    if (class_end == std::string_view::npos) continue;
    // The description follows the ": " that ends the class name.
    const std::size_t separator = line.find(": ", class_end);
    if (separator == std::string_view::npos) continue;
    GpuInfo gpu;
    gpu.name = trimmed(line.substr(separator + 2));
    // Checked in order NVIDIA, then AMD or ATI, then Intel. A name matching none of them keeps an
    // empty manufacturer.
    if (gpu.name.find("NVIDIA") != std::string::npos) {
      gpu.manufacturer = "NVIDIA";
    } else if (gpu.name.find("AMD") != std::string::npos || gpu.name.find("ATI") != std::string::npos) {
      gpu.manufacturer = "AMD";
    } else if (gpu.name.find("Intel") != std::string::npos) {
      gpu.manufacturer = "Intel";
    }
    adapters.push_back(std::move(gpu));
  }
  return adapters;
}

}  // namespace

namespace linux {

// An absent or unreadable attribute gives an empty string.
std::string read_dmi(const std::string& attribute, const std::filesystem::path& root) {
  const auto text = read_file(root / "sys/class/dmi/id" / attribute);
  return text ? trimmed(*text) : std::string();
}

SystemInfo collect(const std::filesystem::path& root) {
  SystemInfo info;
  read_os(info.os, root);
  info.motherboard.manufacturer = read_dmi("board_vendor", root);
  info.motherboard.model = read_dmi("board_name", root);
  // product takes the same value as model.
  info.motherboard.product = info.motherboard.model;
  info.motherboard.serial_number = read_dmi("board_serial", root);
  info.bios.vendor = read_dmi("bios_vendor", root);
  info.bios.version = read_dmi("bios_version", root);
  info.bios.date = read_dmi("bios_date", root);
  read_cpu(info.cpu, root);
  info.ram.total_memory_mb = read_total_memory(root);
  info.ram.modules = read_memory_modules();
  info.gpu = read_graphics_adapters();
  logging::info(LOG_TARGET, "system info collected",
                {{"os", info.os.platform},
                 {"arch", info.os.arch},
                 {"motherboard", info.motherboard.model},
                 {"cpu", info.cpu.name}});
  return info;
}

}  // namespace linux

std::shared_ptr<const SystemInfo> get() {
  static std::once_flag once;
  static std::shared_ptr<const SystemInfo> report;
  // call_once makes concurrent first callers wait for a single collection. The tool time limit
  // bounds that wait.
  std::call_once(once, [] { report = std::make_shared<const SystemInfo>(linux::collect()); });
  return report;
}

}  // namespace system_info
