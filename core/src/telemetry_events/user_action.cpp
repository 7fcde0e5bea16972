/*
 * Turns a successful user-interface request into usage events. record finds the method in the
 * ACTIONS table, builds a Context from the params and the caller's Lookups and, for rows that need
 * a device, resolves "port" to a device and hashes its id before running the row's tracker.
 * Trackers read params leniently through the member helpers, so a missing or mistyped field
 * becomes an empty string, false, zero or a default rather than an error. Any exception is
 * swallowed, so recording never affects the request.
 */
#include "telemetry_events/user_action.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace telemetry::track_user_action {
namespace {

using nlohmann::json;

// A member of the params object, when the params are an object that has it.
const json* member(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// Gives nothing both for an absent key and for a non-string value, so a numeric "effectId" is
// treated like a missing one.
std::optional<std::string> string_member(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only a JSON true counts: an absent key, the string "true" and the number 1 all give false.
bool is_true(const json& params, std::string_view key) {
  const json* value = member(params, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string string_or_empty(const json& params, std::string_view key) {
  return string_member(params, key).value_or("");
}

}  // namespace

using nlohmann::json;

std::string_view scope_label(const json& params) {
  // segmentId is checked first, so params carrying both ids report "segment"; the ids only have to
  // be strings, not name existing scopes.
  if (string_member(params, "segmentId")) return "segment";
  if (string_member(params, "outputId")) return "output";
  return "device";
}

namespace {

// The stored brightness: a non-negative integer saturated at 100; anything else counts as 0.
std::uint64_t brightness_value(const json& params) {
  const json* value = member(params, "brightness");
  if (value == nullptr || !value->is_number_integer()) return 0;
  // Unsigned values are only clamped: 250 gives 100 and 40 stays 40.
  if (value->is_number_unsigned()) return std::min<std::uint64_t>(value->get<std::uint64_t>(), 100);
  const auto signed_value = value->get<std::int64_t>();
  // A signed value such as -5 gives 0; a float such as 3.5 has already returned 0 above.
  return signed_value < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(signed_value), 100);
}

// Per-call view of one request holding references into the caller's lookups and params, so it must
// not outlive record; device and device_hash stay empty for rows that need no device.
struct Context {
  const Lookups& lookups;
  std::string_view method;
  const json& params;
  std::optional<manager::dto::Device> device;
  std::string device_hash;

  std::string_view scope() const { return scope_label(params); }

  // The effect that actually runs at the addressed scope, if any.
  std::optional<std::string> resolved_effect_id() const {
    // Walks device, then output, then segment, stopping at the deepest id given; an unknown output
    // or segment id yields no effect instead of the parent's. A segmentId without an outputId is
    // never read, so the device's effect is returned.
    if (!device) return std::nullopt;
    auto output_id = string_member(params, "outputId");
    if (!output_id) return device->mode.effective_effect_id;
    auto output = std::find_if(device->outputs.begin(), device->outputs.end(),
                               [&](const auto& o) { return o.id == *output_id; });
    if (output == device->outputs.end()) return std::nullopt;
    auto segment_id = string_member(params, "segmentId");
    if (!segment_id) return output->mode.effective_effect_id;
    auto segment = std::find_if(output->segments.begin(), output->segments.end(),
                                [&](const auto& s) { return s.id == *segment_id; });
    if (segment == output->segments.end()) return std::nullopt;
    return segment->mode.effective_effect_id;
  }

  void feature_call(std::string_view feature, std::string_view action, std::string_view scope) const {
    track("feature_call_count",
                     events::feature_call_count_props(feature, action, method, scope, device_hash));
  }

  // An unset device_count lookup counts as zero, which for scan_devices also triggers the
  // empty-scan diagnostic.
  std::uint64_t device_count() const { return lookups.device_count ? lookups.device_count() : 0; }
};

void track_effect_params(const Context& c) {
  // An explicit "effectId" wins; otherwise the effect running at the addressed scope is used, and
  // an empty string when neither exists.
  std::string effect_id = string_member(c.params, "effectId").or_else([&] { return c.resolved_effect_id(); }).value_or("");
  std::vector<std::string> keys;
  if (const json* params = member(c.params, "params"); params != nullptr && params->is_object()) {
    for (const auto& [key, value] : params->items()) keys.push_back(key);  // sorted: json objects are
  }
  // One params_updated event carries all changed keys, then one params_adjustment follows per key;
  // a non-object "params" still yields params_updated with no keys.
  track("params_updated", events::params_updated_props(c.device_hash, effect_id, keys));
  for (const auto& key : keys) {
    std::optional<ParamDescription> described;
    // Without a describe lookup, or when it does not know the key, kind and category fall back to
    // "unknown" and "other".
    if (c.lookups.describe) described = c.lookups.describe(effect_id, key);
    track("params_adjustment",
                     events::params_adjustment_props(c.device_hash, effect_id, key,
                                                      described ? described->kind : "unknown",
                                                      described ? described->category : "other", c.scope()));
  }
}

void track_plugin_toggle(const Context& c) {
  const json* ids = member(c.params, "pluginIds");
  // The plug-in type comes from substrings of the method name, "controller" checked before
  // "effect"; any other name maps to "extension".
  std::string_view type = c.method.find("controller") != std::string_view::npos ? "controller"
                          : c.method.find("effect") != std::string_view::npos   ? "effect"
                                                                                : "extension";
  // A missing or non-boolean "enabled" is reported as true, and a missing "pluginIds" as an empty
  // array.
  const json* enabled = member(c.params, "enabled");
  track("plugin_toggled",
                   events::plugin_toggled_props(ids != nullptr ? *ids : json::array(), type,
                                                enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>()
                                                                                            : true));
}

// One table entry: the exact method name to match and its tracker; rows with needs_device run only
// after record has found the device by "port".
struct ActionRow {
  std::string_view method;
  bool needs_device;  // records nothing without the device hash
  void (*track)(const Context& c);
};

void effect_changed(const Context& c) {
  track("effect_changed",
                   events::effect_changed_props(c.device_hash, string_or_empty(c.params, "effectId"), c.scope()));
}

void brightness_changed(const Context& c) {
  track("brightness_changed",
                   events::brightness_changed_props(c.device_hash, brightness_value(c.params), c.scope()));
  // Brightness also counts as a parameter adjustment of whatever effect runs at the scope, with
  // kind "slider" and category "brightness" fixed rather than looked up.
  track("params_adjustment", events::params_adjustment_props(c.device_hash, c.resolved_effect_id(),
                                                                        "brightness", "slider", "brightness",
                                                                        c.scope()));
}

// Rows are matched by exact method name through a linear search and the first match wins, so each
// method belongs in the table once; an unlisted method records nothing.
constexpr ActionRow ACTIONS[] = {
    {"set_effect", true, effect_changed},
    {"set_scope_effect", true, effect_changed},
    {"set_brightness", true, brightness_changed},
    {"set_scope_brightness", true, brightness_changed},
    {"set_scope_power", true,
     [](const Context& c) {
       track("power_toggled", events::power_toggled_props(c.device_hash, is_true(c.params, "off"), c.scope()));
     }},
    {"set_scope_mode_paused", true,
     [](const Context& c) {
       track("power_toggled",
                        events::power_toggled_props(c.device_hash, is_true(c.params, "paused"), c.scope()));
     }},
    {"set_all_devices_power", false,
     [](const Context& c) { track("power_toggled", {{"scope", "all"}, {"is_off", is_true(c.params, "off")}}); }},
    {"set_device_controller", true,
     [](const Context& c) {
       track("controller_changed",
                        events::controller_changed_props(c.device_hash, string_or_empty(c.params, "controllerId")));
     }},
    {"set_linked_control", false,
     [](const Context& c) {
       track("linked_control_toggled",
                        events::linked_control_toggled_props(is_true(c.params, "enabled"), c.device_count()));
     }},
    {"flip_scope_layout", true,
     [](const Context& c) {
       track("layout_modified", events::layout_modified_props(c.device_hash, "flip"));
       c.feature_call("layout", "flip", c.scope());
     }},
    {"set_output_segments", true,
     [](const Context& c) {
       track("layout_modified", events::layout_modified_props(c.device_hash, "segments"));
       // Segment edits are reported at output scope, so the feature call passes "output" instead
       // of the computed scope.
       c.feature_call("layout", "set_segments", "output");
     }},
    {"set_scope_screen_index", true,
     [](const Context& c) {
       track("screen_source_changed", events::screen_source_changed_props(c.device_hash));
       c.feature_call("screenglow", "select_display", c.scope());
     }},
    {"set_scope_screen_region", true,
     [](const Context& c) {
       track("screen_source_changed", events::screen_source_changed_props(c.device_hash));
       c.feature_call("screenglow", "select_region", c.scope());
     }},
    {"set_scope_audio_device_index", true,
     [](const Context& c) {
       track("audio_source_changed", events::audio_source_changed_props(c.device_hash));
       c.feature_call("music_reactive", "select_audio_device", c.scope());
     }},
    {"reset_scope_effect_params", true,
     [](const Context& c) {
       // A reset sends the "__reset__" marker as its only key with an empty effect id in
       // params_updated, while params_adjustment still gets the resolved effect.
       track("params_updated", events::params_updated_props(c.device_hash, "", {"__reset__"}));
       track("params_adjustment", events::params_adjustment_props(c.device_hash, c.resolved_effect_id(),
                                                                             "__reset__", "reset", "reset",
                                                                             c.scope()));
     }},
    {"update_effect_params", true, track_effect_params},
    {"update_scope_effect_params", true, track_effect_params},
    {"scan_devices", false,
     [](const Context& c) {
       track("device_scan", {{"manual", true}});
       // When the lookup reports no devices after the scan, a diagnostic follows with its count
       // fixed at 0.
       if (c.device_count() == 0) {
         track("diagnostic_scan_empty", events::diagnostic_scan_empty_props(true, 0));
       }
     }},
    {"set_controller_plugins_enabled", false, track_plugin_toggle},
    {"set_effect_plugins_enabled", false, track_plugin_toggle},
    {"set_extension_plugins_enabled", false, track_plugin_toggle},
};

}  // namespace

void record(std::string_view method, const json& params, const Lookups& lookups) {
  try {
    auto row = std::find_if(std::begin(ACTIONS), std::end(ACTIONS), [&](const auto& r) { return r.method == method; });
    if (row == std::end(ACTIONS)) return;
    Context c{lookups, method, params, std::nullopt, {}};
    if (row->needs_device) {
      auto port = string_member(params, "port");
      // A device row is dropped without any event when "port" is missing or not a string, when no
      // device lookup is supplied, or when the lookup finds nothing.
      if (!port || !lookups.device) return;
      c.device = lookups.device(*port);
      if (!c.device) return;
      // Only the hashed id goes into events; the raw id stays in Context.device.
      c.device_hash = identity::hash_device_id(c.device->id);
    }
    row->track(c);
  } catch (const std::exception&) {
    // Usage tracking never fails a request.
  }
}

}  // namespace telemetry::track_user_action
