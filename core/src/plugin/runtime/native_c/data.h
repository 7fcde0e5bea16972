#pragma once

// Conversions between the service's records and the records of the native interface. A record the
// host hands to a plug-in comes with an owner that keeps its copied texts and arrays alive; owners
// cannot be moved, so the pointers inside their record stay valid until the owner is dropped, right
// after the plug-in call returns.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/corvane_plugin.h"
#include "interface/controller.h"
#include "interface/geometry.h"
#include "interface/identity.h"

namespace native_c::data {

// Texts handed to plug-ins: NUL characters are left out and a NUL that `len` does not count follows.
class OwnedTexts {
 public:
  OwnedTexts() = default;
  OwnedTexts(const OwnedTexts&) = delete;
  OwnedTexts& operator=(const OwnedTexts&) = delete;

  CorvaneStr add(std::string_view text);
  // Absent (null, length 0) for none.
  CorvaneStr add_optional(const std::optional<std::string>& text);

 private:
  std::deque<std::string> texts_;  // a deque never moves what it holds
};

// A text as a NUL-terminated copy and a CorvaneStr over it.
class NativeStr {
 public:
  explicit NativeStr(std::string_view text);
  NativeStr(const NativeStr&) = delete;
  NativeStr& operator=(const NativeStr&) = delete;
  CorvaneStr str() const { return {copy_.c_str(), copy_.size()}; }
  const std::string& text() const { return copy_; }

 private:
  std::string copy_;
};

struct NativeCandidateData {
  explicit NativeCandidateData(const interface::HardwareCandidate& candidate);
  NativeCandidateData(const NativeCandidateData&) = delete;
  NativeCandidateData& operator=(const NativeCandidateData&) = delete;

  CorvaneCandidate record{};
  OwnedTexts texts;
};

struct NativeFrameData {
  explicit NativeFrameData(std::span<const interface::OutputFrame> frames);
  NativeFrameData(const NativeFrameData&) = delete;
  NativeFrameData& operator=(const NativeFrameData&) = delete;

  const CorvaneFrame* data() const { return records.empty() ? nullptr : records.data(); }
  std::size_t size() const { return records.size(); }

  OwnedTexts ids;
  std::vector<std::vector<std::uint8_t>> colors;  // 3 bytes per LED
  std::vector<CorvaneFrame> records;
};

// One frame delivery of an extension's own device: the device key and one record per output.
struct NativeFrameDeliveryData {
  NativeFrameDeliveryData(std::string_view device_key, std::span<const interface::OutputFrame> frames)
      : key(device_key), frames(frames) {}
  NativeFrameDeliveryData(const NativeFrameDeliveryData&) = delete;
  NativeFrameDeliveryData& operator=(const NativeFrameDeliveryData&) = delete;

  NativeStr key;
  NativeFrameData frames;
};

struct NativeOutputDefinitionData {
  explicit NativeOutputDefinitionData(const interface::OutputPortDefinition& output);
  NativeOutputDefinitionData(const NativeOutputDefinitionData&) = delete;
  NativeOutputDefinitionData& operator=(const NativeOutputDefinitionData&) = delete;

  CorvaneOutputDefinition record{};  // matrix points at `matrix` when the output has one
  OwnedTexts texts;
  CorvaneMatrix matrix{};
  std::vector<std::int64_t> cells;
  std::vector<std::size_t> allowed;
};

// A controller's device information as a plug-in reported it: absent or empty texts are none.
struct NativeDeviceInfo {
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial_id;
  std::optional<std::string> description;
  interface::DeviceType device_type = interface::DeviceType::Light;
  std::optional<std::string> image_url;
  std::optional<std::string> controller_id;
  std::optional<std::string> controller_name;
  std::optional<std::string> device_path;
  bool operator==(const NativeDeviceInfo&) const = default;
};

inline NativeCandidateData candidate_to_ffi(const interface::HardwareCandidate& candidate) {
  return NativeCandidateData(candidate);
}
inline NativeFrameData frame_to_ffi(std::span<const interface::OutputFrame> frames) { return NativeFrameData(frames); }
inline NativeFrameDeliveryData frame_delivery_to_ffi(std::string_view device_key,
                                                     std::span<const interface::OutputFrame> frames) {
  return NativeFrameDeliveryData(device_key, frames);
}
inline NativeOutputDefinitionData output_definition_to_ffi(const interface::OutputPortDefinition& output) {
  return NativeOutputDefinitionData(output);
}
inline NativeStr str_to_ffi(std::string_view text) { return NativeStr(text); }

// The definition, or "matrix dimensions overflow" / "matrix map pointer is null or shorter than
// width*height". Reads exactly width x height matrix cells.
std::expected<interface::OutputPortDefinition, std::string> output_definition_from_ffi(
    const CorvaneOutputDefinition& output);

NativeDeviceInfo device_info_from_ffi(const CorvaneDeviceInfo& info);

// Codes are not enum positions: 1 Motherboard .. 21 Unknown by the interface's table; 0 and every
// other code is Light.
interface::DeviceType device_type_from_code(std::uint32_t code);
std::uint32_t device_type_code(interface::DeviceType type);

// 0 single, 1 linear, 2 matrix, 3 preset; any other value is linear.
interface::SegmentType output_type_from_code(std::uint32_t code);
std::uint32_t output_type_code(interface::SegmentType type);

}  // namespace native_c::data
