/*
 * Checks how geometry types are written and read through the record helpers, how loose device-type
 * text is parsed, and how map_matrix_pixels copies effect pixels onto LEDs through a MatrixMap and
 * LayoutTransform. Writing tests compare exact text and reading tests compare exact error
 * messages, so key order, omitted keys and wording are all pinned. Matrix tests feed numbered
 * pixels and read back which pixel each LED received.
 */
#include <gtest/gtest.h>

#include "interface/geometry.h"

namespace interface {
namespace {

// Converts any value to a record value, then to one-line text; the result is dereferenced without
// checking for a dump error.
std::string compact(const auto& value) { return *record::dump_compact(record::to_value(value)); }

// Compact text lists keys alphabetically. Default optional fields are omitted: a default transform
// writes "{}" and a plain segment writes only four keys. OutputCapabilities still writes a null
// allowed list, and conflict metadata writes an empty array.
TEST(Geometry, WritesOnlyTheKeysItsRulesAllow) {
  EXPECT_EQ(compact(LayoutTransform{}), "{}");
  EXPECT_EQ(compact(LayoutTransform{false, true}), R"({"flip_vertical":true})");
  EXPECT_EQ(compact(SegmentDefinition{"a", "A", SegmentType::Linear, 10, {}, {}, {}}),
            R"({"id":"a","leds_count":10,"name":"A","segment_type":"Linear"})");
  EXPECT_EQ(compact(OutputCapabilities{true, 1, 300, std::nullopt}),
            R"({"allowed_total_leds":null,"editable":true,"max_total_leds":300,"min_total_leds":1})");
  EXPECT_EQ(compact(DeviceConflictMetadata{}), R"({"conflicting_processes":[]})");
  EXPECT_EQ(compact(Color{1, 2, 3}), R"({"b":3,"g":2,"r":1})");
}

TEST(Geometry, SegmentTextFormFollowsTheTableOrder) {
  // Pretty text follows declaration order rather than alphabetical order. The transform writes
  // only its set flag, and -1 in the map marks a cell with no LED. Reading the text back must give
  // an equal segment.
  SegmentDefinition segment{"m", "Grid", SegmentType::Matrix, 4, MatrixMap{2, 2, {0, 1, -1, 3}}, "img.png", {true, false}};
  EXPECT_EQ(*record::to_text(segment), R"({
  "id": "m",
  "name": "Grid",
  "segment_type": "Matrix",
  "leds_count": 4,
  "matrix": {
    "width": 2,
    "height": 2,
    "map": [
      0,
      1,
      -1,
      3
    ]
  },
  "image_url": "img.png",
  "transform": {
    "flip_horizontal": true
  }
})");
  auto back = record::from_text<SegmentDefinition>(*record::to_text(segment));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, segment);
}

// A null matrix and missing image_url or transform read as empty or default. The failing cases
// show the rules: variant names are case-sensitive, negative and fractional counts are refused, a
// null flag is not a boolean, and arrays must hold 4 to 7 positional fields.
TEST(Geometry, ReadsSegmentsStrictly) {
  auto plain = record::from_text<SegmentDefinition>(
      R"({"id":"a","name":"A","segment_type":"Linear","leds_count":10,"matrix":null})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->matrix.has_value());
  EXPECT_FALSE(plain->image_url.has_value());
  EXPECT_EQ(plain->transform, LayoutTransform{});

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"A","segment_type":"linear","leds_count":1})",
       "unknown variant `linear`, expected one of `Single`, `Linear`, `Matrix`, `Preset` at line 1 column 44"},
      {R"({"name":"A","segment_type":"Single"})", "missing field `id` at line 1 column 36"},
      {R"({"id":"a","name":"A","segment_type":"Single"})", "missing field `leds_count` at line 1 column 45"},
      {R"({"id":"a","name":"A","segment_type":"Single","leds_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {R"({"id":"a","name":"A","segment_type":"Single","leds_count":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 61"},
      {R"({"id":"a","name":"A","segment_type":"Single","leds_count":1,"transform":{"flip_vertical":null}})",
       "invalid type: null, expected a boolean at line 1 column 93"},
      {R"(["a","A","Single"])", "invalid length 3, expected struct SegmentDefinition with 4 to 7 elements at line 1 column 18"},
      {R"(["a","A","Single",1,null,null,[],1])", "invalid length 8, expected fewer elements in array at line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto segment = record::from_text<SegmentDefinition>(c.text);
    ASSERT_FALSE(segment.has_value());
    EXPECT_EQ(segment.error(), c.error);
  }
}

TEST(Geometry, ReadsThePositionalForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Colors need exactly three values, each at most 255. Transforms take zero to two flags, with
  // missing flags defaulting. A matrix needs width, height and map.
  const Case colors[] = {{"[1,2,3]", true}, {"[1,2]", false}, {"[1,2,3,4]", false}, {"[1,2,256]", false}};
  for (const auto& c : colors) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record::from_text<Color>(c.text).has_value(), c.ok);
  }
  const Case transforms[] = {{"[]", true}, {"[true]", true}, {"[true,false]", true}, {"[true,false,true]", false}};
  for (const auto& c : transforms) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record::from_text<LayoutTransform>(c.text).has_value(), c.ok);
  }
  EXPECT_TRUE(record::from_text<MatrixMap>("[1,1,[0]]").has_value());
  EXPECT_FALSE(record::from_text<MatrixMap>("[1,1]").has_value());
  // Positional order is id, name, type, leds_count, matrix, image_url, transform.
  auto segment = record::from_text<SegmentDefinition>(R"(["a","A","Preset",2,[2,1,[1,0]],null,[false,true]])");
  ASSERT_TRUE(segment.has_value()) << segment.error();
  EXPECT_EQ(segment->matrix, (MatrixMap{2, 1, {1, 0}}));
  EXPECT_EQ(segment->transform, (LayoutTransform{false, true}));
}

