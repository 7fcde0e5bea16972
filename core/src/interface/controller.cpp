/*
 * Implements the shared helpers and the default Controller behaviour. Kind-word folding feeds both
 * the software-action-set test and the setting-kind lookup, and each kind's from_declared fills
 * values a plug-in left out from its struct defaults. The output helpers first locate an output by
 * id, then test a requested LED count against that output's capabilities. The default Controller
 * methods do nothing, return empty results or build on the pure virtual getters; clear turns
 * outputs() into one black frame for update.
 */
#include "interface/controller.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace interface {

namespace {

// Plug-ins spell kind words loosely: ASCII case is ignored and "-" counts as "_".
std::string fold_kind_word(std::string_view word) {
  // Only ASCII A to Z are lowered and other bytes are kept, so "Software-Action-Set" becomes
  // "software_action_set".
  std::string folded(word);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return folded;
}

}  // namespace

std::vector<std::string> software_actions(std::string_view action_set) {
  // The set name is compared exactly, without folding, so "Device-Power" yields no actions.
  if (action_set == device_power_action_set) return {std::string(device_power_toggle_action)};
  return {};
}

bool is_software_action_set_word(std::string_view word) {
  const std::string folded = fold_kind_word(word);
  // Both spellings are accepted once folded.
  return folded == "software_actions" || folded == "software_action_set";
}

SelectParamKind SelectParamKind::from_declared(ControllerConfigSelectOptions options,
                                               std::optional<nlohmann::json> default_value) {
  // A missing default becomes JSON null; the default is not checked against the options.
  return {std::move(options), std::move(default_value).value_or(nullptr)};
}

SliderParamKind SliderParamKind::from_declared(std::optional<double> min, std::optional<double> max,
                                               std::optional<double> step, std::optional<double> default_value) {
  SliderParamKind kind;
  // Each missing value takes the struct default.
  kind.min = min.value_or(kind.min);
  kind.max = max.value_or(kind.max);
  kind.step = step.value_or(kind.step);
  // This must come after min is set: declared min 10 with no default gives default 10, not 0.
  kind.default_value = default_value.value_or(kind.min);
  return kind;
}

ToggleParamKind ToggleParamKind::from_declared(std::optional<bool> default_value) {
  ToggleParamKind kind;
  kind.default_value = default_value.value_or(kind.default_value);
  return kind;
}

ColorParamKind ColorParamKind::from_declared(std::optional<std::string> default_value) {
  ColorParamKind kind;
  // Any declared text replaces "#ffffff", whether or not it is a colour.
  if (default_value) kind.default_value = std::move(*default_value);
  return kind;
}

ConfigParamKindName config_param_kind_from_word(std::string_view word) {
  const std::string folded = fold_kind_word(word);
  if (folded == "slider") return ConfigParamKindName::Slider;
  if (folded == "toggle" || folded == "switch") return ConfigParamKindName::Toggle;
  if (folded == "color") return ConfigParamKindName::Color;
  // No word is rejected: "dropdown" or an empty word both give Select.
  return ConfigParamKindName::Select;
}

ControllerDeviceConfigParam ControllerDeviceConfigParam::declare(std::string key, std::string label,
                                                                 std::optional<std::string> group,
                                                                 ControllerDeviceConfigParamKind kind) {
  std::optional<std::string> action_set;
  // Only a select whose options are a SoftwareActionSet gets an action_set, so the field cannot
  // disagree with the kind.
  if (const auto* select = std::get_if<SelectParamKind>(&kind)) {
    if (const auto* set = std::get_if<SoftwareActionSet>(&select->options)) action_set = set->name;
  }
  return {std::move(kind), std::move(key), std::move(label), std::move(group), std::move(action_set)};
}

std::expected<std::size_t, std::string> find_output(std::span<const OutputPortDefinition> outputs,
                                                    std::string_view output_id) {
  // With duplicate ids the first match wins.
  const auto found = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const OutputPortDefinition& output) { return output.id == output_id; });
  if (found == outputs.end()) return std::unexpected(fmt::format("Output '{}' not found", output_id));
  return static_cast<std::size_t>(found - outputs.begin());
}

