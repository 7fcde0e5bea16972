/*
 * Device records for clients and how each becomes JSON. The per-scope state records (mode, power,
 * brightness, screen, audio device, audio processing) are reused at device, output and segment
 * level; Device holds OutputPort entries, which hold Segment entries. Each record::Record
 * specialisation lists a type's JSON keys in writing order; omit_if_none, omit_if_default and
 * omit_if drop a key for absent, default or otherwise empty values. EnumNames give the text of
 * each enumerator. Every record has defaulted equality, which compares all fields.
 */
#pragma once

// The records through which clients and extensions see devices: a device with its outputs and
// segments, the per-scope state records (own value, effective value and where it comes from) and
// the LED-lock snapshots. They are built on every request, sent as JSON values and never read
// back. Keys are the field names, snake_case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "api/dto/device_setting_info.h"
#include "catalog/localized_text.h"
#include "interface/geometry.h"
#include "record/record.h"
#include "resource/audio/processing.h"

namespace manager::dto {

// The address of a scope: a device, an output of it, or a segment of that output.
struct ScopeRef {
  // An output scope sets output_id only; a segment scope sets both ids. The factory functions
  // below build exactly these three shapes.
  std::string port;
  std::optional<std::string> output_id;
  std::optional<std::string> segment_id;

  static ScopeRef device(std::string port) { return {std::move(port), std::nullopt, std::nullopt}; }
  static ScopeRef output(std::string port, std::string output_id) {
    return {std::move(port), std::move(output_id), std::nullopt};
  }
  static ScopeRef segment(std::string port, std::string output_id, std::string segment_id) {
    return {std::move(port), std::move(output_id), std::move(segment_id)};
  }

