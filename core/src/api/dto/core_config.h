#pragma once

// The service-wide settings stored in "core.json": layout version, screen-capture sampling,
// linked control and its effect setup, and the global keyboard shortcuts.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/screen_region.h"
#include "record/record.h"
#include "resource/audio/processing.h"
#include "resource/screen/limits.h"
#include "record/unit_variant.h"

namespace api::dto {

inline constexpr std::uint32_t CORE_CONFIG_SCHEMA_VERSION = 3;
inline constexpr std::uint32_t DEFAULT_CAPTURE_MAX_PIXELS = screen::DEFAULT_CAPTURE_MAX_PIXELS;
inline constexpr std::uint8_t DEFAULT_CAPTURE_FPS = screen::DEFAULT_CAPTURE_FPS;
// The name of this platform's one screen-capture method, as "core.json" stores it.
inline constexpr std::string_view DEFAULT_CAPTURE_METHOD = screen::DEFAULT_CAPTURE_METHOD;

struct ScreenCaptureConfigDto {
  std::uint32_t max_pixels = DEFAULT_CAPTURE_MAX_PIXELS;  // pixel budget for sampling a frame
  std::uint8_t fps = DEFAULT_CAPTURE_FPS;                 // as read; start-up limits it to 1 to 60
  std::string method{DEFAULT_CAPTURE_METHOD};
  bool operator==(const ScreenCaptureConfigDto&) const = default;
};

// The screen region and its rectangle belong to the device model; the settings records use them.
using interface::PixelRect;
using interface::ScreenRegion;

// Effect id to that effect's parameter object. Read from a JSON object whose values must be
// objects; an effect id given twice keeps the later value. Written in effect id order.
struct EffectParams : std::map<std::string, nlohmann::json> {
  using std::map<std::string, nlohmann::json>::map;
};

// The effect setup that linked control applies to every device.
struct LinkedControlConfigDto {
  std::optional<std::string> selected;  // effect id
  EffectParams params;
  std::uint8_t brightness = 100;        // percent
  std::optional<std::uint64_t> screen_index;
  ScreenRegion screen_region;
  std::optional<std::uint64_t> audio_device_index;
  processing::AudioProcessingSettings audio_settings;
  bool operator==(const LinkedControlConfigDto&) const = default;
};

enum class ShortcutAction : std::uint8_t {
  TurnAllLightsOn,
  TurnAllLightsOff,
  ToggleAllLights,
  IncreaseAllBrightness,
  DecreaseAllBrightness,
};

inline constexpr std::array<ShortcutAction, 5> ALL_SHORTCUT_ACTIONS = {
    ShortcutAction::TurnAllLightsOn, ShortcutAction::TurnAllLightsOff, ShortcutAction::ToggleAllLights,
    ShortcutAction::IncreaseAllBrightness, ShortcutAction::DecreaseAllBrightness};

std::string_view default_accelerator(ShortcutAction action);

struct ShortcutBindingDto {
  ShortcutAction action = ShortcutAction::TurnAllLightsOn;
  std::optional<std::string> accelerator;  // key names joined by "+", stored as written
  bool operator==(const ShortcutBindingDto&) const = default;
};

struct ShortcutConfigDto {
  std::vector<ShortcutBindingDto> bindings;

  // One binding per action in enumeration order, accelerators trimmed; the last binding of an
  // action wins and a blank accelerator counts as none.
  ShortcutConfigDto normalized() const;
  // The normalised bindings with every missing accelerator taken from the default table.
  ShortcutConfigDto effective() const;

  bool operator==(const ShortcutConfigDto&) const = default;
};

struct CoreConfigDto {
  std::uint32_t schema_version = CORE_CONFIG_SCHEMA_VERSION;
  ScreenCaptureConfigDto screen_capture;
  bool linked_control = false;  // linked control on or off; its setup is stored either way
  LinkedControlConfigDto linked_control_state;
  ShortcutConfigDto shortcuts = ShortcutConfigDto{}.effective();

  static CoreConfigDto default_for_platform() { return {}; }

  bool operator==(const CoreConfigDto&) const = default;
};

}  // namespace api::dto

