/*
 * Tests the native C plug-in ABI helpers. These cover parsing ABI tag strings, reading FFI string
 * views into std::string, mapping device-type codes, and converting output definitions, hardware
 * candidates, frames and device info between interface types and C records. The *_to_ffi functions
 * return owner objects, and their records point into storage those owners hold, as the matrix
 * pointer check shows.
 */
#include "plugin/runtime/native_c/abi.h"
#include "plugin/runtime/native_c/data.h"

#include <cstring>
#include <gtest/gtest.h>

namespace native_c {
namespace {

using abi::AbiKind;
using abi::NativeAbi;

// A C-linkage check function that returns a combined struct size. The test expects 248 + 152.
extern "C" size_t corvane_header_check_size(void);

TEST(NativeHeader, CompilesAsCWithTheSameLayout) {
  EXPECT_EQ(corvane_header_check_size(), 248u + 152u);
}

// The accepted form is optional surrounding whitespace, then one of "corvane-effect-c-v",
// "corvane-native-c-v", "corvane-controller-c-v" or "corvane-extension-c-v", then decimal digits
// only that fit in uint32. "native" maps to AbiKind::Generic. 4294967295 is accepted, and
// 4294967296, a sign, trailing letters or an inner space are rejected.
TEST(NativeAbiParse, AcceptsTheFourPrefixes) {
  struct Case {
    const char* text;
    std::optional<NativeAbi> expected;
  };
  const Case cases[] = {
      {"corvane-effect-c-v3", NativeAbi{AbiKind::Effect, 3}},
      {"  corvane-native-c-v2\t", NativeAbi{AbiKind::Generic, 2}},
      {"corvane-controller-c-v10", NativeAbi{AbiKind::Controller, 10}},
      {"corvane-extension-c-v3", NativeAbi{AbiKind::Extension, 3}},
      {"corvane-effect-c-v4294967295", NativeAbi{AbiKind::Effect, 4294967295u}},
      {"corvane-effect-c-v", std::nullopt},
      {"corvane-effect-c-v+3", std::nullopt},
      {"corvane-effect-c-v3a", std::nullopt},
      {"corvane-effect-c-v4294967296", std::nullopt},
      {"corvane-effect-c-v 3", std::nullopt},
      {"effect-c-v3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NativeAbi::parse(c.text), c.expected);
  }
}

// The byte 0xFF is replaced by U+FFFD, encoded as EF BF BD. A null pointer or a zero length gives
// the default.
TEST(NativeAbiText, InvalidUtf8BecomesReplacementAndAbsentGivesDefault) {
  const char bytes[] = {'a', '\xff', 'b'};
  EXPECT_EQ(abi::ffi_str_to_string_default({bytes, 3}, "x"), "a\xEF\xBF\xBD"
                                                               "b");
  EXPECT_EQ(abi::ffi_str_to_string_default({nullptr, 5}, "fallback"), "fallback");
  EXPECT_EQ(abi::ffi_str_to_string_default({bytes, 0}, "fallback"), "fallback");
}

// Codes 0 to 21 map one to one, with 0 as Light and 21 as Unknown. A code past the table, such as
// 22, falls back to Light. The loop checks that codes 1 to 21 never give Light and that each
// round-trips.
TEST(NativeData, DeviceTypeCodesFollowTheTableNotTheEnumOrder) {
  using interface::DeviceType;
  EXPECT_EQ(data::device_type_from_code(0), DeviceType::Light);
  EXPECT_EQ(data::device_type_from_code(1), DeviceType::Motherboard);
  EXPECT_EQ(data::device_type_from_code(12), DeviceType::Speaker);
  EXPECT_EQ(data::device_type_from_code(13), DeviceType::Virtual);
  EXPECT_EQ(data::device_type_from_code(21), DeviceType::Unknown);
  EXPECT_EQ(data::device_type_from_code(22), DeviceType::Light);
  for (std::uint32_t code = 1; code <= 21; ++code) {
    SCOPED_TRACE(code);
    EXPECT_NE(data::device_type_from_code(code), DeviceType::Light);
    EXPECT_EQ(data::device_type_code(data::device_type_from_code(code)), code);
  }
  EXPECT_EQ(data::device_type_code(DeviceType::Light), 0u);
}

// A zeroed record gets "default" for both id and name. Type code 7 reads as Linear, and the
// optional capabilities and default effect are absent. The matrix map must be non-null and at
// least width*height long, so 15 of 16 is rejected. SIZE_MAX * 2 is reported as overflow.
TEST(NativeData, OutputDefinitionDefaultsAndMatrixRules) {
  CorvaneOutputDefinition raw{};
  raw.output_type = 7;
  raw.leds_count = 16;
  auto plain = data::output_definition_from_ffi(raw);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "default");
  EXPECT_EQ(plain->name, "default");
  EXPECT_EQ(plain->output_type, interface::SegmentType::Linear);
  EXPECT_FALSE(plain->capabilities.allowed_total_leds);
  EXPECT_FALSE(plain->default_effect);

  std::int64_t cells[16] = {};
  CorvaneMatrix matrix{4, 4, cells, 15};
  raw.matrix = &matrix;
  EXPECT_EQ(data::output_definition_from_ffi(raw).error(), "matrix map pointer is null or shorter than width*height");
  matrix.map = nullptr;
  matrix.map_len = 16;
  EXPECT_EQ(data::output_definition_from_ffi(raw).error(), "matrix map pointer is null or shorter than width*height");
  CorvaneMatrix huge{SIZE_MAX, 2, cells, 16};
  raw.matrix = &huge;
  EXPECT_EQ(data::output_definition_from_ffi(raw).error(), "matrix dimensions overflow");

  // Exactly width x height cells are read, even when more are offered.
  std::int64_t more[6] = {0, 1, -1, 2, 99, 98};
  CorvaneMatrix small{2, 2, more, 6};
  raw.matrix = &small;
  raw.id = {"out", 3};
  const std::size_t allowed[] = {8, 16};
  raw.allowed_total_leds = allowed;
  raw.allowed_total_leds_len = 2;
  // The name was left empty, so it falls back to the id "out".
  auto read = data::output_definition_from_ffi(raw);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "out");
  EXPECT_EQ(read->matrix->map, (std::vector<std::int64_t>{0, 1, -1, 2}));
  EXPECT_EQ(read->capabilities.allowed_total_leds, (std::vector<std::uint64_t>{8, 16}));
}

TEST(NativeData, OutputDefinitionRoundTripsThroughTheOwner) {
  interface::OutputPortDefinition output;
  output.id = std::string("ma\0in", 5);
  output.name = "Main";
  output.output_type = interface::SegmentType::Matrix;
  output.leds_count = 4;
  output.matrix = interface::MatrixMap{2, 2, {0, 1, 2, -1}};
  output.transform.flip_vertical = true;
  output.capabilities = {true, 1, 8, std::vector<std::uint64_t>{4, 8}};
  output.default_effect = "rainbow";
  const auto owner = data::output_definition_to_ffi(output);
  EXPECT_EQ(owner.record.matrix, &owner.matrix);
  EXPECT_EQ(owner.record.id.len, 4u);
  EXPECT_EQ(owner.record.id.data[4], '\0');
  auto back = data::output_definition_from_ffi(owner.record);
  ASSERT_TRUE(back);
  output.id = "main";
  EXPECT_EQ(*back, output);
}

// A serial candidate takes both id and path from the port name, and its path is NUL-terminated.
// Absent optional fields give has_* flags of 0 and null text pointers. A HID candidate sets its
// flags. Its empty product gives length 0 rather than a null pointer check.
TEST(NativeData, CandidatesMapEveryField) {
  interface::HardwareCandidate serial{interface::SerialPortCandidate{"/dev/ttyS0", {}, {}, {}, {}, {}}};
  const auto plain = data::candidate_to_ffi(serial);
  EXPECT_EQ(plain.record.kind, CORVANE_CANDIDATE_SERIAL);
  EXPECT_EQ(std::string(plain.record.id.data, plain.record.id.len), "/dev/ttyS0");
  EXPECT_EQ(std::string(plain.record.path.data), "/dev/ttyS0");
  EXPECT_EQ(plain.record.has_vendor_id + plain.record.has_product_id + plain.record.has_interface_number, 0);
  EXPECT_EQ(plain.record.serial_number.data, nullptr);
  EXPECT_EQ(plain.record.manufacturer.data, nullptr);
  EXPECT_EQ(plain.record.product.data, nullptr);

  interface::HardwareCandidate hid{interface::HidDeviceCandidate{"id", "/dev/hidraw3", 0x1234, 0xabcd, 2, "SN", "Maker", {}}};
  const auto full = data::candidate_to_ffi(hid);
  EXPECT_EQ(full.record.kind, CORVANE_CANDIDATE_HID);
  EXPECT_EQ(full.record.vendor_id, 0x1234u);
  EXPECT_EQ(full.record.product_id, 0xabcdu);
  EXPECT_EQ(full.record.has_vendor_id, 1);
  EXPECT_EQ(full.record.interface_number, 2);
  EXPECT_EQ(full.record.has_interface_number, 1);
  EXPECT_EQ(std::string(full.record.serial_number.data), "SN");
  EXPECT_EQ(full.record.product.len, 0u);
}

// Each output's rgb holds packed 3-byte triples with led_count set to the triple count, and an
// empty output gives 0. Device info keeps the manufacturer verbatim, spaces included. The empty
// model becomes absent, and type code 6 reads as Keyboard.
TEST(NativeData, FramesAndDeviceInfo) {
  const std::vector<interface::OutputFrame> frames = {{"a", {{1, 2, 3}, {4, 5, 6}}}, {"b", {}}};
  const auto owner = data::frame_to_ffi(frames);
  ASSERT_EQ(owner.size(), 2u);
  EXPECT_EQ(owner.data()[0].led_count, 2u);
  EXPECT_EQ(std::memcmp(owner.data()[0].rgb, "\1\2\3\4\5\6", 6), 0);
  EXPECT_EQ(owner.data()[1].led_count, 0u);

  CorvaneDeviceInfo info{};
  info.manufacturer = {"  Acme ", 7};
  info.model = {"", 0};
  info.device_type = 6;
  const auto read = data::device_info_from_ffi(info);
  EXPECT_EQ(read.manufacturer, "  Acme ");
  EXPECT_FALSE(read.model);
  EXPECT_EQ(read.device_type, interface::DeviceType::Keyboard);
}

}  // namespace
}  // namespace native_c
