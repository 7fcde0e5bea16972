// The device configuration tree: building it from a controller's outputs, keeping it in step,
// power and flips, nicknames and segment layouts.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "interface/identity.h"
#include "logging/logging.h"
#include "manager/scope/config.h"
#include "manager/scope/config_lookup.h"

namespace config {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::config";

// LED totals are summed wide: segment counts come from clients and must not wrap into a total that
// happens to match.
__extension__ typedef unsigned __int128 LedTotal;

// Sums leds_count over segments or definitions alike into 128 bits. Two segments of 2^63 each sum
// to 2^64 rather than wrapping to 0, so they cannot match an output with leds_count 0.
template <class Items>
LedTotal total_leds(const Items& items) {
  LedTotal total = 0;
  for (const auto& item : items) total += item.leds_count;
  return total;
}

// Exact equality. An empty list sums to 0 and fits only an output of 0 LEDs; is_segmented rules
// out that case separately.
bool segments_fit(const std::vector<SegmentConfig>& segments, std::uint64_t leds_count) {
  return total_leds(segments) == leds_count;
}

std::string_view type_name(interface::SegmentType type) {
  return record::EnumNames<interface::SegmentType>::names[static_cast<std::size_t>(type)];
}

// Does nothing when there is no default effect. When the catalogue does not offer it, set_effect
// fails before changing the mode, so the output keeps no selection and only a warning is logged.
void select_default_effect(const state::EffectCatalogProbe& catalog, OutputConfig& output) {
  if (!output.default_effect) return;
  if (auto selected = output.mode.set_effect(catalog, *output.default_effect, state::Clock::now()); !selected) {
    logging::warn(LOG_TARGET, "Default effect specified by plugin not available",
                  {{"effect_id", *output.default_effect}, {"err", selected.error()}});
  }
}

// Fields are moved out of the definition, so def must not be read afterwards. The transform is
// filtered through allowed_transform for the output's type, and the default effect is selected
// with the current time.
OutputConfig build_output(const state::EffectCatalogProbe& catalog, interface::OutputPortDefinition&& def) {
  OutputConfig output;
  output.id = std::move(def.id);
  output.name = std::move(def.name);
  output.output_type = def.output_type;
  output.leds_count = def.leds_count;
  output.matrix = std::move(def.matrix);
  output.transform = allowed_transform(def.output_type, def.transform);
  output.capabilities = std::move(def.capabilities);
  output.default_effect = std::move(def.default_effect);
  select_default_effect(catalog, output);
  return output;
}

// Flips the item on one axis as far as its type allows flips at all.
void toggle_transform(interface::SegmentType type, interface::LayoutTransform& transform, bool vertical) {
  // Single never flips. Linear ignores a vertical toggle and, on a horizontal toggle, also forces
  // the vertical flag off. Matrix and Preset flip the requested axis only.
  switch (type) {
    case interface::SegmentType::Single:
      return;
    case interface::SegmentType::Linear:
      if (!vertical) {
        transform.flip_horizontal = !transform.flip_horizontal;
        transform.flip_vertical = false;
      }
      return;
    case interface::SegmentType::Matrix:
    case interface::SegmentType::Preset:
      if (vertical) {
        transform.flip_vertical = !transform.flip_vertical;
      } else {
        transform.flip_horizontal = !transform.flip_horizontal;
      }
      return;
  }
}

// The lead byte decides the sequence length: 0xF0 and above gives 4, 0xE0 gives 3, 0xC0 gives 2,
// anything lower gives 1. A sequence that would run past the end, or whose next bytes are not of
// the form 10xxxxxx, shrinks to one byte. So C3 A9 counts as 1 character, while C3 41 counts as 2.
std::size_t count_chars(std::string_view text) {
  // A malformed byte counts as one character of its own.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    i += length;
  }
  return count;
}

