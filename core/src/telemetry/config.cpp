/*
 * Keeps the consent flag and install identity in telemetry.json under a given directory. Reading
 * goes through record::read_text_file and record::from_text; load_existing turns any failure into
 * nothing, while load_or_create replaces an unreadable or unparsable file with a new disabled,
 * undecided identity and tries to save it. save serializes the whole record and replaces the file
 * through a uniquely named temporary, reporting which replace step failed.
 */
#include "telemetry/config.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "logging/logging.h"
#include "record/text_file.h"
#include "util/atomic_file.h"
#include "util/quoted_path.h"
#include "util/uuid.h"

namespace telemetry::config {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "corvane::telemetry::config";
constexpr std::string_view FILE_NAME = "telemetry.json";

// Makes each save's temporary name unique within the process.
std::atomic<std::uint64_t> TELEMETRY_CONFIG_TEMP_ID{0};

std::expected<TelemetryConfig, std::string> read(const fs::path& dir) {
  auto text = record::read_text_file(dir / FILE_NAME);
  if (!text) return std::unexpected(std::move(text).error());
  return record::from_text<TelemetryConfig>(*text);
}

}  // namespace

std::optional<TelemetryConfig> load_existing(const fs::path& dir) {
  auto config = read(dir);
  if (!config) return std::nullopt;
  return *std::move(config);
}

TelemetryConfig load_or_create(const fs::path& dir) {
  if (auto text = record::read_text_file(dir / FILE_NAME)) {
    auto config = record::from_text<TelemetryConfig>(*text);
    if (config) return *std::move(config);
    // Only a parse failure is logged; a missing or unreadable file falls through silently. Either
    // way the new config is saved over the file, so a corrupt file is replaced.
    logging::warn(LOG_TARGET, "failed to parse telemetry config, creating a new one");
  }
  // consent_decided is false here even though a file lacking the field reads as decided.
  TelemetryConfig fresh{util::new_uuid_v4(), false, false};
  if (auto saved = save(dir, fresh); !saved) {
    logging::warn(LOG_TARGET, "failed to save initial telemetry config", {{"err", saved.error()}});
  }
  // The fresh config is returned even when saving failed, in which case the next start creates yet
  // another identity.
  return fresh;
}

std::expected<void, std::string> save(const fs::path& dir, const TelemetryConfig& config) {
  const auto text = record::to_text(config);
  if (!text) return std::unexpected("Failed to serialize telemetry config: " + text.error());
  const fs::path target = dir / FILE_NAME;
  const fs::path temp =
      dir / fmt::format(".telemetry.json.tmp-{}-{}", ::getpid(), TELEMETRY_CONFIG_TEMP_ID.fetch_add(1));
  auto replaced = util::replace_file(temp, target, *text);
  if (replaced) return {};
  const auto& failure = replaced.error();
  const std::string quoted_temp = util::quoted_path(temp);
  // Create, Write and Sync failures name only the temporary; a Rename failure falls through to the
  // message naming both paths.
  switch (failure.step) {
    case util::ReplaceStep::Create:
      return std::unexpected(fmt::format("Failed to create telemetry config '{}': {}", quoted_temp, failure.error));
    case util::ReplaceStep::Write:
      return std::unexpected(fmt::format("Failed to write telemetry config '{}': {}", quoted_temp, failure.error));
    case util::ReplaceStep::Sync:
      return std::unexpected(fmt::format("Failed to sync telemetry config '{}': {}", quoted_temp, failure.error));
    case util::ReplaceStep::Rename:
      break;
  }
  return std::unexpected(fmt::format("Failed to move telemetry config '{}' -> '{}': {}", quoted_temp,
                                     util::quoted_path(target), failure.error));
}

}  // namespace telemetry::config
