/*
 * Converts between the service's controller records and the native interface's C records, in both
 * directions. Going out, each owner struct copies texts into an OwnedTexts deque and arrays into
 * its own vectors, then points its C record at those copies, so the record is usable only while
 * the owner lives. Coming in, output definitions and device info are copied out of plug-in memory
 * into owned service values, with defaults for missing ids and names and checks on matrix sizes.
 * Device-type and output-type codes map through a fixed table and switches that fall back to Light
 * and Linear.
 */
#include "plugin/runtime/native_c/data.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "plugin/runtime/native_c/abi.h"

namespace native_c::data {

namespace {

using interface::DeviceType;

// Index = code - 1.
constexpr std::array<DeviceType, 21> DEVICE_TYPE_CODES = {
    DeviceType::Motherboard, DeviceType::Dram,      DeviceType::Gpu,      DeviceType::Cooler,
    DeviceType::LedStrip,    DeviceType::Keyboard,  DeviceType::Mouse,    DeviceType::MouseMat,
    DeviceType::Headset,     DeviceType::HeadsetStand, DeviceType::Gamepad, DeviceType::Speaker,
    DeviceType::Virtual,     DeviceType::Storage,   DeviceType::Case,     DeviceType::Microphone,
    DeviceType::Accessory,   DeviceType::Keypad,    DeviceType::Laptop,   DeviceType::Monitor,
    DeviceType::Unknown,
};

// A null pointer or a zero length both count as no text, so a plug-in can leave an optional field
// zeroed; any other text is converted by abi::ffi_str_to_string_default.
std::optional<std::string> optional_text(CorvaneStr text) {
  if (text.data == nullptr || text.len == 0) return std::nullopt;
  return abi::ffi_str_to_string_default(text, "");
}

}  // namespace

// Appends a NUL-free copy and returns a view over it. emplace_back on a deque keeps earlier
// elements in place, so views returned by earlier calls stay valid. For example "a\0b" is stored
// as "ab" with len 2, and c_str() supplies the terminating NUL.
CorvaneStr OwnedTexts::add(std::string_view text) {
  std::string& copy = texts_.emplace_back();
  copy.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') copy.push_back(c);
  }
  return {copy.c_str(), copy.size()};
}

CorvaneStr OwnedTexts::add_optional(const std::optional<std::string>& text) {
  if (!text) return {nullptr, 0};
  return add(std::string_view(*text));
}

// Drops NUL characters like OwnedTexts::add, so `len` and the terminator agree on where the text
// ends.
NativeStr::NativeStr(std::string_view text) {
  copy_.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') copy_.push_back(c);
  }
}

NativeCandidateData::NativeCandidateData(const interface::HardwareCandidate& candidate) {
  std::visit(
      [&](const auto& device) {
        using T = std::decay_t<decltype(device)>;
        // A serial port has only a port name, so it serves as both id and path, and there is no
        // serial number; vendor and product ids are flagged present only when known.
        if constexpr (std::is_same_v<T, interface::SerialPortCandidate>) {
          record.kind = CORVANE_CANDIDATE_SERIAL;
          record.id = texts.add(device.port_name);
          record.path = texts.add(device.port_name);
          record.has_vendor_id = device.vendor_id.has_value();
          record.vendor_id = device.vendor_id.value_or(0);
          record.has_product_id = device.product_id.has_value();
          record.product_id = device.product_id.value_or(0);
          record.serial_number = {nullptr, 0};
        } else {
          // HID candidates always carry vendor and product ids, so both presence flags are set to
          // 1.
          record.kind = CORVANE_CANDIDATE_HID;
          record.id = texts.add(device.id);
          record.path = texts.add(device.path);
          record.has_vendor_id = 1;
          record.vendor_id = device.vendor_id;
          record.has_product_id = 1;
          record.product_id = device.product_id;
          record.serial_number = texts.add_optional(device.serial_number);
        }
        // Both alternatives have these optional fields; an absent interface number is sent as
        // has=0 with value 0.
        record.has_interface_number = device.interface_number.has_value();
        record.interface_number = device.interface_number.value_or(0);
        record.manufacturer = texts.add_optional(device.manufacturer);
        record.product = texts.add_optional(device.product);
      },
      candidate.kind);
}

NativeFrameData::NativeFrameData(std::span<const interface::OutputFrame> frames) {
  colors.reserve(frames.size());
  records.reserve(frames.size());
  for (const interface::OutputFrame& frame : frames) {
    // A colour is its three bytes R, G, B and nothing else, so the list copies as one block.
    static_assert(sizeof(interface::Color) == 3 && std::is_trivially_copyable_v<interface::Color>);
    // The buffer holds 3 bytes per LED and is filled with one memcpy; an output with no LEDs gets
    // an empty buffer and no copy.
    std::vector<std::uint8_t>& bytes = colors.emplace_back(frame.colors.size() * 3);
    if (!bytes.empty()) std::memcpy(bytes.data(), frame.colors.data(), bytes.size());
    // The record's length is the LED count, not the byte count: an output of 10 LEDs has 30 bytes
    // here and len 10. An empty output is sent as a null pointer.
    records.push_back(CorvaneFrame{ids.add(frame.output_id), bytes.empty() ? nullptr : bytes.data(),
                                   frame.colors.size()});
  }
}