// Matrix and Preset need a map whose count of non-negative cells equals leds_count: a map [0, -1,
// 1, 2] has 3 LED cells, so leds_count must be 3. Only cells are counted, not their values. Single
// needs exactly 1 LED and no map; Linear allows any count but no map.
std::expected<void, std::string> check_segment(const interface::SegmentDefinition& def) {
  switch (def.segment_type) {
    case interface::SegmentType::Matrix:
    case interface::SegmentType::Preset: {
      if (!def.matrix)
        return std::unexpected(fmt::format("{} segment requires matrix map", type_name(def.segment_type)));
      const auto with_leds = static_cast<std::uint64_t>(
          std::count_if(def.matrix->map.begin(), def.matrix->map.end(), [](std::int64_t cell) { return cell >= 0; }));
      if (with_leds != def.leds_count) {
        return std::unexpected(
            fmt::format("Matrix leds_count mismatch: leds_count={}, map_has_leds={}", def.leds_count, with_leds));
      }
      return {};
    }
    case interface::SegmentType::Single:
      if (def.leds_count != 1) return std::unexpected(std::string("Single segment must have leds_count = 1"));
      if (def.matrix) return std::unexpected(std::string("Single segment cannot include matrix map"));
      return {};
    case interface::SegmentType::Linear:
      if (def.matrix) return std::unexpected(std::string("Linear segment cannot include matrix map"));
      return {};
  }
  // Only reached for a type value outside the enum, which is accepted.
  return {};
}

// Checks run in a fixed order and the first failure is returned: each segment, then the total
// against the output, then the capability range, then the allowed list, then duplicate ids. An
// empty definition list totals 0, so it passes only an output of 0 LEDs. An absent or empty
// allowed list places no restriction.
std::expected<void, std::string> check_layout(const OutputConfig& output,
                                              const std::vector<interface::SegmentDefinition>& defs) {
  for (const auto& def : defs) {
    if (auto checked = check_segment(def); !checked) return checked;
  }
  const LedTotal wide_total = total_leds(defs);
  if (wide_total != output.leds_count) {
    return std::unexpected(
        fmt::format("Segment total LED count {} must equal output leds_count {}", wide_total, output.leds_count));
  }
  // The narrowing keeps the value, since wide_total was just found equal to a 64-bit count.
  const auto total = static_cast<std::uint64_t>(wide_total);
  const auto& caps = output.capabilities;
  if (total < caps.min_total_leds || total > caps.max_total_leds) {
    return std::unexpected(fmt::format("Total LED count {} is outside allowed range {}..={}", total,
                                       caps.min_total_leds, caps.max_total_leds));
  }
  if (caps.allowed_total_leds && !caps.allowed_total_leds->empty() &&
      std::find(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end(), total) ==
          caps.allowed_total_leds->end()) {
    return std::unexpected(
        fmt::format("Total LED count {} is not allowed (allowed: {})", total, *caps.allowed_total_leds));
  }
  // Only the first of two segments with one id could ever be addressed; the other's settings would
  // be out of the user's reach.
  for (auto it = defs.begin(); it != defs.end(); ++it) {
    // Each id is compared with all earlier ones, so the error names the second occurrence; the
    // cost is quadratic in the number of segments.
    if (std::any_of(defs.begin(), it, [&](const auto& earlier) { return earlier.id == it->id; })) {
      return std::unexpected(fmt::format("Duplicate segment id '{}'", it->id));
    }
  }
  return {};
}

// The only segment of a layout stands for its output: a segment with its own known effect hands
// all its values up, and the segment is reset either way.
void hoist_only_segment(const state::EffectCatalogProbe& catalog, OutputConfig& output) {
  // Requires at least one segment; the only caller calls it with exactly one.
  SegmentConfig& segment = output.segments.front();
  // Values move up only when the segment selected an effect the catalogue knows; otherwise the
  // output keeps its own. Power and brightness are copied, while the others are exchanged, leaving
  // the segment empty. Without a hoist the segment keeps its screen index, region and audio device
  // index, but the reset below still applies.
  if (segment.mode.has_explicit_effect(catalog)) {
    output.mode = std::exchange(segment.mode, state::ModeConfig{});
    output.power = segment.power;
    output.brightness = segment.brightness;
    output.screen_index = std::exchange(segment.screen_index, std::nullopt);
    output.screen_region = std::exchange(segment.screen_region, api::dto::ScreenRegion{});
    output.audio_device_index = std::exchange(segment.audio_device_index, std::nullopt);
    output.audio_settings = std::exchange(segment.audio_settings, processing::AudioProcessingSettings{});
  }
  segment.mode.clear_selection();
  segment.brightness = 100;
  segment.power = state::PowerConfig{};
  segment.audio_settings = processing::AudioProcessingSettings{};
}

}  // namespace