  // All three fields are compared, so device "p" and output ("p", "o") are different scopes.
  bool operator==(const ScopeRef&) const = default;
};

struct ScopeModeState {
  std::optional<std::string> selected_effect_id;  // none also when the catalogue does not know it
  bool selected_is_paused = false;
  // effective_from names the scope this effective effect and its parameters come from.
  std::optional<std::string> effective_effect_id;
  bool effective_is_paused = false;
  // Defaults to an empty JSON object rather than null, so it is written as "{}" when nothing
  // supplies parameters.
  nlohmann::json effective_params = nlohmann::json::object();
  std::optional<ScopeRef> effective_from;
  bool operator==(const ScopeModeState&) const = default;
};

struct ScopePowerState {
  bool selected_is_off = false;
  bool effective_is_off = false;
  std::optional<ScopeRef> effective_from;
  bool operator==(const ScopePowerState&) const = default;
};

struct ScopeBrightnessState {
  std::uint8_t value = 100;  // 100 when the scope has no brightness of its own
  std::uint8_t effective_value = 100;
  std::optional<ScopeRef> effective_from;
  // An output or segment without an effect of its own follows its parent; never the device.
  bool is_following = false;
  bool operator==(const ScopeBrightnessState&) const = default;
};

struct ScopeScreenState {
  // selected_index is absent when the scope chose no screen of its own; effective_index is always
  // present and defaults to 0.
  std::optional<std::uint64_t> selected_index;
  std::uint64_t effective_index = 0;
  std::optional<ScopeRef> effective_from;
  api::dto::ScreenRegion selected_region;
  api::dto::ScreenRegion effective_region;
  bool operator==(const ScopeScreenState&) const = default;
};

struct ScopeAudioDeviceState {
  // Same shape as the screen state without regions: an optional own index and an always-present
  // effective index.
  std::optional<std::uint64_t> selected_index;
  std::uint64_t effective_index = 0;
  std::optional<ScopeRef> effective_from;
  bool operator==(const ScopeAudioDeviceState&) const = default;
};

struct ScopeAudioProcessingState {
  processing::AudioProcessingSettings value;  // normalised
  processing::AudioProcessingSettings effective_value;
  std::optional<ScopeRef> effective_from;
  bool is_following = false;  // always true while the settings are locked
  bool operator==(const ScopeAudioProcessingState&) const = default;
};

// One part of an output; carries its own brightness, mode and power state records.
struct Segment {
  std::string id;
  std::string name;
  interface::SegmentType segment_type = interface::SegmentType::Single;
  // leds_count is written always; matrix and image_url only when present, and transform only when
  // it differs from its default.
  std::uint64_t leds_count = 0;
  std::optional<interface::MatrixMap> matrix;
  std::optional<std::string> image_url;
  interface::LayoutTransform transform;
  ScopeBrightnessState brightness;
  ScopeModeState mode;
  ScopePowerState power;
  bool operator==(const Segment&) const = default;
};

struct OutputPort {
  std::string id;
  std::string name;  // as the controller declares it
  std::optional<std::string> nickname;
  interface::SegmentType output_type = interface::SegmentType::Single;
  std::uint64_t leds_count = 0;
  std::optional<interface::MatrixMap> matrix;
  interface::LayoutTransform transform;
  // Written always, unlike the optional layout fields around it.
  interface::OutputCapabilities capabilities;
  std::optional<std::string> default_effect;
  std::vector<Segment> segments;
  ScopeBrightnessState brightness;
  ScopeModeState mode;
  ScopePowerState power;
  bool operator==(const OutputPort&) const = default;
};

struct DeviceRuntimeStats {
  double device_fps = 0.0;  // written as null when not finite
  bool operator==(const DeviceRuntimeStats&) const = default;
};

struct DeviceConflictState {
  std::vector<std::string> active_processes;
  bool ignored = false;  // the user ignores the conflict and a conflicting process runs
  bool operator==(const DeviceConflictState&) const = default;
};

enum class DeviceDisabledReasonKind { ProcessConflicting };

// Why a device is disabled, tagged by "kind"; conflicting processes are the only reason there is.
struct DeviceDisabledReason {
  // The only enumerator, written as "process_conflicting".
  DeviceDisabledReasonKind kind = DeviceDisabledReasonKind::ProcessConflicting;
  std::vector<std::string> processes;
  bool operator==(const DeviceDisabledReason&) const = default;
};

struct DeviceSettingsState {
  std::vector<api::dto::DeviceConfigParamInfo> params;  // in the controller's order
  // An object, empty by default, rather than null.
  nlohmann::json values = nlohmann::json::object();      // setting key to its current value
  bool operator==(const DeviceSettingsState&) const = default;
};

// One controller that can drive a device.
struct DeviceControllerOption {
  std::string id;  // passed back by a client to choose it
  api::dto::LocalizedText name;
  bool is_native = false;
  bool is_active = false;
  bool operator==(const DeviceControllerOption&) const = default;
};

enum class ControllerSelectionMode { Auto, Manual };

// The top-level record; outputs nest segments, and each level has its own brightness, mode and
// power.
struct Device {
  std::string port;
  std::string manufacturer;
  std::string model;
  // Filled from device_display_name, so it is never empty while the device id is not.
  std::string name;  // see device_display_name
  std::optional<std::string> nickname;
  std::string description;
  std::string id;
  std::string serial_id;
  interface::DeviceType device_type = interface::DeviceType::Unknown;
  std::optional<std::string> image_url;
  interface::DeviceConflictMetadata conflict_metadata;
  bool disabled = false;
  std::optional<DeviceDisabledReason> disabled_reason;  // present exactly while disabled
  DeviceConflictState conflict_state;
  std::string active_controller_id;
  ControllerSelectionMode controller_selection_mode = ControllerSelectionMode::Auto;
  // In sort_controller_options order; is_active marks the one driving the device.
  std::vector<DeviceControllerOption> available_controllers;  // see sort_controller_options
  // Reset to empty by apply_conflict while the device is disabled, which also drops its "settings"
  // key from the JSON.
  DeviceSettingsState settings;
  DeviceRuntimeStats runtime_stats;
  ScopeBrightnessState brightness;
  std::vector<OutputPort> outputs;
  ScopeModeState mode;
  ScopePowerState power;
  bool operator==(const Device&) const = default;
};

// The name a device is shown by: the nickname when set and not empty, else the model when not
// empty, else the description when not empty, else the device id.
std::string device_display_name(const std::optional<std::string>& nickname, const std::string& model,
                                 const std::string& description, const std::string& device_id);

// Orders controller options by the raw text of their names, byte-wise, whatever their
// translations say.
void sort_controller_options(std::vector<DeviceControllerOption>& options);

// Sets the conflict fields of a device from the conflicting processes that run now and whether
// the user chose to ignore the conflict. A device is disabled while such processes run and the
// conflict is not ignored; a disabled device shows no settings and no outputs.
void apply_conflict(Device& device, std::vector<std::string> running_processes, bool ignored_by_user);

struct LedLockInfo {
  std::uint64_t led_index = 0;
  std::string owner;  // the extension that holds the lock
  interface::Color color;
  bool operator==(const LedLockInfo&) const = default;
};

struct OutputLedLocks {
  std::string port;
  std::string output_id;
  std::uint64_t locked_led_count = 0;
  std::vector<LedLockInfo> locked_leds;

