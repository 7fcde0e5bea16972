/*
 * Checks the output layout each known model code yields: a fixed linear strip, an editable strip,
 * or a matrix whose edges hold every LED exactly once. MODELS gives each code's expected kind, LED
 * total and matrix size; the tests probe a fake device with the code and read back the single
 * output. Other tests cover side-bar and four-sided maps cell by cell, image and fallback choice
 * for unknown codes, model-id parsing, and how get_output, set_output_leds_count and update_output
 * check arguments and replace the output definition.
 */
#include <set>

#include "plugins/corvane_serial/serial_fixture.h"
#include "serial.h"

namespace corvane_serial_test {
namespace {

// Expected layout per code; by the checks below, kind 0 is a fixed linear strip, kind 4 an
// editable strip, kind 3 side bars, and kinds 1 and 2 edge frames, with kind 1 exempt from the
// empty bottom-corner check.
struct Row {
  const char* code;
  int kind;
  std::size_t total;
  std::size_t rows;
  std::size_t columns;
};

// The model table with the matrix sizes that follow from its counts.
const Row MODELS[] = {
    {"CV2P21", 1, 51, 14, 27},  {"CV2P24", 1, 54, 15, 28},  {"CV2P27", 1, 65, 18, 33},  {"CV2P32", 1, 77, 21, 39},
    {"CV2P34", 1, 71, 16, 43},  {"CV2P49", 1, 107, 20, 71}, {"CV9M24", 1, 70, 19, 36},  {"CV9M27", 1, 81, 21, 43},
    {"CV9M32", 1, 95, 26, 47},  {"CV9M34", 1, 93, 22, 53},  {"CV2G21", 2, 76, 15, 27},  {"CV2G24", 2, 80, 16, 28},
    {"CV2G27", 2, 96, 19, 33},  {"CV2G32", 2, 114, 22, 39}, {"CV2G34", 2, 112, 17, 43}, {"CV8M24", 2, 104, 20, 36},
    {"CV8M27", 2, 122, 22, 43}, {"CV8M32", 2, 138, 27, 46}, {"CV8M34", 2, 142, 23, 52}, {"CV2Q01", 3, 40, 22, 39},
    {"CV2Q02", 3, 60, 32, 57},  {"CV2Q04", 3, 50, 27, 48},  {"CV2Z01", 3, 58, 31, 55},  {"CV2Z02", 3, 50, 27, 48},
    {"CV2T02", 0, 72, 0, 0},    {"CV2T03", 0, 96, 0, 0},    {"CV2T04", 0, 144, 0, 0},   {"CV2W01", 0, 2, 0, 0},
    {"CV2W02", 0, 18, 0, 0},    {"CV2W03", 0, 10, 0, 0},    {"CV2X01", 0, 14, 0, 0},    {"CV2Y01", 0, 16, 0, 0},
    {"CV2A01", 0, 2, 0, 0},     {"CV2A02", 0, 4, 0, 0},     {"CV2D01", 0, 120, 0, 0},   {"CV2D02", 0, 15, 0, 0},
    {"CV2H01", 0, 24, 0, 0},    {"CV2K01", 0, 32, 0, 0},    {"CV2V01", 0, 256, 0, 0},   {"CV2V02", 0, 1024, 0, 0},
    {"CV2V03", 0, 253, 0, 0},   {"CV2T10", 4, 0, 0, 0},
};

std::vector<std::int64_t> cells(const CorvaneMatrix& matrix) {
  // Copies width * height cells row by row, so map[r * width + c] is row r, column c.
  return std::vector<std::int64_t>(matrix.map, matrix.map + matrix.width * matrix.height);
}

TEST_F(SerialPlugin, EveryModelRowGivesItsLayout) {
  // The count pins the table size, so a row added to or removed from MODELS fails here instead of
  // going untested.
  ASSERT_EQ(std::size(MODELS), 42u);
  for (const Row& row : MODELS) {
    SCOPED_TRACE(row.code);
    // Host and handle are reset for each row so that writes, reads and calls from the previous
    // model do not carry over.
    host_ = {};
    if (handle_ != nullptr) table().destroy(handle_);
    handle_ = nullptr;
    device(row.code);
    EXPECT_EQ(table().get_output_count(handle_), 1u);
    const CorvaneOutputDefinition out = output();
    EXPECT_EQ(view(out.id), "out1");
    EXPECT_EQ(view(out.name), "Output 1");
    EXPECT_EQ(view(out.default_effect), "Rainbow");
    EXPECT_EQ(out.flip_horizontal, 0);
    EXPECT_EQ(out.flip_vertical, 0);
    if (row.kind == 4) {
      EXPECT_EQ(out.output_type, CORVANE_OUTPUT_LINEAR);
      EXPECT_EQ(out.editable, 1);
      // The editable model starts at 1 LED, may be set anywhere from 1 to 300, and has neither an
      // allowed list nor a matrix.
      EXPECT_EQ(out.leds_count, 1u);
      EXPECT_EQ(out.min_total_leds, 1u);
      EXPECT_EQ(out.max_total_leds, 300u);
      EXPECT_EQ(out.allowed_total_leds, nullptr);
      EXPECT_EQ(out.allowed_total_leds_len, 0u);
      EXPECT_EQ(out.matrix, nullptr);
      continue;
    }
    EXPECT_EQ(out.editable, 0);
    EXPECT_EQ(out.leds_count, row.total);
    EXPECT_EQ(out.min_total_leds, row.total);
    EXPECT_EQ(out.max_total_leds, row.total);
    ASSERT_EQ(out.allowed_total_leds_len, 1u);
    // A fixed model allows only its own total: the minimum, the maximum and the single allowed
    // value all equal row.total.
    EXPECT_EQ(out.allowed_total_leds[0], row.total);
    if (row.kind == 0) {
      EXPECT_EQ(out.output_type, CORVANE_OUTPUT_LINEAR);
      EXPECT_EQ(out.matrix, nullptr);
      continue;
    }
    EXPECT_EQ(out.output_type, CORVANE_OUTPUT_MATRIX);
    ASSERT_NE(out.matrix, nullptr);
    const CorvaneMatrix& matrix = *out.matrix;
    EXPECT_EQ(matrix.height, row.rows);
    EXPECT_EQ(matrix.width, row.columns);
    EXPECT_EQ(matrix.map_len, row.rows * row.columns);
    std::multiset<std::int64_t> leds;
    const auto map = cells(matrix);
    for (std::size_t r = 0; r < matrix.height; ++r) {
      for (std::size_t c = 0; c < matrix.width; ++c) {
        const std::int64_t cell = map[r * matrix.width + c];
        // -1 marks a cell without an LED.
        if (cell == -1) continue;
        leds.insert(cell);
        // A lit cell must lie in the top or bottom row or in the first or last column, so the
        // frame's inside stays empty.
        const bool edge = r == 0 || c == 0 || r + 1 == matrix.height || c + 1 == matrix.width;
        EXPECT_TRUE(edge) << "LED " << cell << " inside the frame at " << r << "," << c;
        if (row.kind == 3) {
          EXPECT_TRUE(c == 0 || c + 1 == matrix.width) << "bars are side columns only";
          // Side bars leave the top and bottom rows empty, so a bar model's LEDs sit only in the
          // inner rows of the two outer columns.
          EXPECT_TRUE(r != 0 && r + 1 != matrix.height);
        }
      }
    }
    std::multiset<std::int64_t> expected;
    for (std::size_t i = 0; i < row.total; ++i) expected.insert(static_cast<std::int64_t>(i));
    // Comparing multisets catches both a missing index and one used twice.
    EXPECT_EQ(leds, expected) << "every LED exactly once";
    EXPECT_EQ(map.front(), -1);
    // Both top corners are empty for every matrix model.
    EXPECT_EQ(map[matrix.width - 1], -1);
    if (row.kind != 1) {  // a three-sided frame starts in the bottom-right corner
      EXPECT_EQ(map[(matrix.height - 1) * matrix.width], -1);
      EXPECT_EQ(map.back(), -1);
    }
  }
}

TEST_F(SerialPlugin, SideBarsOfTheButtonModel) {
  device("CV2Q04");
  const CorvaneOutputDefinition out = output();
  ASSERT_NE(out.matrix, nullptr);
  const auto map = cells(*out.matrix);
  // Left bar: LED i sits at row 25 - i, filling column 0 bottom to top (LED 0 at row 25, LED 24 at
  // row 1); the right bar goes on top to bottom, LED 25 at row 1 and LED 49 at row 25.
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(map[(25 - i) * 48 + 0], static_cast<std::int64_t>(i));
    EXPECT_EQ(map[(1 + i) * 48 + 47], static_cast<std::int64_t>(25 + i));
  }
  EXPECT_EQ(view(info().image_url), "https://static.corvane.com/assets/device/CV2Q.jpg");
  // Creating the button model registers one select setting whose default is the power toggle; the
  // trigger calls in the frame tests use the same key.
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0].method, "controller.register_setting");
  EXPECT_EQ(host_.calls[0].args,
            R"({"key":"cv2q04_serial_00_action","label":"settings.cv2q04Serial00Action","type":"select",)"
            R"("default":"device.power.toggle","options":{"kind":"software_actions","actionSet":"device_power"}})");
}

