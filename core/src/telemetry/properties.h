#pragma once

// The common properties every analytics event carries, and the release channel.

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telemetry {

// "dev", "alpha", "beta", "rc" or "stable", from the pre-release tag of the program version: the
// first of "dev", "nightly" (also "dev"), "alpha", "beta" and "rc" that the ASCII-lowered tag
// contains. Differs from the log line's rule on purpose.
std::string_view release_channel();
std::string_view release_channel_of(std::string_view version);

// The first three numeric parts of a version text (before its first "-", split at "."); a piece
// that is missing or does not read as an unsigned decimal (one leading "+" allowed) gives 0.
std::array<std::uint64_t, 3> parse_version_numbers(std::string_view version);

// Inserts, or with `keep_existing` only adds when the key is absent.
void insert_common_property(nlohmann::json& object, std::string_view key, nlohmann::json value, bool keep_existing);

// The properties as an object (a non-object payload goes under "value") with the session id,
// "$session_id" and "runtime_profile" of the running state (when there is one) and "app_version",
// "release_channel", "build_sha", "os" and "arch" added.
nlohmann::json enrich_properties_inner(nlohmann::json properties, bool keep_existing);

}  // namespace telemetry
