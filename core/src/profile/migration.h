#pragma once

// The one-time move from the older single-directory layout to the two profiles. The legacy entries
// are only read; nothing that exists in a profile is overwritten, renamed or removed. New entries
// are prepared in a private staging directory inside "profiles" and published beside what exists
// (files by hard link, directories by creating them, links by creating new links), flushed to disk,
// and only then is the marker published. Any state a killed run leaves behind is finished by the
// next run.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "profile/app_paths.h"
#include "profile/durability.h"

namespace profile {

enum class MigrationOutcome {
  AlreadyPrepared,  // a valid marker and both profiles complete
  Migrated,         // profiles built from the legacy entries and a new marker published
  Repaired,         // a valid marker, but missing profile directories were created again
};

// "already_prepared", "migrated" or "repaired".
std::string_view outcome_name(MigrationOutcome outcome);

std::expected<MigrationOutcome, std::string> migrate_legacy_layout(const std::filesystem::path& shared_config_dir);
std::expected<MigrationOutcome, std::string> migrate_legacy_layout_with_durability(
    const std::filesystem::path& shared_config_dir, MigrationDurability& durability);

// Copies one legacy entry, recursively and without following links, to `destination`, which must
// not exist yet. Files keep their permission bits and are flushed to disk.
std::expected<void, std::string> copy_entry(const std::filesystem::path& source, const std::filesystem::path& destination,
                                            MigrationDurability& durability);

// Publishes every staged entry that the destination lacks, in name order. `relative_path` is the
// position of both below the profile root (empty at the top). `fresh`: no marker existed, so an
// existing file or link must equal the staged one (the top-level "app.json" excepted); otherwise
// existing entries are kept as they are.
std::expected<void, std::string> publish_missing_entries_at(const std::filesystem::path& staging,
                                                            const std::filesystem::path& destination,
                                                            const std::filesystem::path& relative_path, bool fresh);

// Hard-links the staged file to `destination`. An existing regular file is kept, and when `strict`
// it must hold the same bytes.
std::expected<void, std::string> publish_file_without_replacing(const std::filesystem::path& staged,
                                                                const std::filesystem::path& destination, bool strict);

// Creates the directory; an existing real directory is fine, anything else at the path is an error.
std::expected<void, std::string> create_directory_without_replacing(const std::filesystem::path& path);

// Whether two regular files hold the same bytes.
std::expected<bool, std::string> regular_files_equal(const std::filesystem::path& staged,
                                                     const std::filesystem::path& existing);

// Flushes every directory of the tree, each after all of its subdirectories.
std::expected<void, std::string> sync_directory_tree(const std::filesystem::path& dir, MigrationDurability& durability);

// Flushes both profile trees, then "profiles", then the shared directory.
std::expected<void, std::string> sync_profile_publication(const std::filesystem::path& shared_config_dir,
                                                          const std::filesystem::path& profiles_dir,
                                                          MigrationDurability& durability);

// "profiles/.<profile>.migrating-<pid>-<nanoseconds>".
std::filesystem::path unique_staging_path(const std::filesystem::path& profiles_dir, RuntimeProfile profile);

}  // namespace profile
