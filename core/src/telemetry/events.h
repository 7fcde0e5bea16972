#pragma once

// The property maps of analytics events, built from plain values. The builders that read manager,
// catalogue or capture records live above this library, next to their callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/identity.h"
#include "telemetry/plugin_events.h"

namespace telemetry::events {

nlohmann::json ws_client_connected_props(std::string_view configured_frontend_executable_name);
// "stage": the WebSocket accept step that failed.
nlohmann::json diagnostic_ws_handshake_failed_props();

nlohmann::json effect_changed_props(std::string_view device_id_hash, std::string_view effect_id,
                                    std::string_view scope);
nlohmann::json params_updated_props(std::string_view device_id_hash, std::string_view effect_id,
                                    const std::vector<std::string>& param_keys);
nlohmann::json params_adjustment_props(std::string_view device_id_hash, const std::optional<std::string>& effect_id,
                                       std::string_view param_key, std::string_view param_kind,
                                       std::string_view adjustment_category, std::string_view scope);
nlohmann::json brightness_changed_props(std::string_view device_id_hash, std::uint64_t value,
                                        std::string_view scope);
nlohmann::json power_toggled_props(std::string_view device_id_hash, bool is_off, std::string_view scope);
nlohmann::json controller_changed_props(std::string_view device_id_hash, std::string_view new_controller_id);
nlohmann::json linked_control_toggled_props(bool enabled, std::uint64_t device_count);
nlohmann::json layout_modified_props(std::string_view device_id_hash, std::string_view action);
nlohmann::json screen_source_changed_props(std::string_view device_id_hash);
nlohmann::json audio_source_changed_props(std::string_view device_id_hash);
nlohmann::json plugin_toggled_props(nlohmann::json plugin_ids, std::string_view plugin_type, bool enabled);
nlohmann::json diagnostic_scan_empty_props(bool manual, std::uint64_t candidate_hint);
nlohmann::json feature_call_count_props(std::string_view feature_key, std::string_view action,
                                        std::string_view method, std::optional<std::string_view> scope,
                                        std::optional<std::string_view> device_id_hash);

}  // namespace telemetry::events

namespace telemetry::events {

// "app_started": os, arch, app_version and the configuration-directory hash.
nlohmann::json app_started_props(std::string_view config_dir_hash);
// "app_shutdown": the session's uptime.
nlohmann::json app_shutdown_props(std::uint64_t session_duration_secs);

// "device_disconnected": the hash of the raw device id.
nlohmann::json device_disconnected_props(std::string_view device_id);

// "effect_usage_duration": the values as passed; `end_reason` is "switch" or "shutdown".
nlohmann::json effect_usage_duration_props(std::string_view device_id_hash, std::string_view effect_id,
                                           std::uint64_t duration_secs, std::string_view scope,
                                           std::string_view end_reason);

// "serial_recovery": the hash (null when none), status, attempt count and whether the inventory
// changed.
nlohmann::json serial_recovery_props(std::optional<std::string_view> device_id_hash, std::string_view status,
                                     std::uint32_t attempts, bool inventory_changed);

}  // namespace telemetry::events
