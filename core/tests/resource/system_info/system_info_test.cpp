/*
 * Tests the Linux system report collector against a fixture file tree and fake command-line tools.
 * The SystemReport fixture points PATH at a temporary bin directory, so only the scripts written
 * by tool() can run, and linux::collect reads the files that file() writes under a root directory.
 * One test compares the whole report, as JSON text, with a golden string. Another walks a table of
 * /proc/cpuinfo variants, and a third checks which fields stay empty when sources are missing or
 * fail. The last checks that concurrent first calls of get share one report.
 */
#include "resource/system_info/system_info.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kit/files.h"

namespace system_info {
namespace {

// A fixture root for the collector, and a directory of fake tools that becomes the whole PATH.
class SystemReport : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as an empty string, so TearDown then sets PATH to empty rather than
    // unsetting it.
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir / "bin").c_str(), 1);
    std::filesystem::create_directories(dir / "bin");
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void file(const std::string& name, std::string_view content) { test_support::write_file(dir / "root" / name, content); }

  void tool(const std::string& name, std::string_view script) {
    test_support::write_file(dir / "bin" / name, std::string("#!/bin/sh\n") + std::string(script));
    // Mode 0755 makes the script executable, so it can be found and run through PATH.
    std::filesystem::permissions(dir / "bin" / name, std::filesystem::perms(0755));
  }

  // Collecting from the fixture root makes every file path resolve inside the temporary directory.
  SystemInfo collect() { return linux::collect(dir / "root"); }

  test_support::TempDir dir;

 private:
  std::string saved_path_;
};

// Builds one block per processor, each a numbered processor line followed by per_processor and a
// newline. For example, cpuinfo(2, "x") gives "processor\t: 0\nx\nprocessor\t: 1\nx\n".
std::string cpuinfo(int processors, const std::string& per_processor) {
  std::string text;
  for (int i = 0; i < processors; ++i) text += "processor\t: " + std::to_string(i) + "\n" + per_processor + "\n";
  return text;
}

TEST_F(SystemReport, GoldenReport) {
  // The surrounding spaces and the newline are trimmed, giving "desk".
  file("etc/hostname", "  desk\n");
  // The second PRETTY_NAME line wins over the first, which also ends in a carriage return.
  file("etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Old\"\r\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  file("proc/version", "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)\n");
  // Sixteen processor blocks give 16 threads, "cpu cores" gives 8 cores, and 3400.998 MHz is
  // truncated to 3400.
  file("proc/cpuinfo", cpuinfo(16,
                               "vendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 7700X\ncpu MHz\t\t: 3400.998\n"
                               "physical id\t: 0\ncpu cores\t: 8\n"));
  // MemTotal is read even though MemFree comes first, and 3071 kB divided by 1024 truncates to the
  // 2 MB in the golden report.
  file("proc/meminfo", "MemFree: 1 kB\nMemTotal:       3071 kB\n");
  file("sys/class/dmi/id/board_vendor", "ASUSTeK\n");
  file("sys/class/dmi/id/board_name", "  PRIME X670-P \n");
  file("sys/class/dmi/id/board_serial", "SN1\n");
  file("sys/class/dmi/id/bios_vendor", "AMI\n");
  file("sys/class/dmi/id/bios_version", "1.2\n");
  file("sys/class/dmi/id/bios_date", "01/02/2024\n");
  // In the golden report the empty slot is dropped and 16 GB becomes 16384 MB. The speed is taken
  // from "Speed" (4800), not from "Configured Memory Speed" (4000), and 2133 MHz is accepted like
  // MT/s.
  tool("dmidecode", R"(/bin/cat <<'END'
# dmidecode 3.4
Memory Device
	Size: No Module Installed
	Speed: Unknown
Memory Device
	Size: 16 GB
	Form Factor: DIMM
	Speed: 4800 MT/s
	Manufacturer: Kingston
	Part Number: KF548C38-16
	Configured Memory Speed: 4000 MT/s
Memory Device
	Size: 8192 MB
	Speed: 2133 MHz
END
)");
  // Only VGA, display and 3D controllers appear in the golden report, the host bridge is left out,
  // and the VGA line with no device name is dropped. The manufacturer is reduced to NVIDIA, AMD or
  // Intel.
  tool("lspci", R"(/bin/cat <<'END'
00:00.0 Host bridge: Advanced Micro Devices, Inc. [AMD] Device 14d8
01:00.0 VGA compatible controller: NVIDIA Corporation AD104 [GeForce RTX 4070]
0e:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Raphael (rev c1)
0f:00.0 3D controller: Intel Corporation Device
10:00.0 VGA compatible controller
END
)");

  const SystemInfo info = collect();
  const char* golden = R"json({
  "os": {
    "platform": "Linux",
    "version": "Debian GNU/Linux 12 (bookworm)",
    "build": "6.1.0-18-amd64",
    "arch": "x86_64",
    "hostname": "desk"
  },
  "motherboard": {
    "manufacturer": "ASUSTeK",
    "model": "PRIME X670-P",
    "product": "PRIME X670-P",
    "serialNumber": "SN1"
  },
  "bios": {
    "vendor": "AMI",
    "version": "1.2",
    "date": "01/02/2024"
  },
  "cpu": {
    "name": "AMD Ryzen 7 7700X",
    "manufacturer": "AMD",
    "cores": 8,
    "threads": 16,
    "baseClockMhz": 3400,
    "architecture": "x86_64"
  },
  "gpu": [
    {
      "name": "NVIDIA Corporation AD104 [GeForce RTX 4070]",
      "manufacturer": "NVIDIA",
      "driverVersion": "",
      "vramMb": 0
    },
    {
      "name": "Advanced Micro Devices, Inc. [AMD/ATI] Raphael (rev c1)",
      "manufacturer": "AMD",
      "driverVersion": "",
      "vramMb": 0
    },
    {
      "name": "Intel Corporation Device",
      "manufacturer": "Intel",
      "driverVersion": "",
      "vramMb": 0
    }
  ],
  "ram": {
    "totalMemoryMb": 2,
    "modules": [
      {
        "manufacturer": "Kingston",
        "partNumber": "KF548C38-16",
        "capacityMb": 16384,
        "speedMhz": 4800,
        "formFactor": "DIMM"
      },
      {
        "manufacturer": "",
        "partNumber": "",
        "capacityMb": 8192,
        "speedMhz": 2133,
        "formFactor": ""
      }
    ]
  }
})json";
  EXPECT_EQ(*record::to_text(info), golden);
}

