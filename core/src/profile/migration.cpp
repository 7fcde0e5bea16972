/*
 * Splits a legacy shared configuration directory into the advanced and simple profiles under
 * "profiles" and records completion with the migration marker.
 * migrate_legacy_layout_with_durability decides from the marker: a valid one leads to a check, or
 * to a repair of missing directories, while no marker or an Invalid one leads to a full build.
 * Each profile is copied from legacy entries into a hidden staging directory, then published entry
 * by entry with mkdir, link and symlink, none of which replaces an existing entry. The trees are
 * then synced bottom-up, and the marker is published only if the legacy fingerprint did not change
 * meanwhile.
 */
#include "profile/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "profile/fingerprint.h"
#include "profile/fs.h"
#include "profile/marker.h"
#include "util/atomic_file.h"
#include "util/try.h"

namespace profile {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::profile";
// Block size shared by file copying and by the block-by-block comparison in regular_files_equal.
constexpr std::size_t COMPARE_BLOCK = 65536;

// "<template with two '{}'>" filled with the path and the system's error text.
std::unexpected<std::string> os_failure(std::string_view what, const std::filesystem::path& path, int error) {
  return std::unexpected(fmt::format(fmt::runtime(what), path.string(), util::os_error_text(error)));
}

// The entry at `path`, which must be there; a failed look-up fills `what` with the path and error.
std::expected<fs::EntryInfo, std::string> look_up_present(const std::filesystem::path& path, std::string_view what) {
  auto info = fs::look_up(path);
  if (!info) return os_failure(what, path, info.error());
  // A missing entry is reported with the ENOENT text through the same template, so callers need
  // not handle absence separately.
  if (!info->has_value()) return os_failure(what, path, ENOENT);
  return **info;
}

std::unexpected<std::string> list_failure(std::string_view open_what, std::string_view entry_what,
                                          const std::filesystem::path& dir, fs::ListError error) {
  // ListError says whether opening the directory or reading one of its entries failed, and the
  // matching template is chosen from that.
  return os_failure(error.step == fs::ListError::Open ? open_what : entry_what, dir, error.error);
}

std::expected<void, std::string> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                           const fs::EntryInfo& info, MigrationDurability& durability) {
  // O_NONBLOCK: should the file have been swapped for a pipe meanwhile, opening must not hang.
  auto in = fs::open_fd(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return os_failure("Failed to open legacy file '{}' for migration: {}", source, in.error());
  // O_EXCL: the destination lies inside a fresh staging directory, so an existing entry there is
  // an error rather than something to overwrite.
  auto out = fs::open_fd(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!out) return os_failure("Failed to create migrated file '{}': {}", destination, out.error());
  std::vector<char> buffer(COMPARE_BLOCK);
  for (;;) {
    auto n = fs::read_full(in->get(), buffer.data(), buffer.size());
    // A read failure is folded into the same error as a write failure so that one message covers
    // both; for example, a 70000-byte file is copied as a full block of 65536 and a short one of
    // 4464.
    auto written = n ? fs::write_all(out->get(), buffer.data(), *n) : std::expected<void, int>(std::unexpected(n.error()));
    if (!written) {
      return std::unexpected(fmt::format("Failed to copy legacy file '{}' to '{}': {}", source.string(),
                                         destination.string(), util::os_error_text(written.error())));
    }
    // A short read is taken as end of file; a file whose size is an exact multiple of the block
    // ends with one extra read of zero bytes.
    if (*n < buffer.size()) break;
  }
  // The file was created with 0666 filtered by the umask, and fchmod then sets the legacy file's
  // mode exactly.
  if (::fchmod(out->get(), info.mode) != 0) {
    return os_failure("Failed to preserve permissions on migrated file '{}': {}", destination, errno);
  }
  // Syncing the staged file also covers the published profile entry, because
  // publish_file_without_replacing hard-links this same file.
  return durability.sync_file(out->get(), destination);
}

// Builds one profile in a fresh staging directory and publishes it; the staging directory is
// removed whatever happens.
std::expected<void, std::string> build_profile(const std::filesystem::path& shared_config_dir,
                                               const std::filesystem::path& profiles_dir, RuntimeProfile profile,
                                               std::span<const std::string_view> entries, bool fresh,
                                               MigrationDurability& durability) {
  // mkdir fails when the name already exists, so a leftover staging directory is never reused.
  const auto staging = unique_staging_path(profiles_dir, profile);
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return std::unexpected(fmt::format("Failed to create {} profile staging dir '{}': {}", profile_name(profile),
                                       staging.string(), util::os_error_text(errno)));
  }
  // Run as a lambda so that the staging removal below happens on success and on every early TRY
  // return alike.
  auto built = [&]() -> std::expected<void, std::string> {
    for (std::string_view name : entries) {
      const auto source = shared_config_dir / name;
      // Legacy entries that are absent are skipped, not treated as errors.
      if (fs::exists(source)) TRY(copy_entry(source, staging / name, durability));
    }
    TRY(copy_profile_ui_seed(shared_config_dir, staging, durability));
    TRY(create_default_profile_layout(staging));
    // Starts with an empty relative path so that the strict exception in
    // publish_missing_entries_at matches only the seed at the profile root.
    return publish_missing_entries_at(staging, profile_dir(shared_config_dir, profile), {}, fresh);
  }();
  std::error_code ignored;
  // Published files are hard links to staged ones and stay in place when the staging names are
  // removed; cleanup errors are ignored so they cannot mask the build result.
  std::filesystem::remove_all(staging, ignored);
  return built;
}

