/*
 * Builds the profile paths and checks the profile layout on disk. `prepare` creates the shared
 * directory, times and logs `migrate_legacy_layout`, and on success returns the shared directory
 * with `profiles/<name>` for the selected profile. On failure it logs the error and returns the
 * migration's text unchanged. `validate_profile_structure` uses `validate_directory` to require
 * every profile root and base directory to be a real directory. `create_default_profile_layout`
 * and `copy_profile_ui_seed` fill a root with the base directories and the copied `app.json`.
 */
#include "profile/app_paths.h"

#include <chrono>

#include <fmt/format.h>

#include "logging/logging.h"
#include "profile/fs.h"
#include "profile/marker.h"
#include "profile/migration.h"
#include "util/atomic_file.h"

namespace profile {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::profile";

}  // namespace

std::string_view profile_name(RuntimeProfile profile) { return record::enum_name(profile); }

std::filesystem::path profile_dir(const std::filesystem::path& shared_config_dir, RuntimeProfile profile) {
  // The name from the `EnumNames` table is also the directory name, e.g. Simple under `/cfg` gives
  // `/cfg/profiles/simple`.
  return shared_config_dir / "profiles" / profile_name(profile);
}

std::expected<void, std::string> validate_directory(const std::filesystem::path& path, std::string_view label) {
  auto info = fs::look_up(path);
  // Folds both failures into one errno: a failed lstat keeps its errno, a missing entry becomes
  // ENOENT, and both produce the "Missing or unreadable" text.
  const int error = !info ? info.error() : (!info->has_value() ? ENOENT : 0);
  if (error != 0) {
    return std::unexpected(
        fmt::format("Missing or unreadable {} '{}': {}", label, path.string(), util::os_error_text(error)));
  }
  // `look_up` uses lstat, so a symbolic link to a directory has kind `Symlink` and is refused here
  // as "expected directory".
  if ((*info)->kind != fs::EntryKind::Directory) {
    return std::unexpected(fmt::format("Invalid {} '{}': expected directory", label, path.string()));
  }
  return {};
}

std::expected<void, std::string> validate_profile_structure(const std::filesystem::path& shared_config_dir) {
  // Advanced is checked before Simple, and each root before its base directories; the first
  // failure returns, so later paths go unchecked.
  for (RuntimeProfile profile : {RuntimeProfile::Advanced, RuntimeProfile::Simple}) {
    const auto root = profile_dir(shared_config_dir, profile);
    if (auto r = validate_directory(root, "profile root"); !r) return r;
    for (std::string_view name : PROFILE_BASE_DIRS) {
      if (auto r = validate_directory(root / name, "profile base directory"); !r) return r;
    }
  }
  return {};
}

std::expected<void, std::string> create_default_profile_layout(const std::filesystem::path& root) {
  for (std::string_view name : PROFILE_BASE_DIRS) {
    const auto dir = root / name;
    // Stops at the first directory that cannot be created; the ones created before it stay.
    if (auto created = util::create_dir_all(dir); !created) {
      return std::unexpected(
          fmt::format("Failed to create profile directory '{}': {}", dir.string(), util::os_error_text(created.error())));
    }
  }
  return {};
}

std::expected<void, std::string> copy_profile_ui_seed(const std::filesystem::path& shared_config_dir,
                                                      const std::filesystem::path& target_root,
                                                      MigrationDurability& durability) {
  const auto source = shared_config_dir / PROFILE_UI_SEED;
  // A missing `app.json` is not an error. `fs::exists` also counts a failed look-up as absent, so
  // that case likewise copies nothing and succeeds.
  if (!fs::exists(source)) return {};
  return copy_entry(source, target_root / PROFILE_UI_SEED, durability);
}

std::expected<AppPaths, std::string> AppPaths::prepare(std::filesystem::path shared_config_dir,
                                                       RuntimeProfile runtime_profile) {
  if (auto created = util::create_dir_all(shared_config_dir); !created) {
    return std::unexpected(fmt::format("Failed to create shared config dir '{}': {}", shared_config_dir.string(),
                                       util::os_error_text(created.error())));
  }
  // A steady clock, so a wall-clock change cannot distort the duration. The timing covers only
  // `migrate_legacy_layout`.
  const auto started = std::chrono::steady_clock::now();
  const std::string_view profile = profile_name(runtime_profile);
  logging::info(LOG_TARGET, "profile migration check started",
                {{"runtime_profile", profile}, {"schema_version", MARKER_SCHEMA_VERSION}});
  auto outcome = migrate_legacy_layout(shared_config_dir);
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!outcome) {
    logging::error(LOG_TARGET, "profile migration failed",
                   {{"runtime_profile", profile},
                    {"schema_version", MARKER_SCHEMA_VERSION},
                    {"duration_ms", duration_ms},
                    {"err", outcome.error()}});
    return std::unexpected(outcome.error());
  }
  logging::info(LOG_TARGET, "profile migration completed",
                {{"runtime_profile", profile},
                 {"schema_version", MARKER_SCHEMA_VERSION},
                 {"outcome", outcome_name(*outcome)},
                 {"duration_ms", duration_ms}});
  // Only the selected profile's root is returned, and it is computed only after the migration has
  // succeeded.
  auto profile_config_dir = profile_dir(shared_config_dir, runtime_profile);
  return AppPaths{std::move(shared_config_dir), std::move(profile_config_dir), runtime_profile};
}

}  // namespace profile