  // The count always matches the list.
  static OutputLedLocks of(std::string port, std::string output_id, std::vector<LedLockInfo> locked_leds) {
    // The count is read before the list is moved into the record. Reading it after the move would
    // not give the list's size.
    const std::uint64_t count = locked_leds.size();
    return {std::move(port), std::move(output_id), count, std::move(locked_leds)};
  }

  bool operator==(const OutputLedLocks&) const = default;
};

}  // namespace manager::dto

template <>
struct record::EnumNames<manager::dto::DeviceDisabledReasonKind> {
  // One entry per enumerator, in declaration order; a new enumerator needs a name added here and
  // the array size raised.
  static constexpr std::array<std::string_view, 1> names = {"process_conflicting"};
};

template <>
struct record::EnumNames<manager::dto::ControllerSelectionMode> {
  // Auto is written "auto" and Manual "manual".
  static constexpr std::array<std::string_view, 2> names = {"auto", "manual"};
};

template <>
struct record::Record<manager::dto::ScopeRef> {
  static constexpr std::string_view name = "ScopeRef";
  // A device scope writes {"port":"p"}; an output scope adds "output_id"; a segment scope adds
  // both ids.
  static constexpr auto fields = std::tuple{
      field("port", &manager::dto::ScopeRef::port),
      field("output_id", &manager::dto::ScopeRef::output_id).omit_if_none(),
      field("segment_id", &manager::dto::ScopeRef::segment_id).omit_if_none(),
  };
};

template <>
struct record::Record<manager::dto::ScopeModeState> {
  static constexpr std::string_view name = "ScopeModeState";
  // Unlike ScopeRef, the optional fields here keep their key even when absent.
  static constexpr auto fields = std::tuple{
      field("selected_effect_id", &manager::dto::ScopeModeState::selected_effect_id),
      field("selected_is_paused", &manager::dto::ScopeModeState::selected_is_paused),
      field("effective_effect_id", &manager::dto::ScopeModeState::effective_effect_id),
      field("effective_is_paused", &manager::dto::ScopeModeState::effective_is_paused),
      field("effective_params", &manager::dto::ScopeModeState::effective_params),
      field("effective_from", &manager::dto::ScopeModeState::effective_from),
  };
};

template <>
struct record::Record<manager::dto::ScopePowerState> {
  static constexpr std::string_view name = "ScopePowerState";
  static constexpr auto fields = std::tuple{
      field("selected_is_off", &manager::dto::ScopePowerState::selected_is_off),
      field("effective_is_off", &manager::dto::ScopePowerState::effective_is_off),
      field("effective_from", &manager::dto::ScopePowerState::effective_from),
  };
};

template <>
struct record::Record<manager::dto::ScopeBrightnessState> {
  static constexpr std::string_view name = "ScopeBrightnessState";
  // Both values are always written, 100 when the scope has no brightness of its own.
  static constexpr auto fields = std::tuple{
      field("value", &manager::dto::ScopeBrightnessState::value),
      field("effective_value", &manager::dto::ScopeBrightnessState::effective_value),
      field("effective_from", &manager::dto::ScopeBrightnessState::effective_from),
      field("is_following", &manager::dto::ScopeBrightnessState::is_following),
  };
};

