// Addressing scopes inside a device configuration: canonical addresses, client references, the
// value slots of a scope, and making children follow their parent.

#include "manager/scope/config.h"
#include "manager/scope/config_lookup.h"

namespace config {
namespace {

// The slot of the addressed scope for reading, or null when the scope does not exist.
template <class Slot>
const Slot* slot_for(const DeviceConfig& device, const CanonicalScope& scope, Slot ScopeValues::*slot) {
  // scope_values_for_scope yields null unless the lookup found every level, so a missing output
  // and a missing segment look the same here; the member pointer then picks one field of the found
  // ScopeValues.
  const ScopeValues* values = scope_values_for_scope(device, scope);
  return values == nullptr ? nullptr : &(values->*slot);
}

// The writable counterpart of slot_for. Instead of null it passes on find_scope's error text
// unchanged, so a caller can report why the scope could not be reached.
template <class Slot>
std::expected<Slot*, std::string> slot_for_mut(DeviceConfig& device, const CanonicalScope& scope,
                                               Slot ScopeValues::*slot) {
  auto values = scope_values_for_scope_mut(device, scope);
  if (!values) return std::unexpected(std::move(values).error());
  return &((*values)->*slot);
}

// Only the selection is dropped, so each segment follows its output again; stored params, power,
// brightness and the other values stay as they were.
void clear_segments(OutputConfig& output) {
  for (auto& segment : output.segments) segment.mode.clear_selection();
}

}  // namespace

// A segment id without an output id is ignored: (nullopt, "s1") gives the device scope.
CanonicalScope requested_scope(const std::optional<std::string>& output_id, const std::optional<std::string>& segment_id) {
  if (!output_id) return CanonicalScope::device();
  if (!segment_id) return CanonicalScope::output(*output_id);
  return CanonicalScope::segment(*output_id, *segment_id);
}

// Collapses addresses that name the same thing to the output level. A device whose outputs are [A]
// makes a device request into output A. A request for segment s of output B, whose only segment is
// s, becomes output B. Unknown ids are returned unchanged and are not checked here. A device
// request is not collapsed further to a single segment.
CanonicalScope canonicalize_scope(const DeviceConfig& device, const CanonicalScope& requested) {
  switch (requested.level()) {
    case CanonicalScope::Level::Device:
      if (device.outputs.size() == 1) return CanonicalScope::output(device.outputs.front().id);
      return requested;
    case CanonicalScope::Level::Output:
      return requested;
    case CanonicalScope::Level::Segment: {
      const OutputConfig* output = device.output(requested.output_id());
      if (output != nullptr && output->segments.size() == 1 && output->segments.front().id == requested.segment_id()) {
        return CanonicalScope::output(requested.output_id());
      }
      return requested;
    }
  }
  // Only reached for a level value outside the enum; the request is returned unchanged.
  return requested;
}

manager::dto::ScopeRef scope_ref_for(std::string_view port, const CanonicalScope& scope) {
  return detail::scope_ref_at(port, scope, scope.level());
}

// The lookup reports which level was missing; only a complete path gives values.
const ScopeValues* scope_values_for_scope(const DeviceConfig& device, const CanonicalScope& scope) {
  const auto found = detail::lookup_scope(device, scope);
  return found.missing == detail::Missing::Nothing ? &found.path.values() : nullptr;
}

// Unlike the const lookup, a missing scope gives find_scope's error text rather than null.
std::expected<ScopeValues*, std::string> scope_values_for_scope_mut(DeviceConfig& device, const CanonicalScope& scope) {
  auto path = detail::find_scope(device, scope);
  if (!path) return std::unexpected(std::move(path).error());
  return &path->values();
}

const state::ModeConfig* mode_for_scope(const DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for(device, scope, &ScopeValues::mode);
}
const state::PowerConfig* power_for_scope(const DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for(device, scope, &ScopeValues::power);
}
// Brightness is copied out, so nullopt means only that the scope does not exist.
std::optional<std::uint8_t> brightness_for_scope(const DeviceConfig& device, const CanonicalScope& scope) {
  const std::uint8_t* brightness = slot_for(device, scope, &ScopeValues::brightness);
  if (brightness == nullptr) return std::nullopt;
  return *brightness;
}
// Two cases a caller must tell apart: null means the scope does not exist, while a pointer to an
// empty optional means the scope exists but has no screen index set.
const std::optional<std::uint64_t>* screen_index_for_scope(const DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for(device, scope, &ScopeValues::screen_index);
}
const api::dto::ScreenRegion* screen_region_for_scope(const DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for(device, scope, &ScopeValues::screen_region);
}
const processing::AudioProcessingSettings* audio_settings_for_scope(const DeviceConfig& device,
                                                                    const CanonicalScope& scope) {
  return slot_for(device, scope, &ScopeValues::audio_settings);
}
const std::optional<std::uint64_t>* audio_device_index_for_scope(const DeviceConfig& device,
                                                                 const CanonicalScope& scope) {
  return slot_for(device, scope, &ScopeValues::audio_device_index);
}

std::expected<state::ModeConfig*, std::string> mode_for_scope_mut(DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for_mut(device, scope, &ScopeValues::mode);
}
std::expected<std::uint8_t*, std::string> brightness_for_scope_mut(DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for_mut(device, scope, &ScopeValues::brightness);
}
std::expected<std::optional<std::uint64_t>*, std::string> screen_index_for_scope_mut(DeviceConfig& device,
                                                                                     const CanonicalScope& scope) {
  return slot_for_mut(device, scope, &ScopeValues::screen_index);
}
std::expected<api::dto::ScreenRegion*, std::string> screen_region_for_scope_mut(DeviceConfig& device,
                                                                                const CanonicalScope& scope) {
  return slot_for_mut(device, scope, &ScopeValues::screen_region);
}
std::expected<processing::AudioProcessingSettings*, std::string> audio_settings_for_scope_mut(
    DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for_mut(device, scope, &ScopeValues::audio_settings);
}
std::expected<std::optional<std::uint64_t>*, std::string> audio_device_index_for_scope_mut(
    DeviceConfig& device, const CanonicalScope& scope) {
  return slot_for_mut(device, scope, &ScopeValues::audio_device_index);
}

// Clears the selections below the scope so that they follow it. At device level every output and
// every segment of every output gives up its selection. At output level only that output's
// segments do, and an unknown output id does nothing. A segment has no children.
void force_children_inherit(DeviceConfig& device, const CanonicalScope& scope) {
  switch (scope.level()) {
    case CanonicalScope::Level::Device:
      for (auto& output : device.outputs) {
        output.mode.clear_selection();
        clear_segments(output);
      }
      return;
    case CanonicalScope::Level::Output:
      if (OutputConfig* output = device.output_mut(scope.output_id()); output != nullptr) clear_segments(*output);
      return;
    case CanonicalScope::Level::Segment:
      return;
  }
}

}  // namespace config
