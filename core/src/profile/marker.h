#pragma once

// The migration marker "profile-split-v1.json" in the "profiles" directory: proof that the split
// into the simple and advanced profiles is complete, what it took from the legacy layout, and the
// legacy fingerprint at that moment. It is only ever published whole (a synced side file linked
// into place), and an old marker is moved aside, never deleted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "profile/durability.h"
#include "record/record.h"

namespace profile {

inline constexpr std::string_view MARKER_FILE_NAME = "profile-split-v1.json";
inline constexpr std::uint32_t MARKER_SCHEMA_VERSION = 1;

struct ProfileMigrationMarker {
  std::uint32_t schema_version = MARKER_SCHEMA_VERSION;
  std::string advanced_seed;
  std::string simple_seed;
  std::vector<std::string> legacy_entries_preserved;
  std::vector<std::string> simple_legacy_entries_copied;
  std::vector<std::string> profile_ui_seed_entries;
  std::vector<std::string> legacy_baseline_entries;
  std::string legacy_mutable_fingerprint;

  bool operator==(const ProfileMigrationMarker&) const = default;
};

// Why a marker could not be used.
struct MarkerReadError {
  enum class Kind {
    Invalid,            // unreadable or inconsistent: the migration rebuilds it
    Unusable,           // not a regular file: left alone, start-up stops
    UnsupportedSchema,  // another schema version: left alone, start-up stops
  };
  Kind kind;
  std::string text;                 // Invalid, Unusable
  std::uint64_t schema_version = 0;  // UnsupportedSchema

  std::string message() const;
};

// The marker at `marker_path`; none when nothing is there.
std::expected<std::optional<ProfileMigrationMarker>, MarkerReadError> read_and_validate_marker(
    const std::filesystem::path& marker_path);

// The fixed values of schema 1 and a well-formed fingerprint.
std::expected<void, std::string> validate_marker_schema(const ProfileMigrationMarker& marker);

// The marker for the shared configuration directory as it is now, with this fingerprint.
ProfileMigrationMarker build_migration_marker(const std::filesystem::path& shared_config_dir, std::string fingerprint);

// Publishes the marker crash-safely (see the top of this file); succeeds at once when an equal
// marker is already in place.
std::expected<void, std::string> publish_migration_marker(const std::filesystem::path& marker_path,
                                                          const std::filesystem::path& profiles_dir,
                                                          const ProfileMigrationMarker& marker,
                                                          MigrationDurability& durability);

// "profiles/.profile-split-v1.json.<purpose>-<pid>-<nanoseconds>": "tmp" for a marker being
// written, "invalid" for an old marker moved aside.
std::filesystem::path unique_marker_sidecar_path(const std::filesystem::path& profiles_dir, std::string_view purpose);

}  // namespace profile

template <>
struct record::Record<profile::ProfileMigrationMarker> {
  using M = profile::ProfileMigrationMarker;
  static constexpr std::string_view name = "ProfileMigrationMarker";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &M::schema_version),
      field("advancedSeed", &M::advanced_seed),
      field("simpleSeed", &M::simple_seed),
      field("legacyEntriesPreserved", &M::legacy_entries_preserved),
      field("simpleLegacyEntriesCopied", &M::simple_legacy_entries_copied),
      field("profileUiSeedEntries", &M::profile_ui_seed_entries),
      field("legacyBaselineEntries", &M::legacy_baseline_entries),
      field("legacyMutableFingerprint", &M::legacy_mutable_fingerprint),
  };
};
