#pragma once

// The record an extension registers a device of its own with: every key with its default and the
// rule each binding reads it by, in one table. The Lua and the native reader walk the table in its
// order, read each key by their rule into RegistrationValues, and `build_proxy_device_info` fills in
// the defaults.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/operations/persist.h"
#include "extension/proxy_controller.h"
#include "interface/geometry.h"

namespace extension_ops {

// The largest LED count an extension may ask for (a registered count, a count it sets): the
// largest the service previews.
inline constexpr std::uint64_t MAX_EXTENSION_LEDS = 65536;
// A matrix of more cells than this is no matrix.
inline constexpr std::uint64_t MAX_MATRIX_CELLS = std::uint64_t{1} << 20;
// "No maximum" as each binding stores it.
inline constexpr std::uint64_t LUA_NO_MAXIMUM = 0x7fff'ffff'ffff'ffffULL;
inline constexpr std::uint64_t NATIVE_NO_MAXIMUM = 0xffff'ffff'ffff'ffffULL;

// "leds_count <count> exceeds maximum 65536" above MAX_EXTENSION_LEDS.
std::expected<void, std::string> check_leds_count(std::uint64_t count);

// How a binding reads one key.
enum class KeyRule : std::uint8_t {
  RequiredText,        // a string (Lua: a number converts); otherwise the call fails
  Text,                // a string (Lua: a number converts); anything else is absent
  TextOrEmpty,         // as Text, but a present key of another type gives the empty string
  TrimmedText,         // as Text, trimmed; blank is absent
  DeviceTypeExact,     // lower-cased name of the type table; anything else is absent
  DeviceTypeLoose,     // lower-cased, "-" read as "_", then the type table
  ProcessesSorted,     // string or array of convertible values (else an error); trimmed, sorted, unique
  ProcessesKept,       // string or array: its strings trimmed, blanks dropped, order and repeats kept
  OutputSequence,      // a table: its table elements are outputs, others skipped
  OutputArray,         // an array: every element is an output (a non-object one of defaults only)
  ClampedInteger,      // an integer; 0 or less gives 0
  NonNegativeInteger,  // an unsigned integer; anything else is absent
  OutputTypeLua,       // "single", "matrix"; anything else is linear
  OutputTypeNative,    // "single", "matrix", "preset"; anything else is linear
  Truthy,              // anything but nil and false is true
  JsonTrue,            // only true is true
  IntegerList,         // the non-negative integer elements; none when there are none
  LuaMatrix,           // the Lua matrix reader; an unusable matrix is absent
  NativeMatrix,        // the native matrix reader; an unusable matrix is absent
};

// What a key takes when it is absent or unusable.
enum class KeyDefault : std::uint8_t {
  Required,
  ControllerPort,
  Vendor,         // "vendor", else the empty string
  Empty,          // the empty string
  Model,          // the model
  ExtensionId,    // "extension." and the registering extension's id
  Light,          // DeviceType::Light
  None,
  EmptyList,
  NoOutputs,
  OutputId,       // "default"
  TheId,          // the output's id
  Zero,
  Linear,
  False,
  NoMaximum,      // LUA_NO_MAXIMUM or NATIVE_NO_MAXIMUM
};

enum class DeviceKey : std::uint8_t {
  ControllerPort, DevicePath, Nickname, Manufacturer, Vendor, Model, SerialId, Description, ControllerId,
  DeviceType, ImageUrl, ConflictingProcesses, TroubleshootingUrl, Outputs,
};

enum class OutputKey : std::uint8_t {
  Id, Name, LedsCount, OutputType, Editable, MinTotalLeds, MaxTotalLeds, AllowedTotalLeds, Matrix, DefaultEffect,
};

template <class Field>
struct KeyRow {
  std::string_view key;
  Field field;
  KeyDefault fallback;
  KeyRule lua;
  KeyRule native;
};

// The device keys, in the order the Lua binding reads them.
inline constexpr std::array<KeyRow<DeviceKey>, 14> DEVICE_KEYS = {{
    {"controller_port", DeviceKey::ControllerPort, KeyDefault::Required, KeyRule::RequiredText, KeyRule::RequiredText},
    {"device_path", DeviceKey::DevicePath, KeyDefault::ControllerPort, KeyRule::Text, KeyRule::Text},
    {"nickname", DeviceKey::Nickname, KeyDefault::None, KeyRule::Text, KeyRule::Text},
    {"manufacturer", DeviceKey::Manufacturer, KeyDefault::Vendor, KeyRule::Text, KeyRule::TextOrEmpty},
    {"vendor", DeviceKey::Vendor, KeyDefault::Empty, KeyRule::Text, KeyRule::Text},
    {"model", DeviceKey::Model, KeyDefault::Empty, KeyRule::Text, KeyRule::Text},
    {"serial_id", DeviceKey::SerialId, KeyDefault::Empty, KeyRule::Text, KeyRule::Text},
    {"description", DeviceKey::Description, KeyDefault::Model, KeyRule::Text, KeyRule::Text},
    {"controller_id", DeviceKey::ControllerId, KeyDefault::ExtensionId, KeyRule::Text, KeyRule::Text},
    {"device_type", DeviceKey::DeviceType, KeyDefault::Light, KeyRule::DeviceTypeExact, KeyRule::DeviceTypeLoose},
    {"image_url", DeviceKey::ImageUrl, KeyDefault::None, KeyRule::TrimmedText, KeyRule::Text},
    {"conflicting_processes", DeviceKey::ConflictingProcesses, KeyDefault::EmptyList, KeyRule::ProcessesSorted,
     KeyRule::ProcessesKept},
    {"troubleshooting_url", DeviceKey::TroubleshootingUrl, KeyDefault::None, KeyRule::TrimmedText,
     KeyRule::TrimmedText},
    {"outputs", DeviceKey::Outputs, KeyDefault::NoOutputs, KeyRule::OutputSequence, KeyRule::OutputArray},
}};

// The keys of one element of "outputs".
inline constexpr std::array<KeyRow<OutputKey>, 10> OUTPUT_KEYS = {{
    {"id", OutputKey::Id, KeyDefault::OutputId, KeyRule::Text, KeyRule::Text},
    {"name", OutputKey::Name, KeyDefault::TheId, KeyRule::Text, KeyRule::Text},
    {"leds_count", OutputKey::LedsCount, KeyDefault::Zero, KeyRule::ClampedInteger, KeyRule::NonNegativeInteger},
    {"output_type", OutputKey::OutputType, KeyDefault::Linear, KeyRule::OutputTypeLua, KeyRule::OutputTypeNative},
    {"editable", OutputKey::Editable, KeyDefault::False, KeyRule::Truthy, KeyRule::JsonTrue},
    {"min_total_leds", OutputKey::MinTotalLeds, KeyDefault::Zero, KeyRule::ClampedInteger,
     KeyRule::NonNegativeInteger},
    {"max_total_leds", OutputKey::MaxTotalLeds, KeyDefault::NoMaximum, KeyRule::ClampedInteger,
     KeyRule::NonNegativeInteger},
    {"allowed_total_leds", OutputKey::AllowedTotalLeds, KeyDefault::None, KeyRule::IntegerList,
     KeyRule::IntegerList},
    {"matrix", OutputKey::Matrix, KeyDefault::None, KeyRule::LuaMatrix, KeyRule::NativeMatrix},
    {"default_effect", OutputKey::DefaultEffect, KeyDefault::None, KeyRule::Text, KeyRule::Text},
}};

// What a reader found for one output; an absent member takes the key's default.
struct OutputValues {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> leds_count;
  std::optional<interface::SegmentType> output_type;
  std::optional<bool> editable;
  std::optional<std::uint64_t> min_total_leds;
  std::optional<std::uint64_t> max_total_leds;
  std::optional<std::vector<std::uint64_t>> allowed_total_leds;
  std::optional<interface::MatrixMap> matrix;
  std::optional<std::string> default_effect;
};

// What a reader found for the device.
struct RegistrationValues {
  std::string controller_port;
  std::optional<std::string> device_path;
  std::optional<std::string> nickname;
  std::optional<std::string> manufacturer;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial_id;
  std::optional<std::string> description;
  std::optional<std::string> controller_id;
  std::optional<interface::DeviceType> device_type;
  std::optional<std::string> image_url;
  std::optional<std::vector<std::string>> conflicting_processes;
  std::optional<std::string> troubleshooting_url;
  std::vector<OutputValues> outputs;
};

// Where a text of the device goes.
std::optional<std::string>* text_slot(RegistrationValues& values, DeviceKey key);
std::optional<std::string>* text_slot(OutputValues& values, OutputKey key);

// The device type of a name by the exact table (lower-cased only) or the loose one (lower-cased,
// "-" read as "_"); none for other names.
std::optional<interface::DeviceType> device_type_by_name(std::string_view name, KeyRule rule);
// The output type of a name by the binding's rule.
interface::SegmentType output_type_by_name(std::string_view name, KeyRule rule);
// A text trimmed of white space; none when blank.
std::optional<std::string> normalize_optional_text(std::optional<std::string> text);
// Trimmed names without blanks; sorted and unique for ProcessesSorted.
std::vector<std::string> normalize_process_names(std::vector<std::string> names, KeyRule rule);

// The device the values describe, with every default filled in; "leds_count <n> exceeds maximum
// <m>" for an output count above MAX_EXTENSION_LEDS.
std::expected<plugin::extension::ProxyDeviceInfo, std::string> build_proxy_device_info(RegistrationValues values,
                                                                                       std::string_view plugin_id,
                                                                                       Binding binding);

}  // namespace extension_ops