template <>
struct record::EnumNames<api::dto::ScreenRegion::Kind> {
  static constexpr std::array<std::string_view, 6> names = {"full", "top", "bottom", "left", "right", "custom"};
};

template <>
struct record::EnumNames<api::dto::ShortcutAction> {
  static constexpr std::array<std::string_view, 5> names = {
      "turn_all_lights_on", "turn_all_lights_off", "toggle_all_lights", "increase_all_brightness",
      "decrease_all_brightness"};
};

template <>
struct record::Codec<api::dto::ShortcutAction> : record::UnitVariantCodec<api::dto::ShortcutAction> {};

// An object tagged by "kind" (anywhere in the object; "custom" also needs "x", "y", "width" and
// "height", other kinds skip further members), or an array of the kind and, for "custom", the four
// numbers. Written with "kind" first.
template <>
struct record::Codec<api::dto::ScreenRegion> {
  static std::string expecting() { return "internally tagged enum ScreenRegion"; }
  static Status read(NodeRef node, api::dto::ScreenRegion& out);
  static nlohmann::ordered_json write(const api::dto::ScreenRegion& value);
};

template <>
struct record::Codec<api::dto::EffectParams> {
  static std::string expecting() { return "a map"; }
  static Status read(NodeRef node, api::dto::EffectParams& out);
  static nlohmann::ordered_json write(const api::dto::EffectParams& value);
};

template <>
struct record::Record<api::dto::PixelRect> {
  using T = api::dto::PixelRect;
  static constexpr std::string_view name = "PixelRect";
  static constexpr auto fields = std::tuple{
      field("x", &T::x),
      field("y", &T::y),
      field("width", &T::width),
      field("height", &T::height),
  };
};

template <>
struct record::Record<api::dto::ScreenCaptureConfigDto> {
  using T = api::dto::ScreenCaptureConfigDto;
  static constexpr std::string_view name = "ScreenCaptureConfigDto";
  static constexpr auto fields = std::tuple{
      field("maxPixels", &T::max_pixels),
      field("fps", &T::fps),
      field("method", &T::method),
  };
};

template <>
struct record::Record<api::dto::LinkedControlConfigDto> {
  using T = api::dto::LinkedControlConfigDto;
  static constexpr std::string_view name = "LinkedControlConfigDto";
  // "screenIndex" and "audioDeviceIndex" keep their positions even though they may be null.
  static constexpr std::size_t min_length = 6;
  static constexpr auto fields = std::tuple{
      field("selected", &T::selected),
      field("params", &T::params).defaulted(),
      field("brightness", &T::brightness).defaulted(),
      field("screenIndex", &T::screen_index).omit_if_none(),
      field("screenRegion", &T::screen_region).defaulted().omit_if(
          [](const api::dto::ScreenRegion& region) { return region.kind == api::dto::ScreenRegion::Kind::Full; }),
      field("audioDeviceIndex", &T::audio_device_index).omit_if_none(),
      field("audioSettings", &T::audio_settings).defaulted().omit_if(
          [](const processing::AudioProcessingSettings& settings) { return settings.is_default(); }),
  };
};

template <>
struct record::Record<api::dto::ShortcutBindingDto> {
  using T = api::dto::ShortcutBindingDto;
  static constexpr std::string_view name = "ShortcutBindingDto";
  static constexpr std::size_t min_length = 1;
  static constexpr auto fields = std::tuple{
      field("action", &T::action),
      field("accelerator", &T::accelerator).omit_if_none(),
  };
};

template <>
struct record::Record<api::dto::ShortcutConfigDto> {
  using T = api::dto::ShortcutConfigDto;
  static constexpr std::string_view name = "ShortcutConfigDto";
  static constexpr std::size_t min_length = 0;
  static constexpr auto fields = std::tuple{field("bindings", &T::bindings).defaulted()};
};

template <>
struct record::Record<api::dto::CoreConfigDto> {
  using T = api::dto::CoreConfigDto;
  static constexpr std::string_view name = "CoreConfigDto";
  static constexpr std::size_t min_length = 2;
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("screenCapture", &T::screen_capture),
      field("linkedControl", &T::linked_control).defaulted(),
      field("linkedControlState", &T::linked_control_state).defaulted(),
      field("shortcuts", &T::shortcuts).defaulted(),
  };
};