// For example, Linear {horizontal = true, vertical = true} becomes {true, false}. Single always
// gets no flips, and a type value outside the enum gets none either.
interface::LayoutTransform allowed_transform(interface::SegmentType type, interface::LayoutTransform transform) {
  switch (type) {
    case interface::SegmentType::Single:
      return {};
    case interface::SegmentType::Linear:
      return {transform.flip_horizontal, false};
    case interface::SegmentType::Matrix:
    case interface::SegmentType::Preset:
      return transform;
  }
  return {};
}

// A layout whose totals no longer match leds_count reads as unsegmented, so power and flips then
// go to the output itself.
bool OutputConfig::is_segmented() const {
  return capabilities.editable && !segments.empty() && segments_fit(segments, leds_count);
}

// A linear search that returns the first segment with a matching id.
const SegmentConfig* OutputConfig::segment(std::string_view segment_id) const {
  const auto found = std::find_if(segments.begin(), segments.end(),
                                  [&](const SegmentConfig& segment) { return segment.id == segment_id; });
  return found == segments.end() ? nullptr : &*found;
}

// The const_cast only strips constness that this non-const overload itself added.
SegmentConfig* OutputConfig::segment(std::string_view segment_id) {
  return const_cast<SegmentConfig*>(std::as_const(*this).segment(segment_id));
}

// Outputs keep the order of defs, and the index is built once all of them are in place.
DeviceConfig DeviceConfig::from_output_defs(const state::EffectCatalogProbe& catalog,
                                            std::vector<interface::OutputPortDefinition> defs) {
  DeviceConfig device;
  device.outputs.reserve(defs.size());
  for (auto& def : defs) device.outputs.push_back(build_output(catalog, std::move(def)));
  device.rebuild_output_index();
  return device;
}

// Existing outputs are parked by id and moved back in the order of defs; outputs missing from defs
// are dropped. A kept output keeps its mode, power and other values, while its descriptive fields
// are replaced. Its transform is refiltered because the type may have changed. Its segments are
// cleared when editing is no longer allowed or the LED total changed. Its default effect is not
// reselected. An id that appears twice in defs finds nothing the second time and is built fresh.
void DeviceConfig::sync_with_output_defs(const state::EffectCatalogProbe& catalog,
                                         std::vector<interface::OutputPortDefinition> defs) {
  state::TextMap<OutputConfig> current;
  for (auto& output : outputs) {
    std::string id = output.id;
    current.insert_or_assign(std::move(id), std::move(output));
  }
  outputs.clear();
  outputs.reserve(defs.size());
  for (auto& def : defs) {
    auto kept = current.extract(def.id);
    if (kept.empty()) {
      outputs.push_back(build_output(catalog, std::move(def)));
      continue;
    }
    OutputConfig& output = kept.mapped();
    output.name = std::move(def.name);
    output.capabilities = std::move(def.capabilities);
    output.output_type = def.output_type;
    output.leds_count = def.leds_count;
    output.matrix = std::move(def.matrix);
    output.default_effect = std::move(def.default_effect);
    output.transform = allowed_transform(output.output_type, output.transform);
    if (!output.capabilities.editable || !segments_fit(output.segments, output.leds_count)) output.segments.clear();
    outputs.push_back(std::move(output));
  }
  // Positions have changed, so every index entry must be rewritten; output() would otherwise reach
  // the wrong element.
  rebuild_output_index();
}

// When two outputs share an id, the later position wins.
void DeviceConfig::rebuild_output_index() {
  output_index.clear();
  for (std::size_t i = 0; i < outputs.size(); ++i) output_index.insert_or_assign(outputs[i].id, i);
}

const OutputConfig* DeviceConfig::output(std::string_view output_id) const {
  const auto found = output_index.find(output_id);
  // The bounds check keeps a stale index from reaching past the vector.
  if (found == output_index.end() || found->second >= outputs.size()) return nullptr;
  return &outputs[found->second];
}

OutputConfig* DeviceConfig::output_mut(std::string_view output_id) {
  return const_cast<OutputConfig*>(std::as_const(*this).output(output_id));
}