// When no usable "cpu cores" value is present, the expected cores are half the threads, for
// example 16 threads giving 8. With two physical ids of 4 cores each, the total is 8. The first
// parseable non-zero clock is truncated, so 1200.9 gives 1200. The first vendor line is kept even
// when it is not a recognised vendor.
TEST_F(SystemReport, ProcessorTable) {
  const struct {
    const char* name;
    std::string cpuinfo;
    std::uint32_t cores, threads, clock;
    const char* manufacturer;
  } cases[] = {
      {"two packages", cpuinfo(8, "physical id : 0\ncpu cores : 4") + cpuinfo(8, "physical id : 1\ncpu cores : 4"), 8,
       16, 0, ""},
      {"no cpu cores line", cpuinfo(16, "vendor_id : GenuineIntel"), 8, 16, 0, "Intel"},
      {"cpu cores with plus", cpuinfo(4, "cpu cores : +2"), 2, 4, 0, ""},
      {"cpu cores unparsable", cpuinfo(4, "cpu cores : two"), 2, 4, 0, ""},
      {"first non-zero clock wins", "cpu MHz : abc\ncpu MHz : 0\ncpu MHz : 1200.9\ncpu MHz : 3000\n", 0, 0, 1200, ""},
      {"unknown vendor kept", "vendor_id : HygonGenuine\nvendor_id : GenuineIntel\n", 0, 0, 0, "HygonGenuine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same cpuinfo file, since the fixture is shared by the whole loop.
    file("proc/cpuinfo", c.cpuinfo);
    const CpuInfo cpu = collect().cpu;
    EXPECT_EQ(cpu.cores, c.cores);
    EXPECT_EQ(cpu.threads, c.threads);
    EXPECT_EQ(cpu.base_clock_mhz, c.clock);
    EXPECT_EQ(cpu.manufacturer, c.manufacturer);
  }
}

TEST_F(SystemReport, MissingSourcesLeaveEmptyValues) {
  // A MemTotal with no "kB" unit yields zero.
  file("proc/meminfo", "MemTotal: 3071\n");
  // The script prints a module but exits with status 1, and that output is discarded.
  tool("dmidecode", "echo 'Memory Device'; echo 'Size: 1 GB'; exit 1\n");
  const SystemInfo info = collect();
  EXPECT_EQ(info.ram.total_memory_mb, 0u);  // no "kB"
  EXPECT_TRUE(info.ram.modules.empty());    // dmidecode failed
  EXPECT_TRUE(info.gpu.empty());            // no lspci at all
  EXPECT_EQ(info.os.platform, "Linux");
  EXPECT_EQ(info.os.hostname, "");
  EXPECT_EQ(info.cpu.architecture, "");  // no cpuinfo
  EXPECT_EQ(info.motherboard.model, "");
}

// Both threads race to make the first call. Each must receive the same shared pointer, and a later
// call returns it again.
TEST(SystemInfoOnce, ConcurrentFirstCallersShareOneReport) {
  std::shared_ptr<const SystemInfo> a, b;
  std::thread first([&] { a = get(); });
  std::thread second([&] { b = get(); });
  first.join();
  second.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, get());
  EXPECT_EQ(a->os.platform, "Linux");
}

}  // namespace
}  // namespace system_info
