/*
 * Builds the property objects of single analytics events from plain values, one function per
 * event, each returning a JSON object with keys fixed by that function. Values go in as given:
 * string views become JSON strings, counts stay unsigned integers and flags stay booleans. Nothing
 * here reads shared state, so the builders can be called in any order.
 */
#include "telemetry/events.h"

#include <optional>
#include <string>

namespace telemetry::events {

using nlohmann::json;

json ws_client_connected_props(std::string_view configured_frontend_executable_name) {
  return {{"configured_frontend_executable_name", configured_frontend_executable_name}};
}

// The stage is always the same literal, since this builder takes no arguments.
json diagnostic_ws_handshake_failed_props() { return {{"stage", "accept_async"}}; }

json effect_changed_props(std::string_view device_id_hash, std::string_view effect_id, std::string_view scope) {
  return {{"device_id_hash", device_id_hash}, {"effect_id", effect_id}, {"scope", scope}};
}

json params_updated_props(std::string_view device_id_hash, std::string_view effect_id,
                          const std::vector<std::string>& param_keys) {
  // The keys become a JSON array in the order given, duplicates included.
  return {{"device_id_hash", device_id_hash}, {"effect_id", effect_id}, {"param_keys", param_keys}};
}

json params_adjustment_props(std::string_view device_id_hash, const std::optional<std::string>& effect_id,
                             std::string_view param_key, std::string_view param_kind,
                             std::string_view adjustment_category, std::string_view scope) {
  // An absent effect id is written as an empty string, so "effect_id" is always present, unlike
  // the optional keys of feature_call_count_props.
  return {{"device_id_hash", device_id_hash},
          {"effect_id", effect_id.value_or("")},
          {"param_key", param_key},
          {"param_kind", param_kind},
          {"adjustment_category", adjustment_category},
          {"scope", scope}};
}

json brightness_changed_props(std::string_view device_id_hash, std::uint64_t value, std::string_view scope) {
  return {{"device_id_hash", device_id_hash}, {"value", value}, {"scope", scope}};
}

json power_toggled_props(std::string_view device_id_hash, bool is_off, std::string_view scope) {
  return {{"device_id_hash", device_id_hash}, {"is_off", is_off}, {"scope", scope}};
}

json controller_changed_props(std::string_view device_id_hash, std::string_view new_controller_id) {
  return {{"device_id_hash", device_id_hash}, {"new_controller_id", new_controller_id}};
}

json linked_control_toggled_props(bool enabled, std::uint64_t device_count) {
  return {{"enabled", enabled}, {"device_count", device_count}};
}

json layout_modified_props(std::string_view device_id_hash, std::string_view action) {
  return {{"device_id_hash", device_id_hash}, {"action", action}};
}

json screen_source_changed_props(std::string_view device_id_hash) { return {{"device_id_hash", device_id_hash}}; }

// Both source changes carry the device hash alone.
json audio_source_changed_props(std::string_view device_id_hash) { return screen_source_changed_props(device_id_hash); }

// The plugin ids come in as JSON already built by the caller, in whatever shape, and are moved
// into the result rather than copied.
json plugin_toggled_props(json plugin_ids, std::string_view plugin_type, bool enabled) {
  return {{"plugin_ids", std::move(plugin_ids)}, {"plugin_type", plugin_type}, {"enabled", enabled}};
}

json diagnostic_scan_empty_props(bool manual, std::uint64_t candidate_hint) {
  return {{"manual", manual}, {"candidate_hint", candidate_hint}};
}

// The three fixed keys are always written, while "scope" and "device_id_hash" are added only when
// given, so an absent one is a missing key rather than null. For example, scope "global" with no
// device hash gives feature_key, action, method and scope only.
json feature_call_count_props(std::string_view feature_key, std::string_view action, std::string_view method,
                              std::optional<std::string_view> scope, std::optional<std::string_view> device_id_hash) {
  json props{{"feature_key", feature_key}, {"action", action}, {"method", method}};
  if (scope) props["scope"] = *scope;
  if (device_id_hash) props["device_id_hash"] = *device_id_hash;
  return props;
}

}  // namespace telemetry::events
