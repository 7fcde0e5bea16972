#include <string>

#include "manager/dto/dto.h"
#include "record/record.h"
#include "telemetry/events.h"
#include "telemetry/platform.h"
#include "util/build_info.h"

namespace telemetry::events {

namespace {

template <class E>
std::string variant_name(E value) {
  return nlohmann::json(record::Codec<E>::write(value)).template get<std::string>();
}

}  // namespace

nlohmann::json app_started_props(std::string_view config_dir_hash) {
  return {{"os", platform::os},
          {"arch", platform::arch},
          {"app_version", build_info::version},
          {"config_dir_hash", config_dir_hash}};
}

nlohmann::json app_shutdown_props(std::uint64_t session_duration_secs) {
  return {{"session_duration_secs", session_duration_secs}};
}

nlohmann::json device_connected_props(const manager::dto::Device& device) {
  std::uint64_t total_leds = 0;
  auto output_types = nlohmann::json::array();
  for (const auto& output : device.outputs) {
    total_leds += output.leds_count;
    output_types.push_back(variant_name(output.output_type));
  }
  return {
      {"device_id_hash", identity::hash_device_id(device.id)},
      {"manufacturer", device.manufacturer},
      {"model", device.model},
      {"device_type", variant_name(device.device_type)},
      {"controller_id", device.active_controller_id},
      {"output_count", device.outputs.size()},
      {"total_led_count", total_leds},
      {"output_types", std::move(output_types)},
      {"current_effect", device.mode.effective_effect_id.value_or("none")},
      {"brightness", device.brightness.effective_value},
      {"is_powered_off", device.power.effective_is_off},
  };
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
  return {{"device_id_hash", device_id_hash ? nlohmann::json(*device_id_hash) : nlohmann::json(nullptr)},
          {"status", status},
          {"attempts", attempts},
          {"inventory_changed", inventory_changed}};
}

}  // namespace telemetry::events