// Matching ignores case and treats '-' and '_' alike, and "Memory" maps to Dram. A leading space,
// a space separator, a name with non-ASCII bytes and any spelling of Unknown give nullopt.
TEST(Geometry, DeviceTypeFromLooseText) {
  struct Case {
    std::string_view text;
    std::optional<DeviceType> type;
  };
  const Case cases[] = {
      {"LED-Strip", DeviceType::LedStrip}, {"Memory", DeviceType::Dram},      {"Headset-Stand", DeviceType::HeadsetStand},
      {"mouse_mat", DeviceType::MouseMat}, {"MONITOR", DeviceType::Monitor},  {" gpu", std::nullopt},
      {"Unknown", std::nullopt},           {"UNKNOWN", std::nullopt},         {"", std::nullopt},
      {"led strip", std::nullopt},         {"K\xc3\xa9yboard", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(device_type_from_str_loose(c.text), c.type);
  }
}

// Pixels of a width x height effect where pixel p has the colour {p, p, p}.
std::vector<std::uint8_t> numbered_pixels(std::size_t count) {
  std::vector<std::uint8_t> pixels;
  for (std::size_t p = 0; p < count; ++p) pixels.insert(pixels.end(), 3, static_cast<std::uint8_t>(p));
  return pixels;
}

// Returns the pixel number each LED received, or -1 for an LED left at its starting white.
// Numbered pixels never produce white while pixels stays below 255.
std::vector<int> led_pixels(const MatrixMap& matrix, LayoutTransform transform, std::size_t leds, std::size_t pixels) {
  std::vector<Color> out(leds, Color{255, 255, 255});
  const auto buffer = numbered_pixels(pixels);
  map_matrix_pixels(matrix, transform, buffer, out);
  std::vector<int> result;
  for (const auto& c : out) result.push_back(c == Color{255, 255, 255} ? -1 : c.r);
  return result;
}

// The transform changes which pixel a cell reads, not which LED it writes. Horizontal flip mirrors
// columns, so LED 0 in cell 0 reads pixel 2. Vertical flip swaps rows, so LED 0 reads pixel 3. LED
// 4 sits in no cell and stays -1.
TEST(Geometry, MatrixAddressingWithFlips) {
  // 3 x 2 grid, LED i in cell i, except that cell 4 has no LED.
  const MatrixMap matrix{3, 2, {0, 1, 2, 3, -1, 5}};
  struct Case {
    LayoutTransform transform;
    std::vector<int> pixels_per_led;
  };
  const Case cases[] = {
      {{false, false}, {0, 1, 2, 3, -1, 5}},
      {{true, false}, {2, 1, 0, 5, -1, 3}},
      {{false, true}, {3, 4, 5, 0, -1, 2}},
      {{true, true}, {5, 4, 3, 2, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.transform.flip_horizontal << c.transform.flip_vertical);
    EXPECT_EQ(led_pixels(matrix, c.transform, 6, 6), c.pixels_per_led);
  }
  // For a single 3-wide row, cell 0 mirrored horizontally is pixel 2.
  EXPECT_EQ(matrix_pixel_for_cell(MatrixMap{3, 1, {0, 1, 2}}, {true, false}, 0), 2u);
}

// Each guard is exercised. Zero width or height visits no cell. Map entries past width x height
// are ignored. With 3 LEDs and 3 pixels, LED 9 is skipped, and cell 3 is skipped because its pixel
// lies past the buffer.
TEST(Geometry, MatrixAddressingNeverReadsOrWritesOutOfBounds) {
  // No columns or no rows: no cells at all.
  EXPECT_EQ(led_pixels(MatrixMap{0, 4, {0, 1}}, {}, 2, 4), (std::vector<int>{-1, -1}));
  EXPECT_EQ(led_pixels(MatrixMap{4, 0, {0, 1}}, {true, true}, 2, 4), (std::vector<int>{-1, -1}));
  // An over-long map: cells beyond width x height are skipped.
  EXPECT_EQ(led_pixels(MatrixMap{2, 1, {0, 1, 2, 3}}, {}, 4, 2), (std::vector<int>{0, 1, -1, -1}));
  // LED indices beyond the LED count and pixels beyond the effect's buffer are skipped.
  EXPECT_EQ(led_pixels(MatrixMap{2, 2, {0, 9, 1, 2}}, {}, 3, 3), (std::vector<int>{0, 2, -1}));
  // A grid whose size overflows 64 bits.
  const MatrixMap huge{UINT64_MAX, UINT64_MAX, {0, 1}};
  // Flipped, the first cells map to pixel indices near 2^64, far past the two-pixel buffer, so
  // nothing is written. Unflipped, cells 0 and 1 map straight to pixels 0 and 1.
  EXPECT_EQ(led_pixels(huge, {true, true}, 2, 2), (std::vector<int>{-1, -1}));
  EXPECT_EQ(led_pixels(huge, {}, 2, 2), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace interface