std::expected<MigrationOutcome, std::string> repair(const std::filesystem::path& shared_config_dir,
                                                    const ProfileMigrationMarker& marker) {
  // A changed legacy root fails even here: repairing would hide it.
  TRY(ensure_legacy_baseline_unchanged(shared_config_dir, marker));
  // Repair only recreates the profile roots and their PROFILE_BASE_DIRS without replacing
  // anything; it copies no legacy content, and the structure check then decides whether that was
  // enough.
  for (RuntimeProfile profile : {RuntimeProfile::Advanced, RuntimeProfile::Simple}) {
    const auto root = profile_dir(shared_config_dir, profile);
    TRY(create_directory_without_replacing(root));
    for (std::string_view name : PROFILE_BASE_DIRS) TRY(create_directory_without_replacing(root / name));
  }
  TRY(validate_profile_structure(shared_config_dir));
  return MigrationOutcome::Repaired;
}

}  // namespace

std::string_view outcome_name(MigrationOutcome outcome) {
  switch (outcome) {
    case MigrationOutcome::AlreadyPrepared: return "already_prepared";
    case MigrationOutcome::Migrated: return "migrated";
    case MigrationOutcome::Repaired: return "repaired";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::expected<MigrationOutcome, std::string> migrate_legacy_layout(const std::filesystem::path& shared_config_dir) {
  // Uses OsMigrationDurability for the syncs; the _with_durability variant accepts any other
  // MigrationDurability.
  OsMigrationDurability durability;
  return migrate_legacy_layout_with_durability(shared_config_dir, durability);
}

std::expected<MigrationOutcome, std::string> migrate_legacy_layout_with_durability(
    const std::filesystem::path& shared_config_dir, MigrationDurability& durability) {
  const auto profiles_dir = shared_config_dir / "profiles";
  const auto marker_path = profiles_dir / MARKER_FILE_NAME;
  // Created first because the marker, the staging directories and the marker side files all live
  // in this directory.
  if (auto created = util::create_dir_all(profiles_dir); !created) {
    return os_failure("Failed to create profiles dir '{}': {}", profiles_dir, created.error());
  }

  // fresh stays true when there is no marker; an Invalid marker clears it, so existing profile
  // entries that differ from the legacy snapshot are kept instead of failing the run.
  bool fresh = true;
  auto existing = read_and_validate_marker(marker_path);
  if (existing && *existing) {
    // With a valid marker the legacy baseline must still match even when the profiles are intact;
    // a failed structure check leads to repair instead of a rebuild.
    if (validate_profile_structure(shared_config_dir)) {
      TRY(ensure_legacy_baseline_unchanged(shared_config_dir, **existing));
      return MigrationOutcome::AlreadyPrepared;
    }
    return repair(shared_config_dir, **existing);
  }
  if (!existing) {
    const auto& error = existing.error();
    // Unusable and UnsupportedSchema stop the run here, so in this flow such an entry never
    // reaches publish_migration_marker to be moved aside.
    if (error.kind != MarkerReadError::Kind::Invalid) return std::unexpected(error.message());
    logging::warn(LOG_TARGET, "profile migration marker is invalid; repairing from preserved legacy state",
                  {{"marker", marker_path}, {"err", error.text}});
    fresh = false;
  }

  // The fingerprint is taken before any copying and again after the syncs; a mismatch means legacy
  // files changed during the copy, and then no marker is published, so the next run finds none and
  // builds again.
  const auto before = TRY(legacy_mutable_fingerprint(shared_config_dir));
  // Advanced takes every legacy entry, Simple only SIMPLE_PROFILE_ENTRIES.
  TRY(build_profile(shared_config_dir, profiles_dir, RuntimeProfile::Advanced, LEGACY_ENTRIES, fresh, durability));
  TRY(build_profile(shared_config_dir, profiles_dir, RuntimeProfile::Simple, SIMPLE_PROFILE_ENTRIES, fresh, durability));
  TRY(validate_profile_structure(shared_config_dir));
  TRY(sync_profile_publication(shared_config_dir, profiles_dir, durability));
  auto after = TRY(legacy_mutable_fingerprint(shared_config_dir));
  if (after != before) {
    return std::unexpected(std::string(
        "Legacy mutable configuration changed while profiles were being migrated; refusing to publish a potentially "
        "inconsistent migration marker"));
  }
  // Built from the post-copy fingerprint, which at this point equals the pre-copy one.
  TRY(publish_migration_marker(marker_path, profiles_dir, build_migration_marker(shared_config_dir, std::move(after)),
                               durability));
  return MigrationOutcome::Migrated;
}

std::expected<void, std::string> copy_entry(const std::filesystem::path& source, const std::filesystem::path& destination,
                                            MigrationDurability& durability) {
  // Recursion over the legacy tree: directories are recreated and walked, files are copied with
  // their mode, symlinks are recreated from their target text without being followed, and any
  // other kind fails the copy.
  const auto info = TRY(look_up_present(source, "Failed to inspect legacy path '{}': {}"));
  switch (info.kind) {
    case fs::EntryKind::Directory: {
      if (::mkdir(destination.c_str(), 0777) != 0) {
        return os_failure("Failed to create migrated directory '{}': {}", destination, errno);
      }
      auto names = fs::list_directory(source);
      if (!names) {
        return list_failure("Failed to read legacy directory '{}': {}",
                            "Failed to read an entry in legacy directory '{}': {}", source, names.error());
      }
      // A failure anywhere below aborts the whole copy; the partial result stays in the staging
      // directory, which build_profile removes.
      for (const auto& name : *names) TRY(copy_entry(source / name, destination / name, durability));
      return {};
    }
    case fs::EntryKind::File:
      return copy_file(source, destination, info, durability);
    case fs::EntryKind::Symlink: {
      auto target = fs::read_link(source);
      if (!target) return os_failure("Failed to read symlink '{}': {}", source, target.error());
      if (::symlink(target->c_str(), destination.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to copy symlink '{}' to '{}': {}", source.string(),
                                           destination.string(), util::os_error_text(errno)));
      }
      return {};
    }
    case fs::EntryKind::Other:
      break;
  }
  return std::unexpected(
      fmt::format("Legacy config path '{}' is neither a file, directory, nor symbolic link", source.string()));
}

namespace {

std::expected<void, std::string> publish_symlink(const std::filesystem::path& staged,
                                                 const std::filesystem::path& destination, bool strict) {
  auto target = fs::read_link(staged);
  if (!target) return os_failure("Failed to read staged symlink '{}': {}", staged, target.error());
  // symlink fails with EEXIST whenever anything exists at the destination, so an existing entry is
  // never replaced.
  if (::symlink(target->c_str(), destination.c_str()) == 0) return {};
  if (errno != EEXIST) {
    return std::unexpected(fmt::format("Failed to atomically publish symlink '{}' -> '{}': {}", staged.string(),
                                       destination.string(), util::os_error_text(errno)));
  }
  const auto info = TRY(look_up_present(destination, "Failed to inspect existing profile symlink '{}': {}"));
  if (info.kind != fs::EntryKind::Symlink) {
    return std::unexpected(fmt::format(
        "Cannot publish profile symlink '{}': an existing non-symlink entry must not be replaced", destination.string()));
  }
  // Non-strict mode accepts any existing symlink; strict mode also requires the same target as the
  // staged one.
  if (!strict) return {};
  auto staged_target = fs::read_link(staged);
  if (!staged_target) return os_failure("Failed to read staged migration symlink '{}': {}", staged, staged_target.error());
  auto existing_target = fs::read_link(destination);
  if (!existing_target) {
    return os_failure("Failed to read existing profile symlink '{}': {}", destination, existing_target.error());
  }
  // Compared component by component: "a//b" and "a/b" name the same target.
  if (std::filesystem::path(*staged_target).compare(std::filesystem::path(*existing_target)) != 0) {
    return std::unexpected(fmt::format(
        "Cannot finish profile migration because existing symlink '{}' differs from the current legacy snapshot; "
        "refusing to replace it or publish the migration marker",
        destination.string()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> publish_missing_entries_at(const std::filesystem::path& staging,
                                                            const std::filesystem::path& destination,
                                                            const std::filesystem::path& relative_path, bool fresh) {
  TRY(create_directory_without_replacing(destination));
  // Sorted so that entries are published in a fixed order and a failure always stops at the same
  // name.
  auto names = fs::list_directory_sorted(staging);
  if (!names) {
    return list_failure("Failed to read profile staging directory '{}': {}",
                        "Failed to read an entry in profile staging directory '{}': {}", staging, names.error());
  }
  for (const auto& name : *names) {
    const auto staged = staging / name;
    const auto info = TRY(look_up_present(staged, "Failed to inspect staged migration entry '{}': {}"));
    const auto target = destination / name;
    // relative is the path from the profile root, so a nested file that has the seed's name gets a
    // longer relative path and stays strict.
    const auto relative = relative_path / name;
    // Only the profile's own top-level "app.json" may differ: the user interface rewrites it.
    const bool strict = fresh && relative != std::filesystem::path(PROFILE_UI_SEED);
    switch (info.kind) {
      case fs::EntryKind::Directory:
        // Created here and again at the start of the recursive call, where EEXIST on a directory
        // is accepted.
        TRY(create_directory_without_replacing(target));
        TRY(publish_missing_entries_at(staged, target, relative, fresh));
        break;
      case fs::EntryKind::File:
        TRY(publish_file_without_replacing(staged, target, strict));
        break;
      case fs::EntryKind::Symlink:
        TRY(publish_symlink(staged, target, strict));
        break;
      case fs::EntryKind::Other:
        return std::unexpected(
            fmt::format("Staged migration entry '{}' has an unsupported filesystem type", staged.string()));
    }
  }
  return {};
}

std::expected<void, std::string> publish_file_without_replacing(const std::filesystem::path& staged,
                                                                const std::filesystem::path& destination, bool strict) {
  // link publishes the complete staged file in one step and fails with EEXIST rather than
  // replacing an existing entry.
  if (::link(staged.c_str(), destination.c_str()) == 0) return {};
  if (errno != EEXIST) {
    return std::unexpected(fmt::format("Failed to atomically publish migrated file '{}' -> '{}': {}", staged.string(),
                                       destination.string(), util::os_error_text(errno)));
  }
  const auto info = TRY(look_up_present(destination, "Failed to inspect existing profile file '{}': {}"));
  // An existing entry must at least be a regular file; in non-strict mode its content is kept as
  // it is.
  if (info.kind != fs::EntryKind::File) {
    return std::unexpected(fmt::format(
        "Cannot publish profile file '{}': an existing non-file entry must not be replaced", destination.string()));
  }
  if (!strict) return {};
  // Strict mode accepts an existing file only when its bytes equal the staged copy.
  if (TRY(regular_files_equal(staged, destination))) return {};
  return std::unexpected(fmt::format(
      "Cannot finish profile migration because existing file '{}' differs from the current legacy snapshot; refusing "
      "to replace it or publish the migration marker",
      destination.string()));
}

std::expected<void, std::string> create_directory_without_replacing(const std::filesystem::path& path) {
  // EEXIST is accepted only for an existing directory, which makes the call repeatable across
  // reruns and across the double call in publish_missing_entries_at.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != EEXIST) return os_failure("Failed to create profile directory '{}': {}", path, errno);
  const auto info = TRY(look_up_present(path, "Failed to inspect existing profile directory '{}': {}"));
  if (info.kind != fs::EntryKind::Directory) {
    return std::unexpected(fmt::format(
        "Cannot publish profile directory '{}': an existing non-directory entry must not be replaced", path.string()));
  }
  return {};
}

std::expected<bool, std::string> regular_files_equal(const std::filesystem::path& staged,
                                                     const std::filesystem::path& existing) {
  const auto staged_info = TRY(look_up_present(staged, "Failed to inspect staged migration file '{}': {}"));
  const auto existing_info = TRY(look_up_present(existing, "Failed to inspect existing profile file '{}': {}"));
  // Different sizes answer false without either file being opened.
  if (staged_info.size != existing_info.size) return false;
  auto a = fs::open_fd(staged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!a) return os_failure("Failed to open staged migration file '{}': {}", staged, a.error());
  auto b = fs::open_fd(existing, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!b) return os_failure("Failed to open existing profile file '{}': {}", existing, b.error());
  std::vector<char> left(COMPARE_BLOCK);
  std::vector<char> right(COMPARE_BLOCK);
  for (;;) {
    auto n = fs::read_full(a->get(), left.data(), left.size());
    if (!n) return os_failure("Failed to compare staged migration file '{}': {}", staged, n.error());
    auto m = fs::read_full(b->get(), right.data(), right.size());
    if (!m) return os_failure("Failed to compare existing profile file '{}': {}", existing, m.error());
    // Block lengths must match as well as bytes, so a file that grew after the size check shows up
    // as differing lengths.
    if (*n != *m || !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*n), right.begin())) {
      return false;
    }
    // Both reads returned zero bytes after equal blocks; for example, two equal 100000-byte files
    // compare blocks of 65536 and 34464, then 0 and 0, and count as equal.
    if (*n == 0) return true;
  }
}

std::expected<void, std::string> sync_directory_tree(const std::filesystem::path& dir, MigrationDurability& durability) {
  // Only real directories are walked here; file data was already synced when it was copied.
  const auto info = TRY(look_up_present(dir, "Failed to inspect migrated directory '{}': {}"));
  if (info.kind != fs::EntryKind::Directory) {
    return std::unexpected(fmt::format("Cannot sync migrated directory '{}': expected a real directory", dir.string()));
  }
  auto names = fs::list_directory_sorted(dir);
  if (!names) {
    return list_failure("Failed to read migrated directory '{}': {}", "Failed to enumerate migrated directory '{}': {}",
                        dir, names.error());
  }
  for (const auto& name : *names) {
    const auto entry = dir / name;
    const auto entry_info = TRY(look_up_present(entry, "Failed to inspect migrated entry '{}': {}"));
    // Subdirectories are synced before their parent, so each directory's entries are flushed
    // before the directory that names them.
    if (entry_info.kind == fs::EntryKind::Directory) TRY(sync_directory_tree(entry, durability));
  }
  return durability.sync_directory(dir);
}

std::expected<void, std::string> sync_profile_publication(const std::filesystem::path& shared_config_dir,
                                                          const std::filesystem::path& profiles_dir,
                                                          MigrationDurability& durability) {
  // Both profile trees first, then profiles_dir and finally the shared directory: bottom-up, so
  // every new name is durable in each directory up to the shared root.
  TRY(sync_directory_tree(profile_dir(shared_config_dir, RuntimeProfile::Advanced), durability));
  TRY(sync_directory_tree(profile_dir(shared_config_dir, RuntimeProfile::Simple), durability));
  TRY(durability.sync_directory(profiles_dir));
  return durability.sync_directory(shared_config_dir);
}

std::filesystem::path unique_staging_path(const std::filesystem::path& profiles_dir, RuntimeProfile profile) {
  // A hidden name with a fresh suffix inside profiles_dir, so the staging directories of different
  // profiles or runs do not collide.
  return profiles_dir / fmt::format(".{}.migrating-{}", profile_name(profile), fs::unique_suffix());
}

}  // namespace profile
