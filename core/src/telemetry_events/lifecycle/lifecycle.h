#pragma once

// Telemetry's start, consent changes, status and share of the shut-down, over the state and
// switches of the telemetry library. Lock order: the lifecycle lock, then the state lock; no other
// telemetry lock is ever taken while one of these is held.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "profile/app_paths.h"

namespace manager {
class LightingManager;
}

namespace telemetry {

// Where telemetry runs its work: the report tasks on `executor`, blocking probes on `blocking`.
struct Executors {
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
};

// Reads (or creates) the consent file, sets up the state of this run and, with consent, activates
// telemetry; without it the spooled error reports are deleted.
void init(const std::filesystem::path& config_dir, profile::RuntimeProfile profile, Executors executors);

// Stores the user's choice and activates or withdraws; "telemetry is shutting down" once the
// shut-down has begun, or the save's error text.
std::expected<void, std::string> set_enabled(const std::filesystem::path& config_dir, bool enabled);

// {"consentDecided", "distinctId", "enabled" (active now), "sessionId"}.
nlohmann::json status(const std::filesystem::path& config_dir);

// Aborts the report tasks of the last activation.
void abort_background_tasks();

// Records the final events and stops the analytics client (within 2 s); blocks the caller.
void shutdown(const manager::LightingManager& manager);

}  // namespace telemetry
