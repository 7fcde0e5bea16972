/*
 * Reads, checks, builds and publishes the migration marker that records a finished profile split.
 * read_and_validate_marker inspects the path, parses the record and checks schemaVersion before
 * decoding the rest. It then applies validate_marker_schema and sorts every failure into one of
 * the three MarkerReadError kinds. build_migration_marker fills the fixed schema 1 values plus the
 * legacy entries that exist now. publish_migration_marker writes that marker to a synced side
 * file, moves any old marker aside and hard-links the side file into place, flushing each step
 * through the caller's MigrationDurability.
 */
#include "profile/marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "profile/app_paths.h"
#include "profile/fingerprint.h"
#include "profile/fs.h"
#include "util/atomic_file.h"
#include "util/try.h"

namespace profile {

namespace {

// Fixed seed labels: validate_marker_schema rejects any marker whose seed fields differ from
// these, so changing either one makes every existing marker Invalid.
constexpr std::string_view ADVANCED_SEED = "legacy-copy";
constexpr std::string_view SIMPLE_SEED = "legacy-device-copy";

std::vector<std::string> to_strings(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

std::string os_text(int error) { return util::os_error_text(error); }

// Invalid is the kind the migration may rebuild from, so most read failures go through this
// helper.
MarkerReadError invalid(std::string text) { return MarkerReadError{MarkerReadError::Kind::Invalid, std::move(text)}; }

// "schemaVersion" as a non-negative integer, read before the rest so that a marker of another
// schema is recognised even when its other fields differ.
std::optional<std::uint64_t> schema_version_of(record::NodeRef root) {
  // Example: a root of {"schemaVersion": 2} yields 2, while the string "1", -1 or 1.5 yields none
  // and the marker is reported as having no valid schemaVersion.
  if (root.kind() != record::Kind::Object) return std::nullopt;
  // Only the first member with this key counts; a later duplicate is never looked at.
  for (const auto& member : root.members()) {
    if (member.key != "schemaVersion") continue;
    if (member.value.kind() != record::Kind::Number) return std::nullopt;
    const auto value = record::number_to_json(member.value.text());
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
  }
  return std::nullopt;
}

}  // namespace

// UnsupportedSchema is built with empty text, so its message is composed here from the stored
// version; the other kinds return their text unchanged.
std::string MarkerReadError::message() const {
  if (kind == Kind::UnsupportedSchema) {
    return fmt::format("Profile migration marker schema {} is newer or unsupported; refusing to overwrite it with schema {}",
                       schema_version, MARKER_SCHEMA_VERSION);
  }
  return text;
}

std::expected<std::optional<ProfileMigrationMarker>, MarkerReadError> read_and_validate_marker(
    const std::filesystem::path& marker_path) {
  const std::string shown = marker_path.string();
  // A failed look-up counts as Invalid, the rebuildable kind, while an absent path is not an error
  // at all and yields an empty optional.
  auto info = fs::look_up(marker_path);
  if (!info) {
    return std::unexpected(invalid(fmt::format("Failed to inspect profile migration marker '{}': {}", shown, os_text(info.error()))));
  }
  if (!info->has_value()) return std::nullopt;
  // Anything present but not a regular file, such as a directory, is Unusable rather than Invalid,
  // so the caller stops instead of moving it aside during publication.
  if ((*info)->kind != fs::EntryKind::File) {
    return std::unexpected(MarkerReadError{
        MarkerReadError::Kind::Unusable,
        fmt::format("Profile migration marker '{}' is not a regular file; refusing to rename, replace, or delete the "
                    "existing entry",
                    shown)});
  }
  auto bytes = util::read_file_bytes(marker_path);
  if (!bytes) {
    return std::unexpected(invalid(fmt::format("Failed to read profile migration marker '{}': {}", shown, bytes.error())));
  }
  auto document = record::Document::parse(*bytes);
  if (!document) {
    return std::unexpected(invalid(fmt::format("Failed to parse profile migration marker '{}': {}", shown, document.error())));
  }
  // The version is checked before full decoding so that a schema 2 marker with different fields is
  // reported as UnsupportedSchema, not as an Invalid marker that would be rebuilt over.
  const auto version = schema_version_of(document->root());
  if (!version) {
    return std::unexpected(invalid(fmt::format("Profile migration marker '{}' has no valid schemaVersion", shown)));
  }
  if (*version != MARKER_SCHEMA_VERSION) {
    return std::unexpected(MarkerReadError{MarkerReadError::Kind::UnsupportedSchema, {}, *version});
  }
  // Decoding only checks the shape of the fields; validate_marker_schema then checks their values,
  // so a well-formed marker with altered values still comes back Invalid.
  auto marker = record::from_node<ProfileMigrationMarker>(document->root());
  if (!marker) {
    return std::unexpected(invalid(fmt::format("Failed to decode profile migration marker '{}': {}", shown, marker.error())));
  }
  if (auto valid = validate_marker_schema(*marker); !valid) return std::unexpected(invalid(valid.error()));
  return std::move(*marker);
}

std::expected<void, std::string> validate_marker_schema(const ProfileMigrationMarker& marker) {
  // Checked again here because a marker built in memory can reach this function without passing
  // through read_and_validate_marker.
  if (marker.schema_version != MARKER_SCHEMA_VERSION) {
    return std::unexpected(fmt::format("Unsupported profile migration marker schema {}; expected {}", marker.schema_version,
                                       MARKER_SCHEMA_VERSION));
  }
  const auto& fingerprint = marker.legacy_mutable_fingerprint;
  // Exactly 64 hex digits, in either case; for example, 63 digits or a single 'g' fails.
  if (fingerprint.size() != 64 || !std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::unexpected(std::string("Profile migration marker has an invalid legacy fingerprint"));
  }
  const auto is_legacy_entry = [](const std::string& name) {
    return std::find(LEGACY_ENTRIES.begin(), LEGACY_ENTRIES.end(), name) != LEGACY_ENTRIES.end();
  };
  // The list fields must equal the constants element by element and in order, while
  // legacy_entries_preserved only has to be drawn from LEGACY_ENTRIES: any order, duplicates and
  // an empty list all pass.
  if (marker.advanced_seed != ADVANCED_SEED || marker.simple_seed != SIMPLE_SEED ||
      marker.simple_legacy_entries_copied != to_strings(SIMPLE_PROFILE_ENTRIES) ||
      marker.profile_ui_seed_entries != std::vector<std::string>{std::string(PROFILE_UI_SEED)} ||
      marker.legacy_baseline_entries != to_strings(LEGACY_BASELINE_ENTRIES) ||
      !std::all_of(marker.legacy_entries_preserved.begin(), marker.legacy_entries_preserved.end(), is_legacy_entry)) {
    return std::unexpected(std::string("Profile migration marker metadata is inconsistent with schema v1"));
  }
  return {};
}

ProfileMigrationMarker build_migration_marker(const std::filesystem::path& shared_config_dir, std::string fingerprint) {
  ProfileMigrationMarker marker;
  marker.schema_version = MARKER_SCHEMA_VERSION;
  marker.advanced_seed = ADVANCED_SEED;
  marker.simple_seed = SIMPLE_SEED;
  // Walks LEGACY_ENTRIES in its own order and keeps only names present now, so two builds over an
  // unchanged directory give equal markers, which the equality shortcut in
  // publish_migration_marker relies on.
  for (std::string_view name : LEGACY_ENTRIES) {
    if (fs::exists(shared_config_dir / name)) marker.legacy_entries_preserved.emplace_back(name);
  }
  marker.simple_legacy_entries_copied = to_strings(SIMPLE_PROFILE_ENTRIES);
  marker.profile_ui_seed_entries = {std::string(PROFILE_UI_SEED)};
  marker.legacy_baseline_entries = to_strings(LEGACY_BASELINE_ENTRIES);
  marker.legacy_mutable_fingerprint = std::move(fingerprint);
  return marker;
}

std::filesystem::path unique_marker_sidecar_path(const std::filesystem::path& profiles_dir, std::string_view purpose) {
  // A fresh suffix per call lets the O_EXCL create in publish_migration_marker succeed even when
  // side files of earlier runs are still there.
  return profiles_dir / fmt::format(".{}.{}-{}", MARKER_FILE_NAME, purpose, fs::unique_suffix());
}

namespace {

// Opens the published marker (without truncating it) and flushes it and its directory.
std::expected<void, std::string> sync_published(const std::filesystem::path& marker_path,
                                                const std::filesystem::path& profiles_dir, std::string_view open_error,
                                                MigrationDurability& durability) {
  // No O_TRUNC, so the published bytes stay as they are, and O_NOFOLLOW makes the open fail when
  // the marker path is a symlink; a descriptor is needed because sync_file works on one, and the
  // directory sync afterwards makes the name durable.
  auto fd = fs::open_fd(marker_path, O_RDWR | O_NOFOLLOW);
  if (!fd) return std::unexpected(fmt::format(fmt::runtime(open_error), marker_path.string(), os_text(fd.error())));
  TRY(durability.sync_file(fd->get(), marker_path));
  return durability.sync_directory(profiles_dir);
}

}  // namespace

std::expected<void, std::string> publish_migration_marker(const std::filesystem::path& marker_path,
                                                          const std::filesystem::path& profiles_dir,
                                                          const ProfileMigrationMarker& marker,
                                                          MigrationDurability& durability) {
  // Already in place (a run that stopped after publishing): only make sure it is on disk.
  if (auto existing = read_and_validate_marker(marker_path); existing && *existing && **existing == marker) {
    return sync_published(marker_path, profiles_dir, "Failed to open profile migration marker '{}' for sync: {}",
                          durability);
  }
  // Serialized before any file is created, so a serialization failure leaves the directory
  // untouched.
  auto text = record::to_text(marker);
  if (!text) return std::unexpected(fmt::format("Failed to serialize profile migration marker: {}", text.error()));

  const auto temp = unique_marker_sidecar_path(profiles_dir, "tmp");
  {
    // O_EXCL with the unique name means this writer owns the side file; the enclosing braces close
    // the descriptor once the data is synced.
    auto fd = fs::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) {
      return std::unexpected(
          fmt::format("Failed to create profile migration marker '{}': {}", temp.string(), os_text(fd.error())));
    }
    if (auto written = fs::write_all(fd->get(), text->data(), text->size()); !written) {
      return std::unexpected(
          fmt::format("Failed to write profile migration marker '{}': {}", temp.string(), os_text(written.error())));
    }
    TRY(durability.sync_file(fd->get(), temp));
  }