// The record ends up pointing at this object's own members (texts, matrix, cells, allowed), which
// is why the type cannot be copied.
NativeOutputDefinitionData::NativeOutputDefinitionData(const interface::OutputPortDefinition& output) {
  record.id = texts.add(output.id);
  record.name = texts.add(output.name);
  record.output_type = output_type_code(output.output_type);
  record.leds_count = output.leds_count;
  // Without a matrix, record.matrix stays null from the zeroed record.
  if (output.matrix) {
    cells = output.matrix->map;
    matrix = CorvaneMatrix{output.matrix->width, output.matrix->height, cells.empty() ? nullptr : cells.data(),
                           cells.size()};
    // record.matrix points at the member `matrix`, whose map in turn points into `cells`; both
    // live as long as this owner.
    record.matrix = &matrix;
  }
  record.flip_horizontal = output.transform.flip_horizontal;
  record.flip_vertical = output.transform.flip_vertical;
  record.editable = output.capabilities.editable;
  record.min_total_leds = output.capabilities.min_total_leds;
  record.max_total_leds = output.capabilities.max_total_leds;
  // An absent or empty allowed list leaves the pointer null and the length 0.
  if (output.capabilities.allowed_total_leds && !output.capabilities.allowed_total_leds->empty()) {
    allowed.assign(output.capabilities.allowed_total_leds->begin(), output.capabilities.allowed_total_leds->end());
    record.allowed_total_leds = allowed.data();
    record.allowed_total_leds_len = allowed.size();
  }
  record.default_effect = texts.add_optional(output.default_effect);
}

// Everything is copied out of plug-in memory, so the result does not depend on the plug-in's
// buffers after this returns.
std::expected<interface::OutputPortDefinition, std::string> output_definition_from_ffi(
    const CorvaneOutputDefinition& output) {
  interface::OutputPortDefinition definition;
  // A missing id becomes "default", and a missing name falls back to the id.
  definition.id = abi::ffi_str_to_string_default(output.id, "default");
  definition.name = abi::ffi_str_to_string_default(output.name, definition.id);
  definition.output_type = output_type_from_code(output.output_type);
  definition.leds_count = output.leds_count;
  if (output.matrix != nullptr) {
    const CorvaneMatrix& matrix = *output.matrix;
    std::size_t cell_count = 0;
    // width x height is checked for overflow before it is used as a count; for example 4 x 3 gives
    // 12 cells.
    if (__builtin_mul_overflow(matrix.width, matrix.height, &cell_count)) {
      return std::unexpected("matrix dimensions overflow");
    }
    // map_len may exceed the cell count but not fall short: with 12 cells, map_len 15 is accepted
    // and only the first 12 are read, while map_len 10 is rejected.
    if (matrix.map == nullptr || matrix.map_len < cell_count) {
      return std::unexpected("matrix map pointer is null or shorter than width*height");
    }
    definition.matrix = interface::MatrixMap{matrix.width, matrix.height,
                                             std::vector<std::int64_t>(matrix.map, matrix.map + cell_count)};
  }
  definition.transform = {output.flip_horizontal != 0, output.flip_vertical != 0};
  definition.capabilities.editable = output.editable != 0;
  definition.capabilities.min_total_leds = output.min_total_leds;
  definition.capabilities.max_total_leds = output.max_total_leds;
  // A null pointer or zero length leaves allowed_total_leds absent rather than an empty list.
  if (output.allowed_total_leds != nullptr && output.allowed_total_leds_len > 0) {
    definition.capabilities.allowed_total_leds = std::vector<std::uint64_t>(
        output.allowed_total_leds, output.allowed_total_leds + output.allowed_total_leds_len);
  }
  definition.default_effect = optional_text(output.default_effect);
  return definition;
}

// Each text goes through optional_text, so empty texts become none, and the device type decodes
// through device_type_from_code.
NativeDeviceInfo device_info_from_ffi(const CorvaneDeviceInfo& info) {
  return NativeDeviceInfo{
      optional_text(info.manufacturer),    optional_text(info.model),
      optional_text(info.serial_id),       optional_text(info.description),
      device_type_from_code(info.device_type), optional_text(info.image_url),
      optional_text(info.controller_id),   optional_text(info.controller_name),
      optional_text(info.device_path),
  };
}

// Codes start at 1, so code 3 reads index 2, Gpu; 0 and anything above 21 give Light.
DeviceType device_type_from_code(std::uint32_t code) {
  if (code >= 1 && code <= DEVICE_TYPE_CODES.size()) return DEVICE_TYPE_CODES[code - 1];
  return DeviceType::Light;
}

// Inverse of the table lookup: Gpu is found at index 2 and returns 3. Light is not in the table,
// so it and any other type missing from it return CORVANE_DEVICE_LIGHT.
std::uint32_t device_type_code(DeviceType type) {
  const auto found = std::find(DEVICE_TYPE_CODES.begin(), DEVICE_TYPE_CODES.end(), type);
  if (found == DEVICE_TYPE_CODES.end()) return CORVANE_DEVICE_LIGHT;
  return static_cast<std::uint32_t>(found - DEVICE_TYPE_CODES.begin()) + 1;
}

// Unknown codes fall back to Linear rather than failing.
interface::SegmentType output_type_from_code(std::uint32_t code) {
  switch (code) {
    case CORVANE_OUTPUT_SINGLE: return interface::SegmentType::Single;
    case CORVANE_OUTPUT_MATRIX: return interface::SegmentType::Matrix;
    case CORVANE_OUTPUT_PRESET: return interface::SegmentType::Preset;
    default: return interface::SegmentType::Linear;
  }
}

std::uint32_t output_type_code(interface::SegmentType type) {
  switch (type) {
    case interface::SegmentType::Single: return CORVANE_OUTPUT_SINGLE;
    case interface::SegmentType::Linear: return CORVANE_OUTPUT_LINEAR;
    case interface::SegmentType::Matrix: return CORVANE_OUTPUT_MATRIX;
    case interface::SegmentType::Preset: return CORVANE_OUTPUT_PRESET;
  }
  // Reached only for a value outside the enum's named values, since each case returns.
  return CORVANE_OUTPUT_LINEAR;
}

}  // namespace native_c::data
