#pragma once

// What a device looks like to the rest of the service: the outputs a controller declares, the
// segments an output is divided into, matrix layouts with their mirroring, what may be changed about
// an output, LED colours, device categories and conflicting programs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace interface {

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Color&) const = default;
};

// The kind of a segment, and also of an output.
enum class SegmentType { Single, Linear, Matrix, Preset };

struct LayoutTransform {
  bool flip_horizontal = false;  // mirrors matrix columns; reverses a strip
  bool flip_vertical = false;    // mirrors matrix rows; no effect on a strip
  bool operator==(const LayoutTransform&) const = default;
};

// A grid of width x height cells stored row by row; each cell holds the index of an LED of its owner,
// or a negative value (-1) for a cell without an LED.
struct MatrixMap {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::int64_t> map;
  bool operator==(const MatrixMap&) const = default;
};

struct SegmentDefinition {
  std::string id;
  std::string name;
  SegmentType segment_type = SegmentType::Single;
  std::uint64_t leds_count = 0;
  std::optional<MatrixMap> matrix;
  std::optional<std::string> image_url;  // carried unchanged to clients
  LayoutTransform transform;
  bool operator==(const SegmentDefinition&) const = default;
};

struct OutputCapabilities {
  bool editable = false;  // may the user change the LED count and the segments at all
  std::uint64_t min_total_leds = 0;
  std::uint64_t max_total_leds = 0;
  std::optional<std::vector<std::uint64_t>> allowed_total_leds;  // when present, the only counts accepted
  bool operator==(const OutputCapabilities&) const = default;
};

// One output as its controller declares it. Clients see it through the output record.
struct OutputPortDefinition {
  std::string id;
  std::string name;
  SegmentType output_type = SegmentType::Single;
  std::uint64_t leds_count = 0;
  std::optional<MatrixMap> matrix;
  LayoutTransform transform;
  OutputCapabilities capabilities;
  std::optional<std::string> default_effect;
  bool operator==(const OutputPortDefinition&) const = default;
};

struct DeviceConflictMetadata {
  std::vector<std::string> conflicting_processes;
  std::optional<std::string> troubleshooting_url;
  bool operator==(const DeviceConflictMetadata&) const = default;
};

enum class DeviceType {
  Motherboard,
  Dram,
  Gpu,
  Cooler,
  LedStrip,
  Keyboard,
  Mouse,
  MouseMat,
  Headset,
  HeadsetStand,
  Gamepad,
  Light,
  Speaker,
  Virtual,
  Storage,
  Case,
  Microphone,
  Accessory,
  Keypad,
  Laptop,
  Monitor,
  Unknown,
};

// The one way text becomes a DeviceType: ASCII case is ignored and "-" counts as "_"; nothing is
// trimmed. "Unknown" and any other word give none.
std::optional<DeviceType> device_type_from_str_loose(std::string_view text);

// The effect pixel that a matrix cell shows, after mirroring: column x = cell mod width and row
// y = cell div width, flipped as the transform says, give pixel x + width * y. None for a cell
// outside the grid (also every cell of a grid with no columns or rows).
std::optional<std::size_t> matrix_pixel_for_cell(const MatrixMap& matrix, const LayoutTransform& transform,
                                                 std::size_t cell);

// Lays an effect's RGB pixels (three bytes each, row by row, width x height) onto LEDs through the
// matrix. Cells without an LED, cells naming an LED beyond `leds`, cells beyond width x height and
// pixels beyond `pixels` are skipped.
void map_matrix_pixels(const MatrixMap& matrix, const LayoutTransform& transform,
                       std::span<const std::uint8_t> pixels, std::span<Color> leds);

}  // namespace interface

template <>
struct record::EnumNames<interface::SegmentType> {
  static constexpr std::array<std::string_view, 4> names = {"Single", "Linear", "Matrix", "Preset"};
};

template <>
struct record::EnumNames<interface::DeviceType> {
  static constexpr std::array<std::string_view, 22> names = {
      "Motherboard", "Dram",   "Gpu",     "Cooler",  "LedStrip",   "Keyboard",  "Mouse",  "MouseMat",
      "Headset",     "HeadsetStand", "Gamepad", "Light", "Speaker", "Virtual", "Storage", "Case",
      "Microphone",  "Accessory", "Keypad", "Laptop", "Monitor", "Unknown"};
};

template <>
struct record::Record<interface::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr auto fields = std::tuple{
      field("r", &interface::Color::r), field("g", &interface::Color::g), field("b", &interface::Color::b)};
};

template <>
struct record::Record<interface::LayoutTransform> {
  static constexpr std::string_view name = "LayoutTransform";
  static constexpr std::size_t min_length = 0;
  static constexpr auto fields = std::tuple{
      field("flip_horizontal", &interface::LayoutTransform::flip_horizontal).defaulted().omit_if_default(),
      field("flip_vertical", &interface::LayoutTransform::flip_vertical).defaulted().omit_if_default(),
  };
};

template <>
struct record::Record<interface::MatrixMap> {
  static constexpr std::string_view name = "MatrixMap";
  static constexpr auto fields = std::tuple{
      field("width", &interface::MatrixMap::width),
      field("height", &interface::MatrixMap::height),
      field("map", &interface::MatrixMap::map),
  };
};

template <>
struct record::Record<interface::SegmentDefinition> {
  static constexpr std::string_view name = "SegmentDefinition";
  static constexpr std::size_t min_length = 4;
  static constexpr auto fields = std::tuple{
      field("id", &interface::SegmentDefinition::id),
      field("name", &interface::SegmentDefinition::name),
      field("segment_type", &interface::SegmentDefinition::segment_type),
      field("leds_count", &interface::SegmentDefinition::leds_count),
      field("matrix", &interface::SegmentDefinition::matrix).omit_if_none(),
      field("image_url", &interface::SegmentDefinition::image_url).omit_if_none(),
      field("transform", &interface::SegmentDefinition::transform).defaulted().omit_if_default(),
  };
};

template <>
struct record::Record<interface::OutputCapabilities> {
  static constexpr std::string_view name = "OutputCapabilities";
  static constexpr auto fields = std::tuple{
      field("editable", &interface::OutputCapabilities::editable),
      field("min_total_leds", &interface::OutputCapabilities::min_total_leds),
      field("max_total_leds", &interface::OutputCapabilities::max_total_leds),
      field("allowed_total_leds", &interface::OutputCapabilities::allowed_total_leds),
  };
};

template <>
struct record::Record<interface::DeviceConflictMetadata> {
  static constexpr std::string_view name = "DeviceConflictMetadata";
  static constexpr auto fields = std::tuple{
      field("conflicting_processes", &interface::DeviceConflictMetadata::conflicting_processes),
      field("troubleshooting_url", &interface::DeviceConflictMetadata::troubleshooting_url).omit_if_none(),
  };
};
