/*
 * Builds the JSON property objects sent with app and device telemetry events, one function per
 * event. device_disconnected_props hashes a raw device id with identity::hash_device_id, while the
 * effect usage and serial recovery builders take an id that is already hashed. None of them sends
 * anything itself.
 */
#include <string>

#include "telemetry/events.h"
#include "telemetry/platform.h"
#include "util/build_info.h"

namespace telemetry::events {

nlohmann::json app_started_props(std::string_view config_dir_hash) {
  return {{"os", platform::os},
          {"arch", platform::arch},
          {"app_version", build_info::version},
          {"config_dir_hash", config_dir_hash}};
}

nlohmann::json app_shutdown_props(std::uint64_t session_duration_secs) {
  return {{"session_duration_secs", session_duration_secs}};
}

nlohmann::json device_disconnected_props(std::string_view device_id) {
  return {{"device_id_hash", identity::hash_device_id(device_id)}};
}

nlohmann::json effect_usage_duration_props(std::string_view device_id_hash, std::string_view effect_id,
                                           std::uint64_t duration_secs, std::string_view scope,
                                           std::string_view end_reason) {
  return {{"device_id_hash", device_id_hash},
          {"effect_id", effect_id},
          {"duration_secs", duration_secs},
          {"scope", scope},
          {"end_reason", end_reason}};
}

nlohmann::json serial_recovery_props(std::optional<std::string_view> device_id_hash, std::string_view status,
                                     std::uint32_t attempts, bool inventory_changed) {
  // An absent hash becomes an explicit null, so the key is present either way.
  return {{"device_id_hash", device_id_hash ? nlohmann::json(*device_id_hash) : nlohmann::json(nullptr)},
          {"status", status},
          {"attempts", attempts},
          {"inventory_changed", inventory_changed}};
}

}  // namespace telemetry::events