std::expected<std::size_t, std::string> check_output_leds_count(std::span<const OutputPortDefinition> outputs,
                                                                std::string_view output_id, std::uint64_t count,
                                                                AllowedCountsWording wording) {
  const auto index = find_output(outputs, output_id);
  // A missing output returns the not-found error unchanged.
  if (!index) return index;
  const OutputCapabilities& caps = outputs[*index].capabilities;
  // Editability is checked before the range, so even the current count is refused on a fixed
  // output.
  if (!caps.editable) return std::unexpected(fmt::format("Output '{}' does not allow editing LED count", output_id));
  // Both bounds are inclusive: with [30, 60], 60 passes and 61 fails.
  if (count < caps.min_total_leds || count > caps.max_total_leds) {
    return std::unexpected(
        fmt::format("LED count {} out of range [{}, {}]", count, caps.min_total_leds, caps.max_total_leds));
  }
  // A count inside the range must still be listed: with allowed [30, 60], 45 is refused; an empty
  // list refuses every count.
  if (caps.allowed_total_leds &&
      std::find(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end(), count) ==
          caps.allowed_total_leds->end()) {
    if (wording == AllowedCountsWording::Plain) return std::unexpected(fmt::format("LED count {} is not allowed", count));
    // fmt/ranges prints the vector as "[30, 60]".
    return std::unexpected(fmt::format("LED count {} is not in allowed set: {}", count, *caps.allowed_total_leds));
  }
  return index;
}

DeviceIdentity Controller::identity() const {
  DeviceIdentity identity;
  // Getters are called in this order, one call each.
  identity.manufacturer = manufacturer();
  identity.model = model();
  identity.serial_id = serial_id();
  return identity;
}

std::string Controller::device_id() const {
  // Reads the getters itself rather than identity(), which an implementation may override.
  const std::string manufacturer_text = manufacturer();
  const std::string model_text = model();
  const std::string serial_text = serial_id();
  return build_device_identity(manufacturer_text, model_text, serial_text);
}

std::string Controller::controller_name() const { return controller_id(); }

DeviceConflictMetadata Controller::conflict_metadata() const { return {}; }

std::vector<ControllerDeviceConfigParam> Controller::device_config_params() const { return {}; }

std::expected<void, std::string> Controller::update_device_config(std::map<std::string, nlohmann::json>) { return {}; }

std::vector<ControllerDeviceInputEvent> Controller::drain_device_input_events() { return {}; }

std::expected<void, std::string> Controller::update_output(std::string_view, std::uint64_t, std::optional<MatrixMap>) {
  return std::unexpected(std::string("Controller does not support output updates"));
}

std::expected<void, std::string> Controller::clear() {
  // outputs() returns a local copy, so the loop may move each id out of it.
  DeviceFrame frame;
  for (OutputPortDefinition& output : outputs()) {
    // A plug-in may declare a count no frame can hold (length_error, bad_alloc): an error, not a throw.
    std::vector<Color> black;
    try {
      black.resize(output.leds_count);
    } catch (const std::exception&) {
      // Returning here sends nothing, so the device gets either a full black frame or none.
      return std::unexpected(fmt::format("Output '{}' has too many LEDs to clear: {}", output.id, output.leds_count));
    }
    frame.outputs.push_back({std::move(output.id), std::move(black)});
  }
  // The whole frame goes out in one update, and its error is passed back unchanged.
  return update(std::move(frame));
}

std::expected<void, std::string> Controller::disconnect() { return {}; }

SharedController make_shared_controller(std::unique_ptr<Controller> controller) {
  // The name labels the lock in error texts.
  return std::make_shared<util::Synchronized<std::unique_ptr<Controller>>>(std::string(controller_lock_name),
                                                                           std::move(controller));
}

}  // namespace interface