  // Whatever sits at the marker path now is renamed to an "invalid" side file rather than deleted.
  if (fs::exists(marker_path)) {
    const auto aside = unique_marker_sidecar_path(profiles_dir, "invalid");
    if (::rename(marker_path.c_str(), aside.c_str()) != 0) {
      // ENOENT means the entry vanished between the check and the rename, which leaves the path
      // free for linking.
      if (errno != ENOENT) {
        return std::unexpected(fmt::format("Failed to quarantine invalid profile migration marker '{}' -> '{}': {}",
                                           marker_path.string(), aside.string(), os_text(errno)));
      }
    } else {
      // Synced so that the move aside is durable before the new marker appears.
      TRY(durability.sync_directory(profiles_dir));
    }
  }

  // link, unlike rename, fails with EEXIST instead of replacing, so a marker that another process
  // published in the meantime is never overwritten.
  if (::link(temp.c_str(), marker_path.c_str()) != 0) {
    const int error = errno;
    std::string failure;
    if (error == EEXIST) {
      // Another process published meanwhile: accept only the same marker.
      auto current = read_and_validate_marker(marker_path);
      if (!current) {
        failure = current.error().message();
      } else if (!*current) {
        failure = fmt::format("Profile migration marker disappeared during publication at '{}'", marker_path.string());
      } else if (**current != marker) {
        failure = fmt::format("A different valid profile migration marker appeared at '{}'", marker_path.string());
      }
    } else {
      failure = fmt::format("Failed to atomically publish profile migration marker '{}' -> '{}': {}", temp.string(),
                            marker_path.string(), os_text(error));
    }
    // failure stays empty only when an equal valid marker was found; that case counts as success
    // and goes on to the sync below.
    if (!failure.empty()) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(failure));
    }
  }

  // The temp name is removed only after the published link is synced, and the final directory sync
  // makes that removal durable too.
  TRY(sync_published(marker_path, profiles_dir, "Failed to open published profile migration marker '{}' for sync: {}",
                     durability));
  ::unlink(temp.c_str());
  return durability.sync_directory(profiles_dir);
}

}  // namespace profile