template <>
struct record::Record<manager::dto::ScopeScreenState> {
  static constexpr std::string_view name = "ScopeScreenState";
  static constexpr auto fields = std::tuple{
      field("selected_index", &manager::dto::ScopeScreenState::selected_index),
      field("effective_index", &manager::dto::ScopeScreenState::effective_index),
      field("effective_from", &manager::dto::ScopeScreenState::effective_from),
      field("selected_region", &manager::dto::ScopeScreenState::selected_region),
      field("effective_region", &manager::dto::ScopeScreenState::effective_region),
  };
};

template <>
struct record::Record<manager::dto::ScopeAudioDeviceState> {
  static constexpr std::string_view name = "ScopeAudioDeviceState";
  static constexpr auto fields = std::tuple{
      field("selected_index", &manager::dto::ScopeAudioDeviceState::selected_index),
      field("effective_index", &manager::dto::ScopeAudioDeviceState::effective_index),
      field("effective_from", &manager::dto::ScopeAudioDeviceState::effective_from),
  };
};

template <>
struct record::Record<manager::dto::ScopeAudioProcessingState> {
  static constexpr std::string_view name = "ScopeAudioProcessingState";
  static constexpr auto fields = std::tuple{
      field("value", &manager::dto::ScopeAudioProcessingState::value),
      field("effective_value", &manager::dto::ScopeAudioProcessingState::effective_value),
      field("effective_from", &manager::dto::ScopeAudioProcessingState::effective_from),
      field("is_following", &manager::dto::ScopeAudioProcessingState::is_following),
  };
};

template <>
struct record::Record<manager::dto::Segment> {
  static constexpr std::string_view name = "Segment";
  // matrix and image_url are left out when absent, and transform when it equals its default.
  static constexpr auto fields = std::tuple{
      field("id", &manager::dto::Segment::id),
      field("name", &manager::dto::Segment::name),
      field("segment_type", &manager::dto::Segment::segment_type),
      field("leds_count", &manager::dto::Segment::leds_count),
      field("matrix", &manager::dto::Segment::matrix).omit_if_none(),
      field("image_url", &manager::dto::Segment::image_url).omit_if_none(),
      field("transform", &manager::dto::Segment::transform).omit_if_default(),
      field("brightness", &manager::dto::Segment::brightness),
      field("mode", &manager::dto::Segment::mode),
      field("power", &manager::dto::Segment::power),
  };
};

template <>
struct record::Record<manager::dto::OutputPort> {
  static constexpr std::string_view name = "OutputPort";
  // name is always written; nickname and default_effect only when set.
  static constexpr auto fields = std::tuple{
      field("id", &manager::dto::OutputPort::id),
      field("name", &manager::dto::OutputPort::name),
      field("nickname", &manager::dto::OutputPort::nickname).omit_if_none(),
      field("output_type", &manager::dto::OutputPort::output_type),
      field("leds_count", &manager::dto::OutputPort::leds_count),
      field("matrix", &manager::dto::OutputPort::matrix).omit_if_none(),
      field("transform", &manager::dto::OutputPort::transform).omit_if_default(),
      field("capabilities", &manager::dto::OutputPort::capabilities),
      field("default_effect", &manager::dto::OutputPort::default_effect).omit_if_none(),
      field("segments", &manager::dto::OutputPort::segments),
      field("brightness", &manager::dto::OutputPort::brightness),
      field("mode", &manager::dto::OutputPort::mode),
      field("power", &manager::dto::OutputPort::power),
  };
};

template <>
struct record::Record<manager::dto::DeviceRuntimeStats> {
  static constexpr std::string_view name = "DeviceRuntimeStats";
  // A single field, device_fps.
  static constexpr auto fields = std::tuple{field("device_fps", &manager::dto::DeviceRuntimeStats::device_fps)};
};

template <>
struct record::Record<manager::dto::DeviceConflictState> {
  static constexpr std::string_view name = "DeviceConflictState";
  static constexpr auto fields = std::tuple{
      field("active_processes", &manager::dto::DeviceConflictState::active_processes),
      field("ignored", &manager::dto::DeviceConflictState::ignored),
  };
};