TEST(SerialMatrix, FourSidedGolden) {
  // A ten-LED entry built directly gives a 4 by 5 matrix; the caller owns the map and frees it
  // with free.
  const ModelEntry small = {"TEST01", 2, 2, 3, 2, 3, 10, 300};
  MatrixState matrix = {nullptr, 0, 0};
  ASSERT_EQ(build_matrix(&small, &matrix), 0);
  EXPECT_EQ(matrix.height, 4u);
  EXPECT_EQ(matrix.width, 5u);
  // LEDs run from the bottom of the right column upward (0, 1), right to left along the top (2 to
  // 4), down the left (5, 6), then left to right along the bottom (7 to 9), with all four corners
  // empty.
  const std::vector<std::int64_t> golden = {
      -1, 4, 3, 2, -1,  //
      5, -1, -1, -1, 1,  //
      6, -1, -1, -1, 0,  //
      -1, 7, 8, 9, -1,
  };
  EXPECT_EQ(std::vector<std::int64_t>(matrix.map, matrix.map + 20), golden);
  std::free(matrix.map);
}

TEST_F(SerialPlugin, ImagesAndFallbacks) {
  struct Case {
    std::string reply;
    std::string image;  // after the base address
    std::uint32_t type;
    bool editable;
    std::size_t max;
  };
  // An unknown code falls back to an editable linear strip with a maximum of 150; a lower-case
  // known code matches its table row; the image depends on the code, and some codes get none.
  const Case cases[] = {
      {"CV2X02", "CV2X02.png", CORVANE_OUTPUT_LINEAR, true, 150},  // not in the table
      {"CV8M24", "CV8.jpg", CORVANE_OUTPUT_MATRIX, false, 104},
      {"CV2D01", "", CORVANE_OUTPUT_LINEAR, false, 120},
      {"CV2T10", "CV2T10.jpg", CORVANE_OUTPUT_LINEAR, true, 300},
      {"cv2p21", "CV2P.jpg", CORVANE_OUTPUT_MATRIX, false, 51},
      {"CV9K99", "CV9K.jpg", CORVANE_OUTPUT_LINEAR, true, 150},
      {"CV\xC3\xA9" "01", "", CORVANE_OUTPUT_LINEAR, true, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    host_ = {};
    if (handle_ != nullptr) table().destroy(handle_);
    handle_ = nullptr;
    device(c.reply);
    const std::string image = view(info().image_url);
    EXPECT_EQ(image, c.image.empty() ? "" : "https://static.corvane.com/assets/device/" + c.image);
    const CorvaneOutputDefinition out = output();
    EXPECT_EQ(out.output_type, c.type);
    EXPECT_EQ(out.editable != 0, c.editable);
    EXPECT_EQ(out.max_total_leds, c.max);
    // Only the button model registers a setting, so none of these codes may make a host call.
    EXPECT_TRUE(host_.calls.empty()) << "only the button model registers a setting";
  }
}

// device_model_id finds the code after the marker, trimming white space including Unicode spaces;
// without the marker it only accepts a code in the table. The id keeps its case, so the test
// upper-cases before comparing.
TEST(SerialModelId, TrimsUpperCasesAndKnowsTheTable) {
  const struct {
    std::string model;
    std::optional<std::string> id;
  } cases[] = {
      {"Corvane CV2Q04", "CV2Q04"},
      {"Corvane  cv2q04\xE2\x80\x83", "CV2Q04"},  // an em space is white space too
      {"Corvane ", ""},
      {"Corvane XYZ", "XYZ"},  // after the marker, known or not
      {"My Corvane cv2d01", "CV2D01"},
      {" cv2d01 ", "CV2D01"},  // no marker: only a table code
      {"CV2X02", std::nullopt},
      {"corvane CV2Q04", std::nullopt},  // the marker is case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const PluginView model = {c.model.data(), c.model.size()};
    PluginView id;
    const bool found = device_model_id(model, &id) != 0;
    ASSERT_EQ(found, c.id.has_value());
    if (!found) continue;
    std::string upper(id.data, id.len);
    for (char& ch : upper) ch = plugin_ascii_upper(ch);
    EXPECT_EQ(upper, *c.id);
  }
  EXPECT_TRUE(model_has_button({"Corvane cv2q04 ", 15}));
  // Trailing white space is trimmed before the code is compared, but an extra character makes a
  // different code that has no button.
  EXPECT_FALSE(model_has_button({"Corvane CV2Q041", 15}));
}

TEST_F(SerialPlugin, OutputFunctionStatuses) {
  device("CV2D01");
  // Output 1 does not exist: a null out pointer gives -1 and a real one -2.
  EXPECT_EQ(table().get_output(handle_, 1, nullptr), -1);
  CorvaneOutputDefinition out{};
  EXPECT_EQ(table().get_output(handle_, 1, &out), -2);
  EXPECT_EQ(table().set_output_leds_count(handle_, "out1", 4, 120), -3) << "a table model is not editable";

  table().destroy(handle_);
  handle_ = nullptr;
  device("CV2X02");  // the editable strip, maximum 150
  const struct {
    const char* id;
    std::size_t id_len;
    std::size_t count;
    std::int32_t status;
  } counts[] = {
      {"out2", 4, 10, -2}, {nullptr, 0, 10, -2}, {"out1", 3, 10, -2}, {"out1", 4, 0, -4},
      {"out1", 4, 151, -4}, {"out1", 4, 150, 0}, {"out1", 4, 1, 0},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(table().set_output_leds_count(handle_, c.id, c.id_len, c.count), c.status);
  }
  // Each successful call replaces the count, so the last one, 1, stays.
  EXPECT_EQ(output().leds_count, 1u);
}

TEST_F(SerialPlugin, UpdateOutputReplacesAllButTheId) {
  device("CV2X02");
  std::vector<std::int64_t> map(20, -1);
  map[3] = 0;
  CorvaneMatrix matrix{5, 4, map.data(), 19};
  CorvaneOutputDefinition definition{};
  definition.id = {"out1", 4};
  definition.matrix = &matrix;
  // Any matrix with a short map, no map or an overflowing width * height is refused with -3 before
  // anything is stored.
  EXPECT_EQ(table().update_output(handle_, &definition), -3) << "map shorter than width x height";
  matrix.map_len = 20;
  matrix.map = nullptr;
  EXPECT_EQ(table().update_output(handle_, &definition), -3) << "no map";
  CorvaneMatrix huge{SIZE_MAX / 2 + 1, 2, map.data(), 20};
  definition.matrix = &huge;
  EXPECT_EQ(table().update_output(handle_, &definition), -3) << "width x height overflows";
  definition.id = {"out2", 4};
  EXPECT_EQ(table().update_output(handle_, &definition), -2);
  EXPECT_EQ(table().update_output(handle_, nullptr), -1);
  // The maximum is still 150, so none of the refused calls partly changed the output.
  EXPECT_EQ(output().max_total_leds, 150u) << "failures change nothing";

  matrix.map = map.data();
  const std::size_t allowed[] = {4, 8};
  definition.id = {"out1", 4};
  definition.name = {"", 0};
  // Fields are taken as given: an unknown type 7 and 999 LEDs are stored, while editable 2 becomes
  // 1.
  definition.output_type = 7;
  definition.leds_count = 999;
  definition.matrix = &matrix;
  definition.editable = 2;
  definition.min_total_leds = 2;
  definition.max_total_leds = 10;
  definition.allowed_total_leds = allowed;
  definition.allowed_total_leds_len = 2;
  definition.default_effect = {nullptr, 0};
  ASSERT_EQ(table().update_output(handle_, &definition), 0);
  // The map is copied, so changing the caller's array afterward does not reach the stored matrix.
  map[3] = 99;  // the plug-in keeps its own copy

  const CorvaneOutputDefinition out = output();
  EXPECT_EQ(view(out.id), "out1");
  // An empty name and a null default effect keep the previous text instead of clearing it.
  EXPECT_EQ(view(out.name), "Output 1");
  EXPECT_EQ(view(out.default_effect), "Rainbow");
  EXPECT_EQ(out.output_type, 7u);
  EXPECT_EQ(out.leds_count, 999u);
  EXPECT_EQ(out.editable, 1);
  EXPECT_EQ(out.min_total_leds, 2u);
  EXPECT_EQ(out.max_total_leds, 10u);
  ASSERT_EQ(out.allowed_total_leds_len, 2u);
  EXPECT_EQ(out.allowed_total_leds[1], 8u);
  ASSERT_NE(out.matrix, nullptr);
  EXPECT_EQ(out.matrix->width, 5u);
  EXPECT_EQ(out.matrix->height, 4u);
  EXPECT_EQ(out.matrix->map_len, 20u);
  EXPECT_EQ(out.matrix->map[3], 0);

  // With an allowed list present, a count inside min and max but not in the list gives -5.
  EXPECT_EQ(table().set_output_leds_count(handle_, "out1", 4, 5), -5) << "not in the allowed list";
  EXPECT_EQ(table().set_output_leds_count(handle_, "out1", 4, 8), 0);

  definition.name = {"Desk", 4};
  definition.default_effect = {"Plasma", 6};
  definition.matrix = nullptr;
  definition.allowed_total_leds = nullptr;
  ASSERT_EQ(table().update_output(handle_, &definition), 0);
  const CorvaneOutputDefinition plain = output();
  EXPECT_EQ(view(plain.name), "Desk");
  EXPECT_EQ(view(plain.default_effect), "Plasma");
  // A null matrix or allowed list in the new definition clears the stored one.
  EXPECT_EQ(plain.matrix, nullptr);
  EXPECT_EQ(plain.allowed_total_leds, nullptr);
}

}  // namespace
}  // namespace corvane_serial_test
