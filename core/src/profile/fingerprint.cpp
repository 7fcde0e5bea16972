/*
 * Computes the SHA-256 fingerprint of the legacy baseline entries and compares it with the
 * marker's stored value. `legacy_mutable_fingerprint` hashes the domain tag, then each baseline
 * name followed by the record `hash_legacy_entry` writes for it. Directories recurse in sorted
 * name order, so the result does not depend on the order the system lists entries. Names, kinds
 * and link targets go through `hash_field`'s length prefix; file bytes go in raw after their size.
 */
#include "profile/fingerprint.h"

#include <fcntl.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "profile/fs.h"
#include "profile/marker.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace profile {

namespace {

constexpr std::size_t BLOCK = 65536;

// Host-independent byte order, e.g. 5 gives `05 00 00 00 00 00 00 00`.
std::string little_endian(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// `what` is a format string chosen at run time, hence `fmt::runtime`; its two placeholders take
// the path, then the error text.
std::unexpected<std::string> failure(std::string_view what, const std::filesystem::path& path, int error) {
  return std::unexpected(fmt::format(fmt::runtime(what), path.string(), util::os_error_text(error)));
}

}  // namespace

void hash_field(hashing::Sha256& hasher, std::string_view bytes) {
  hasher.update(little_endian(bytes.size()));
  hasher.update(bytes);
}

std::expected<void, std::string> hash_legacy_entry(const std::filesystem::path& path, std::string_view relative_name,
                                                   hashing::Sha256& hasher) {
  auto info = fs::look_up(path);
  if (!info) return failure("Failed to inspect legacy mutable path '{}': {}", path, info.error());
  // A missing entry adds only "missing", without its relative name.
  if (!info->has_value()) {
    hash_field(hasher, "missing");
    return {};
  }
  // The relative name, e.g. "devices/a.json", passes through `util::utf8_lossy` before hashing.
  hash_field(hasher, util::utf8_lossy(relative_name));
  switch ((*info)->kind) {
    case fs::EntryKind::Directory: {
      hash_field(hasher, "directory");
      auto names = fs::list_directory_sorted(path);
      if (!names) {
        return failure(names.error().step == fs::ListError::Open ? "Failed to read legacy directory '{}': {}"
                                                                 : "Failed to enumerate legacy directory '{}': {}",
                       path, names.error().error);
      }
      // The child count comes before the children, so it is fixed how many of the following
      // records belong to this directory.
      hasher.update(little_endian(names->size()));
      for (const auto& name : *names) {
        // A child's relative name joins with "/", e.g. "devices" and "x.json" give
        // "devices/x.json".
        const std::string child = std::string(relative_name) + "/" + name;
        if (auto r = hash_legacy_entry(path / name, child, hasher); !r) return r;
      }
      return {};
    }
    case fs::EntryKind::File: {
      hash_field(hasher, "file");
      // The size from lstat is hashed before the contents, which follow without a length prefix.
      hasher.update(little_endian((*info)->size));
      // O_NONBLOCK: should the file have been swapped for a pipe meanwhile, reading must not hang.
      auto fd = fs::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (!fd) return failure("Failed to open legacy file '{}': {}", path, fd.error());
      std::vector<char> buffer(BLOCK);
      for (;;) {
        auto n = fs::read_full(fd->get(), buffer.data(), buffer.size());
        if (!n) return failure("Failed to hash legacy file '{}': {}", path, n.error());
        hasher.update({buffer.data(), *n});
        // A short read means end of file. A file of exactly 65536 bytes needs a second read that
        // returns 0; the empty update then changes nothing and the loop returns.
        if (*n < buffer.size()) return {};
      }
    }
    case fs::EntryKind::Symlink: {
      hash_field(hasher, "symlink");
      auto target = fs::read_link(path);
      if (!target) return failure("Failed to read legacy symlink '{}': {}", path, target.error());
      hash_field(hasher, util::utf8_lossy(*target));
      return {};
    }
    // Fifos, sockets and device files fall through to the unsupported-type error.
    case fs::EntryKind::Other:
      break;
  }
  return std::unexpected(fmt::format("Legacy mutable path '{}' has an unsupported filesystem type", path.string()));
}

std::expected<std::string, std::string> legacy_mutable_fingerprint(const std::filesystem::path& shared_config_dir) {
  hashing::Sha256 hasher;
  // The domain tag opens every fingerprint, so it separates these hashes from any other hash over
  // the same fields.
  hash_field(hasher, FINGERPRINT_DOMAIN_TAG);
  for (std::string_view name : LEGACY_BASELINE_ENTRIES) {
    // Each top-level name is hashed before its record, so the fingerprint still shows which
    // baseline entry is missing.
    hash_field(hasher, name);
    if (auto r = hash_legacy_entry(shared_config_dir / name, name, hasher); !r) return std::unexpected(r.error());
  }
  return hashing::digest_hex(hasher.finish());
}

std::expected<void, std::string> ensure_legacy_baseline_unchanged(const std::filesystem::path& shared_config_dir,
                                                                  const ProfileMigrationMarker& marker) {
  auto current = legacy_mutable_fingerprint(shared_config_dir);
  if (!current) return std::unexpected(current.error());
  // An exact comparison of the hex strings.
  if (*current == marker.legacy_mutable_fingerprint) return {};
  return std::unexpected(fmt::format(
      "Legacy mutable configuration changed after profile migration (baseline {}, current {}). An older/downgraded "
      "application may have written the legacy root; refusing to start and silently fork user settings",
      marker.legacy_mutable_fingerprint, *current));
}

}  // namespace profile
