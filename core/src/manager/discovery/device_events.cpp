/*
 * Builds the properties of the device_connected analytics event from a device DTO. Enum values go
 * through their record codec, so the event uses the same names the stored records use. The device
 * id is sent only as its hash.
 */
#include "manager/discovery/device_events.h"

#include <cstdint>
#include <string>

#include "record/record.h"
#include "telemetry/identity.h"

namespace manager::discovery {

namespace {

// Reads the codec's output back as a string. nlohmann's get throws when the codec writes any other
// JSON type.
template <class E>
std::string variant_name(E value) {
  return nlohmann::json(record::Codec<E>::write(value)).template get<std::string>();
}

}  // namespace

nlohmann::json device_connected_props(const dto::Device& device) {
  // Summed in 64 bits over all outputs: outputs of 60 and 144 LEDs give 204, and output_types
  // lists one name per output in the same order.
  std::uint64_t total_leds = 0;
  auto output_types = nlohmann::json::array();
  for (const auto& output : device.outputs) {
    total_leds += output.leds_count;
    output_types.push_back(variant_name(output.output_type));
  }
  return {
      {"device_id_hash", telemetry::identity::hash_device_id(device.id)},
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

}  // namespace manager::discovery
