/*
 * Builds the JSON property objects for two telemetry events from the device list and the three
 * plug-in registries. session_summary_props walks the devices once, reusing each device's
 * connection properties and collecting LED totals, device types, models and effects, then reads
 * registry snapshots for the installed counts. plugin_inventory_props flattens the same three
 * snapshots into one list, which track_plugin_inventory sends as "plugin_inventory".
 */
#include "telemetry_events/summary_events.h"

#include <set>
#include <string>

#include "catalog/registry.h"
#include "manager/discovery/device_events.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace telemetry::events {
namespace {

using nlohmann::json;

template <class Entry>
void add_plugins(json& list, const plugin::registry::Snapshot<Entry>& entries, std::string_view type) {
  // Each snapshot is dereferenced to reach its entries, which keep the registry's order; the same
  // type string is stamped on every entry of one call.
  for (const auto& entry : *entries) {
    list.push_back(json{{"id", entry.common.id},
                        {"type", type},
                        {"version", entry.common.version},
                        {"publisher", entry.common.publisher}});
  }
}

}  // namespace

json session_summary_props(const std::vector<manager::dto::Device>& devices, bool linked_control) {
  // The sets keep effect ids and device types unique and sorted: two devices both running effect
  // "aurora" give unique_effect_count 1, while active_effects under "$set" lists it twice.
  std::set<std::string> distinct_effects;
  std::set<std::string> device_types;
  json summaries = json::array();
  json models = json::array();
  json effects_in_order = json::array();
  std::uint64_t total_leds = 0;
  for (const auto& device : devices) {
    json summary = manager::discovery::device_connected_props(device);
    summary.erase("output_types");
    summary["is_paused"] = device.mode.effective_is_paused;
    // The LED total is summed from the connection properties, so it adds up the same per-device
    // counts that the summaries report.
    total_leds += summary["total_led_count"].get<std::uint64_t>();
    device_types.insert(summary["device_type"].get<std::string>());
    summaries.push_back(std::move(summary));
    models.push_back(device.manufacturer + " " + device.model);
    // A device with no effect in force adds nothing to either effect collection but still counts
    // toward device_count.
    if (device.mode.effective_effect_id) {
      distinct_effects.insert(*device.mode.effective_effect_id);
      effects_in_order.push_back(*device.mode.effective_effect_id);
    }
  }
  const auto effects = plugin::registry::list_effect_plugins();
  const auto controllers = plugin::registry::list_controller_plugins();
  const auto extensions = plugin::registry::list_extension_plugins();
  json person = {
      {"device_count", devices.size()},
      {"total_led_count", total_leds},
      {"device_types", json(device_types)},
      {"device_models", std::move(models)},
      {"active_effects", std::move(effects_in_order)},
      {"unique_effect_count", distinct_effects.size()},
      {"linked_control", linked_control},
  };
  // The outer keys are event properties; the nested "$set" object carries the person properties,
  // which repeat the device count and linked_control under their own names.
  return {
      {"total_devices", devices.size()},
      {"unique_effects_active", distinct_effects.size()},
      {"active_effects", json(distinct_effects)},
      {"devices", std::move(summaries)},
      {"installed_effect_count", effects->size()},
      {"installed_controller_count", controllers->size()},
      {"installed_extension_count", extensions->size()},
      {"linked_control", linked_control},
      {"$set", std::move(person)},
  };
}

json plugin_inventory_props() {
  const auto effects = plugin::registry::list_effect_plugins();
  const auto controllers = plugin::registry::list_controller_plugins();
  const auto extensions = plugin::registry::list_extension_plugins();
  json plugins = json::array();
  add_plugins(plugins, effects, "effect");
  add_plugins(plugins, controllers, "controller");
  add_plugins(plugins, extensions, "extension");
  return {{"plugins", std::move(plugins)},
          {"effect_count", effects->size()},
          {"controller_count", controllers->size()},
          {"extension_count", extensions->size()}};
}

void track_plugin_inventory() { track("plugin_inventory", plugin_inventory_props()); }

}  // namespace telemetry::events
