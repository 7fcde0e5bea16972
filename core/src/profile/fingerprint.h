#pragma once

// The fingerprint of the mutable legacy settings: SHA-256 over the legacy baseline entries
// ("core.json", "devices", "plugins.json", "layouts" in the shared configuration directory),
// their names, kinds, sizes, bytes and link targets. Modification times, owners and permissions do
// not count. The migration marker stores it, so that a later change of the legacy settings (by an
// older version of the service) is noticed.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/hashing.h"

namespace profile {

struct ProfileMigrationMarker;

// Fixed for good: every stored marker holds fingerprints made with it.
inline constexpr std::string_view FINGERPRINT_DOMAIN_TAG = "corvane.profilesplit.legacybase.v1";
static_assert(FINGERPRINT_DOMAIN_TAG.size() == 34);

inline constexpr std::array<std::string_view, 4> LEGACY_BASELINE_ENTRIES = {"core.json", "devices", "plugins.json",
                                                                            "layouts"};

// One field: its length in bytes as an unsigned 64-bit little-endian number, then its bytes.
void hash_field(hashing::Sha256& hasher, std::string_view bytes);

// The record of one entry (looked up without following a link) under its relative name.
std::expected<void, std::string> hash_legacy_entry(const std::filesystem::path& path, std::string_view relative_name,
                                                   hashing::Sha256& hasher);

// 64 lower-case hex digits, or the first error met.
std::expected<std::string, std::string> legacy_mutable_fingerprint(const std::filesystem::path& shared_config_dir);

// Fails, naming both fingerprints, when the legacy settings differ from the marker's baseline.
std::expected<void, std::string> ensure_legacy_baseline_unchanged(const std::filesystem::path& shared_config_dir,
                                                                  const ProfileMigrationMarker& marker);

}  // namespace profile
