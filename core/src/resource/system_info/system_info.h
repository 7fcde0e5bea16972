/*
 * Declares the value types of the machine report, nested as SystemInfo over one struct per source,
 * and binds each of them to the record layer with the key each field takes when serialized. Every
 * struct compares member by member through a defaulted operator==, so two reports are equal only
 * when every string, number and list entry matches in order. get() hands out one shared read-only
 * report. The linux functions take a root directory so that a tree other than / can be read in
 * place of the real etc, proc and sys.
 */
#pragma once

// The one-time report of the computer the service runs on: operating system, motherboard, BIOS,
// processor, graphics adapters and memory. Collected on first use, never refreshed; every source
// is optional and collection never fails.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "record/record.h"

namespace system_info {

struct OsInfo {
  // Plain text members. Any of them may stay empty, and the defaulted comparison makes two reports
  // differ on any single character.
  std::string platform, version, build, arch, hostname;
  bool operator==(const OsInfo&) const = default;
};
struct MotherboardInfo {
  std::string manufacturer, model, product, serial_number;
  bool operator==(const MotherboardInfo&) const = default;
};
struct BiosInfo {
  std::string vendor, version, date;
  bool operator==(const BiosInfo&) const = default;
};
struct CpuInfo {
  std::string name, manufacturer;
  // Numeric members start at zero, so a default-constructed CpuInfo compares equal only to another
  // with zero counts and empty strings.
  std::uint32_t cores = 0;
  std::uint32_t threads = 0;
  std::uint32_t base_clock_mhz = 0;
  std::string architecture;
  bool operator==(const CpuInfo&) const = default;
};
struct GpuInfo {
  std::string name, manufacturer, driver_version;
  std::uint64_t vram_mb = 0;
  bool operator==(const GpuInfo&) const = default;
};
struct RamModuleInfo {
  std::string manufacturer, part_number;
  // Capacity is in megabytes as a 64-bit count. Speed and form factor are separate members, so
  // equality needs all five to match.
  std::uint64_t capacity_mb = 0;
  std::uint32_t speed_mhz = 0;
  std::string form_factor;
  bool operator==(const RamModuleInfo&) const = default;
};
struct RamInfo {
  std::uint64_t total_memory_mb = 0;
  // Vector equality compares length and order, so the same modules listed in another order make
  // two RamInfo values unequal.
  std::vector<RamModuleInfo> modules;
  bool operator==(const RamInfo&) const = default;
};
struct SystemInfo {
  OsInfo os;
  MotherboardInfo motherboard;
  BiosInfo bios;
  CpuInfo cpu;
  // One entry per adapter, possibly none. As with RAM modules, the order is part of equality and
  // of the serialized array.
  std::vector<GpuInfo> gpu;
  RamInfo ram;
  bool operator==(const SystemInfo&) const = default;
};

// The process's report, collected by the first call; concurrent first callers wait for it.
std::shared_ptr<const SystemInfo> get();

namespace linux {

// Collects the report from the files under `root` (etc, proc, sys) and from dmidecode and lspci
// found on PATH, each of which is killed after 10 s.
SystemInfo collect(const std::filesystem::path& root = "/");

// The trimmed content of <root>/sys/class/dmi/id/<attribute>, empty when unreadable.
std::string read_dmi(const std::string& attribute, const std::filesystem::path& root = "/");

}  // namespace linux

}  // namespace system_info

template <>
struct record::Record<system_info::OsInfo> {
  using T = system_info::OsInfo;
  // The record name matches its struct. Each field pairs a serialized key with a member pointer,
  // and the tuple's order is the order in which the keys are written.
  static constexpr std::string_view name = "OsInfo";
  static constexpr auto fields = std::tuple{field("platform", &T::platform), field("version", &T::version),
                                            field("build", &T::build), field("arch", &T::arch),
                                            field("hostname", &T::hostname)};
};
template <>
struct record::Record<system_info::MotherboardInfo> {
  using T = system_info::MotherboardInfo;
  static constexpr std::string_view name = "MotherboardInfo";
  // Keys are camelCase while members are snake_case, so renaming a member leaves the serialized
  // form alone but renaming a key changes it.
  static constexpr auto fields = std::tuple{field("manufacturer", &T::manufacturer), field("model", &T::model),
                                            field("product", &T::product),
                                            field("serialNumber", &T::serial_number)};
};
template <>
struct record::Record<system_info::BiosInfo> {
  using T = system_info::BiosInfo;
  static constexpr std::string_view name = "BiosInfo";
  static constexpr auto fields =
      std::tuple{field("vendor", &T::vendor), field("version", &T::version), field("date", &T::date)};
};
template <>
struct record::Record<system_info::CpuInfo> {
  using T = system_info::CpuInfo;
  static constexpr std::string_view name = "CpuInfo";
  static constexpr auto fields = std::tuple{field("name", &T::name),
                                            field("manufacturer", &T::manufacturer),
                                            field("cores", &T::cores),
                                            field("threads", &T::threads),
                                            field("baseClockMhz", &T::base_clock_mhz),
                                            field("architecture", &T::architecture)};
};
template <>
struct record::Record<system_info::GpuInfo> {
  using T = system_info::GpuInfo;
  static constexpr std::string_view name = "GpuInfo";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("manufacturer", &T::manufacturer),
                                            field("driverVersion", &T::driver_version),
                                            field("vramMb", &T::vram_mb)};
};
template <>
struct record::Record<system_info::RamModuleInfo> {
  using T = system_info::RamModuleInfo;
  static constexpr std::string_view name = "RamModuleInfo";
  static constexpr auto fields = std::tuple{field("manufacturer", &T::manufacturer),
                                            field("partNumber", &T::part_number),
                                            field("capacityMb", &T::capacity_mb),
                                            field("speedMhz", &T::speed_mhz),
                                            field("formFactor", &T::form_factor)};
};
template <>
struct record::Record<system_info::RamInfo> {
  using T = system_info::RamInfo;
  static constexpr std::string_view name = "RamInfo";
  static constexpr auto fields =
      std::tuple{field("totalMemoryMb", &T::total_memory_mb), field("modules", &T::modules)};
};
template <>
struct record::Record<system_info::SystemInfo> {
  using T = system_info::SystemInfo;
  static constexpr std::string_view name = "SystemInfo";
  // Each field is itself one of the records above or a vector of them, so the report serializes as
  // one nested object with gpu as an array.
  static constexpr auto fields =
      std::tuple{field("os", &T::os),     field("motherboard", &T::motherboard), field("bios", &T::bios),
                 field("cpu", &T::cpu),   field("gpu", &T::gpu),                 field("ram", &T::ram)};
};
