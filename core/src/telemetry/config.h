#pragma once

// "telemetry.json" in the shared configuration directory: the user's consent and the anonymous
// install identity. Read and written on the calling thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "record/record.h"

namespace telemetry::config {

struct TelemetryConfig {
  std::string distinct_id;  // random version 4 UUID, lower-case hyphenated
  bool enabled = false;
  bool consent_decided = true;  // a file without it counts as decided
  bool operator==(const TelemetryConfig&) const = default;
};

// The parsed file, or nothing when it cannot be read or parsed; never writes, never logs.
std::optional<TelemetryConfig> load_existing(const std::filesystem::path& dir);

// The parsed file; otherwise a new identity, disabled and undecided, saved when possible. Never fails.
TelemetryConfig load_or_create(const std::filesystem::path& dir);

// Written whole through a temporary sibling ".telemetry.json.tmp-<pid>-<n>", unique within the
// process, synced and renamed over the file.
std::expected<void, std::string> save(const std::filesystem::path& dir, const TelemetryConfig& config);

}  // namespace telemetry::config

template <>
struct record::Record<telemetry::config::TelemetryConfig> {
  using C = telemetry::config::TelemetryConfig;
  static constexpr std::string_view name = "TelemetryConfig";
  static constexpr auto fields = std::tuple{
      field("distinctId", &C::distinct_id),
      field("enabled", &C::enabled),
      field("consentDecided", &C::consent_decided).defaulted(),
  };
};