// The scope is checked first, and its error is returned without any change. The off flag is pushed
// to the leaves: a segmented output stays on and each segment takes the flag, while a plain output
// takes it itself. At device level the device's own power stays on. Turning a device off with A
// segmented [s1, s2] and B plain gives device on, A on, s1 and s2 off, and B off.
std::expected<void, std::string> DeviceConfig::set_power_recursive(const CanonicalScope& scope, bool off) {
  const auto path = detail::find_scope(*this, scope);
  if (!path) return std::unexpected(path.error());
  const auto power_output = [off](OutputConfig& output) {
    if (output.is_segmented()) {
      output.power.set_off(false);
      for (auto& segment : output.segments) segment.power.set_off(off);
    } else {
      output.power.set_off(off);
    }
  };
  switch (scope.level()) {
    case CanonicalScope::Level::Device:
      power.set_off(false);
      for (auto& output : outputs) power_output(output);
      break;
    case CanonicalScope::Level::Output:
      power_output(*path->output);
      break;
    case CanonicalScope::Level::Segment:
      path->segment->power.set_off(off);
      break;
  }
  return {};
}

std::expected<void, std::string> DeviceConfig::toggle_layout_transform_recursive(const CanonicalScope& scope,
                                                                                 bool vertical) {
  // This follows the same leaf rule as set_power_recursive: a segmented output's own transform is
  // left untouched and only its segments flip.
  const auto path = detail::find_scope(*this, scope);
  if (!path) return std::unexpected(path.error());
  const auto toggle_output = [vertical](OutputConfig& output) {
    if (output.is_segmented()) {
      for (auto& segment : output.segments) toggle_transform(segment.segment_type, segment.transform, vertical);
    } else {
      toggle_transform(output.output_type, output.transform, vertical);
    }
  };
  switch (scope.level()) {
    case CanonicalScope::Level::Device:
      for (auto& output : outputs) toggle_output(output);
      break;
    case CanonicalScope::Level::Output:
      toggle_output(*path->output);
      break;
    case CanonicalScope::Level::Segment:
      toggle_transform(path->segment->segment_type, path->segment->transform, vertical);
      break;
  }
  return {};
}

// An absent nickname or one of only white space gives nullopt. The limit is counted in characters
// by count_chars, not in bytes, and the trimmed text is returned, so "  Desk  " becomes "Desk".
std::expected<std::optional<std::string>, std::string> normalize_nickname(std::optional<std::string_view> nickname) {
  if (!nickname) return std::nullopt;
  const std::string_view trimmed = interface::trim_white_space(*nickname);
  if (trimmed.empty()) return std::nullopt;
  if (count_chars(trimmed) > MAX_NICKNAME_CHARS) {
    return std::unexpected(fmt::format("Nickname must be at most {} characters", MAX_NICKNAME_CHARS));
  }
  return std::string(trimmed);
}

// The layout is validated before anything moves, so a rejected layout leaves the output untouched.
// Segments are matched by id: a kept one carries over its mode, power and other values, and its
// layout fields are replaced. New ids start from defaults, and segments absent from defs are
// dropped.
std::expected<void, std::string> replace_segments_for_output(const state::EffectCatalogProbe& catalog,
                                                             OutputConfig& output,
                                                             std::vector<interface::SegmentDefinition> defs) {
  if (auto checked = check_layout(output, defs); !checked) return checked;

  state::TextMap<SegmentConfig> current;
  for (auto& segment : output.segments) {
    std::string id = segment.id;
    current.insert_or_assign(std::move(id), std::move(segment));
  }
  output.segments.clear();
  output.segments.reserve(defs.size());
  for (auto& def : defs) {
    auto kept = current.extract(def.id);
    SegmentConfig segment = kept.empty() ? SegmentConfig{} : std::move(kept.mapped());
    segment.id = std::move(def.id);
    segment.name = std::move(def.name);
    segment.segment_type = def.segment_type;
    segment.leds_count = def.leds_count;
    segment.matrix = std::move(def.matrix);
    segment.image_url = std::move(def.image_url);
    segment.transform = allowed_transform(def.segment_type, def.transform);
    output.segments.push_back(std::move(segment));
  }
  // A layout of one segment is folded back into the output, matching canonicalize_scope, which
  // addresses such a segment as its output.
  if (output.segments.size() == 1) hoist_only_segment(catalog, output);
  return {};
}

}  // namespace config