template <>
struct record::Record<manager::dto::DeviceDisabledReason> {
  static constexpr std::string_view name = "DeviceDisabledReason";
  static constexpr auto fields = std::tuple{
      field("kind", &manager::dto::DeviceDisabledReason::kind),
      field("processes", &manager::dto::DeviceDisabledReason::processes),
  };
};

template <>
struct record::Record<manager::dto::DeviceSettingsState> {
  static constexpr std::string_view name = "DeviceSettingsState";
  static constexpr auto fields = std::tuple{
      field("params", &manager::dto::DeviceSettingsState::params),
      field("values", &manager::dto::DeviceSettingsState::values),
  };
};

template <>
struct record::Record<manager::dto::DeviceControllerOption> {
  static constexpr std::string_view name = "DeviceControllerOption";
  static constexpr auto fields = std::tuple{
      field("id", &manager::dto::DeviceControllerOption::id),
      field("name", &manager::dto::DeviceControllerOption::name),
      field("is_native", &manager::dto::DeviceControllerOption::is_native),
      field("is_active", &manager::dto::DeviceControllerOption::is_active),
  };
};

template <>
struct record::Record<manager::dto::Device> {
  static constexpr std::string_view name = "Device";
  // Keys are written in this order. disabled is always present, while disabled_reason appears only
  // when set, which after apply_conflict means only while the device is disabled.
  static constexpr auto fields = std::tuple{
      field("port", &manager::dto::Device::port),
      field("manufacturer", &manager::dto::Device::manufacturer),
      field("model", &manager::dto::Device::model),
      field("name", &manager::dto::Device::name),
      field("nickname", &manager::dto::Device::nickname).omit_if_none(),
      field("description", &manager::dto::Device::description),
      field("id", &manager::dto::Device::id),
      field("serial_id", &manager::dto::Device::serial_id),
      field("device_type", &manager::dto::Device::device_type),
      field("image_url", &manager::dto::Device::image_url).omit_if_none(),
      field("conflict_metadata", &manager::dto::Device::conflict_metadata)
          .omit_if([](const interface::DeviceConflictMetadata& m) {
            // Left out when the controller declares no conflicting processes and no
            // troubleshooting link.
            return m.conflicting_processes.empty() && !m.troubleshooting_url.has_value();
          }),
      field("disabled", &manager::dto::Device::disabled),
      field("disabled_reason", &manager::dto::Device::disabled_reason).omit_if_none(),
      field("conflict_state", &manager::dto::Device::conflict_state)
          .omit_if([](const manager::dto::DeviceConflictState& s) { return s.active_processes.empty() && !s.ignored; }),
      field("active_controller_id", &manager::dto::Device::active_controller_id),
      field("controller_selection_mode", &manager::dto::Device::controller_selection_mode),
      field("available_controllers", &manager::dto::Device::available_controllers),
      field("settings", &manager::dto::Device::settings)
          .omit_if([](const manager::dto::DeviceSettingsState& s) { return s.params.empty(); }),
      field("runtime_stats", &manager::dto::Device::runtime_stats),
      field("brightness", &manager::dto::Device::brightness),
      field("outputs", &manager::dto::Device::outputs),
      field("mode", &manager::dto::Device::mode),
      field("power", &manager::dto::Device::power),
  };
};

template <>
struct record::Record<manager::dto::LedLockInfo> {
  static constexpr std::string_view name = "LedLockInfo";
  static constexpr auto fields = std::tuple{
      field("led_index", &manager::dto::LedLockInfo::led_index),
      field("owner", &manager::dto::LedLockInfo::owner),
      field("color", &manager::dto::LedLockInfo::color),
  };
};

template <>
struct record::Record<manager::dto::OutputLedLocks> {
  static constexpr std::string_view name = "OutputLedLocks";
  // locked_led_count is written next to the list; OutputLedLocks::of keeps the two equal.
  static constexpr auto fields = std::tuple{
      field("port", &manager::dto::OutputLedLocks::port),
      field("output_id", &manager::dto::OutputLedLocks::output_id),
      field("locked_led_count", &manager::dto::OutputLedLocks::locked_led_count),
      field("locked_leds", &manager::dto::OutputLedLocks::locked_leds),
  };
};
