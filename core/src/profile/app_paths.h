#pragma once

// Where the service keeps its files. Both profiles live side by side under one shared
// configuration directory:
//
//   <shared>/app.json, control.token, telemetry.json, auth/, ...   shared by both profiles
//   <shared>/core.json, devices, plugins.json, plugins, data, layouts
//                                      the older single-directory layout: only ever read
//   <shared>/profiles/profile-split-v1.json                         the migration marker
//   <shared>/profiles/{simple,advanced}/{devices,plugins,data}/     the profile roots
//   <shared>/profiles/{simple,advanced}/app.json                    optional copy of app.json
//
// `AppPaths::prepare` runs once at start-up on the main thread, before any other thread starts.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "profile/durability.h"
#include "record/record.h"

namespace profile {

// Which profile the service runs: the simple one fixes capture limits and audio settings and refuses
// plug-in imports; the advanced one (the default) does not.
enum class RuntimeProfile : std::uint8_t { Simple, Advanced };

// "simple" or "advanced": the JSON form and the directory name.
std::string_view profile_name(RuntimeProfile profile);

// The older layout's entries directly in the shared directory, in copying order.
inline constexpr std::array<std::string_view, 6> LEGACY_ENTRIES = {"core.json", "devices", "plugins.json",
                                                                   "plugins",   "data",    "layouts"};
// What the simple profile takes from them; the advanced profile takes all.
inline constexpr std::array<std::string_view, 2> SIMPLE_PROFILE_ENTRIES = {"devices", "plugins.json"};
// The user-interface settings copied into each profile.
inline constexpr std::string_view PROFILE_UI_SEED = "app.json";
// The directories every profile root must hold.
inline constexpr std::array<std::string_view, 3> PROFILE_BASE_DIRS = {"devices", "plugins", "data"};

struct AppPaths {
  std::filesystem::path shared_config_dir;   // files both profiles share
  std::filesystem::path profile_config_dir;  // the selected profile's root
  RuntimeProfile runtime_profile;

  // Creates the shared directory, brings it into the current layout (migrating the older layout
  // once) and returns the selected profile's paths. Both profiles are always prepared.
  static std::expected<AppPaths, std::string> prepare(std::filesystem::path shared_config_dir,
                                                      RuntimeProfile runtime_profile);
};

// <shared>/profiles/<profile>; touches no file.
std::filesystem::path profile_dir(const std::filesystem::path& shared_config_dir, RuntimeProfile profile);

// The path must be a real directory, not a link to one.
std::expected<void, std::string> validate_directory(const std::filesystem::path& path, std::string_view label);

// The advanced, then the simple profile root and their base directories; the first failure.
std::expected<void, std::string> validate_profile_structure(const std::filesystem::path& shared_config_dir);

// Creates the base directories inside `root` where missing.
std::expected<void, std::string> create_default_profile_layout(const std::filesystem::path& root);

// Copies the shared "app.json", when there is one, into `target_root` (a fresh staging directory).
std::expected<void, std::string> copy_profile_ui_seed(const std::filesystem::path& shared_config_dir,
                                                      const std::filesystem::path& target_root,
                                                      MigrationDurability& durability);

}  // namespace profile

template <>
struct record::EnumNames<profile::RuntimeProfile> {
  static constexpr std::array<std::string_view, 2> names = {"simple", "advanced"};
};
