/*
 * Tests the screenglow effect plug-in through its loaded ABI table (entry checks and a hosted run)
 * and by calling its functions directly on one instance over a FakeNativeHost, whose grid, grid
 * size and screen_status are what the tick's screen capture returns. Grid builds frames of one
 * colour with painted rectangles and copies them into the host with show. The ScreenglowInstance
 * fixture creates one instance per test and exposes its params, pipeline, detector and previous
 * colours, so tests can check parameter parsing, colour pipeline, layout, border detection,
 * smoothing, blur and the resets after failed captures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kit/bundled_effect.h"
#include "kit/fake_capture_services.h"
#include "kit/fake_native_host.h"
#include "kit/plugin_file.h"
#include "screenglow.h"

namespace screenglow_test {
namespace {

using test_support::FakeNativeHost;
using test_support::led_hex;
using test_support::PluginFile;

// The view points into text without copying, so text must outlive it.
PluginView view(const std::string& text) { return PluginView{text.data(), text.size()}; }

// A grid of one colour with a painted rectangle of another.
struct Grid {
  std::size_t width;
  std::size_t height;
  std::vector<std::uint8_t> rgb;
  // Three bytes per pixel, rows stored one after another, every byte set to value.
  Grid(std::size_t w, std::size_t h, std::uint8_t value = 0) : width(w), height(h), rgb(3 * w * h, value) {}
  // Paints the half-open rectangle [x0, x1) × [y0, y1).
  void paint(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::uint8_t r, std::uint8_t g,
             std::uint8_t b) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = x0; x < x1; ++x) {
        rgb[3 * (y * width + x)] = r;
        rgb[3 * (y * width + x) + 1] = g;
        rgb[3 * (y * width + x) + 2] = b;
      }
    }
  }
  // Copies the pixels, so later painting reaches the host only through another show.
  void show(FakeNativeHost& host) const {
    host.grid_width = width;
    host.grid_height = height;
    host.grid = rgb;
  }
};

TEST(ScreenglowEntry, VersionThreeOnlyAndAHostOfThreeOrLater) {
  PluginFile file(test_support::bundled_plugin_file("screenglow"));
  auto api = file.api(3);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->abi_version, 3u);
  EXPECT_EQ(api->capabilities, CORVANE_CAPABILITY_EFFECT);
  // Table sizes in bytes; only the six effect slots are filled, the controller and extension
  // tables are empty.
  EXPECT_EQ(api->effect.size, 56u);
  EXPECT_EQ(test_support::filled_slots(api->effect), 6u);
  EXPECT_EQ(api->controller.size, 96u);
  EXPECT_EQ(test_support::filled_slots(api->controller), 0u);
  EXPECT_EQ(api->extension.size, 72u);
  EXPECT_EQ(test_support::filled_slots(api->extension), 0u);
  // Versions 0, 1, 2 and 4 must all give an empty not_refused result, while version 3 was accepted
  // above.
  EXPECT_EQ(file.not_refused({0, 1, 2, 4}), std::vector<std::uint32_t>{});

  FakeNativeHost host;
  struct Case {
    std::uint32_t abi;
    std::int32_t status;
  };
  // Host ABI 2 is turned down with -2, 3 and 4 succeed; destroy runs even after a failed create,
  // when instance may still be null.
  for (const Case& c : {Case{2, -2}, Case{3, 0}, Case{4, 0}}) {
    SCOPED_TRACE(c.abi);
    CorvaneHostApi record = host.effect_record(c.abi);
    void* instance = nullptr;
    EXPECT_EQ(api->effect.create(&record, &instance), c.status);
    api->effect.destroy(instance);
  }
  void* instance = nullptr;
  // A null host record or a null out pointer gives -1.
  EXPECT_EQ(api->effect.create(nullptr, &instance), -1);
  CorvaneHostApi record = host.effect_record();
  EXPECT_EQ(api->effect.create(&record, nullptr), -1);

  ASSERT_EQ(api->effect.create(&record, &instance), 0);
  std::vector<std::uint8_t> rgb(6);
  EXPECT_EQ(api->effect.is_ready(instance), 1);
  EXPECT_EQ(api->effect.is_ready(nullptr), -1);
  EXPECT_EQ(api->effect.resize(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(api->effect.update_params_json(nullptr, "{}", 2), -1);
  // This value is rejected with -2, whereas null text of nonzero length is accepted with 0.
  EXPECT_EQ(api->effect.update_params_json(instance, "{\"gamma\":\"\xff\"}", 12), -2);
  EXPECT_EQ(api->effect.update_params_json(instance, nullptr, 3), 0);
  EXPECT_EQ(api->effect.tick(nullptr, 0.0, rgb.data(), 6), -1);
  // A null buffer is an error only when its length is nonzero; a 2-byte buffer, shorter than one
  // LED, also returns 0.
  EXPECT_EQ(api->effect.tick(instance, 0.0, nullptr, 6), -2);
  EXPECT_EQ(api->effect.tick(instance, 0.0, nullptr, 0), 0);
  EXPECT_EQ(api->effect.tick(instance, 0.0, rgb.data(), 2), 0);
  // None of these ticks reached the screen capture.
  EXPECT_TRUE(host.screen_requests.empty());
  api->effect.destroy(instance);
  api->effect.destroy(nullptr);
}

// json_value_slice finds the value of key "k": quotes and surrounding spaces are stripped, a
// quoted value ends at the next quote even after a backslash, an array is found with an empty
// slice, a "k" in value position is skipped, a missing colon or unclosed string is not found, and
// a Unicode space before a number is skipped.
TEST(ScreenglowScanner, ValueSlices) {
  struct Case {
    std::string text;
    bool found;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"({"k" : 2.5})", true, "2.5"},
      {R"({"k":"a\"b"})", true, R"(a\)"},
      {R"({"k":"  42 "})", true, "42"},
      {R"({"k":"open)", false, ""},
      {R"({"k":[1,2]})", true, ""},
      {R"({"k":true,"z":1})", true, "true"},
      {R"({"a":"k","b":7,"k":1})", true, "7"},
      {R"({"k" 1})", false, ""},
      {"{\"k\":\u2003-3e-1}", true, "-3e-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PluginView value{};
    ASSERT_EQ(json_value_slice(view(c.text), "k", &value) == 1, c.found);
    if (c.found) {
      EXPECT_EQ(std::string(value.data, value.len), c.value);
    }
  }
}

// One instance per test on host_; the constructor throws when create fails.
class ScreenglowInstance : public ::testing::Test {
 protected:
  ScreenglowInstance() {
    CorvaneHostApi record = host_.effect_record();
    if (screenglow_create(&record, &instance_) != 0) throw std::runtime_error("create failed");
  }
  ~ScreenglowInstance() override {
    // Clears any fault still armed so it cannot hit destroy or the next test.
    plugin_fault_fail_next_alloc = 0;
    screenglow_destroy(instance_);
  }
  // Casts the opaque instance back to its struct so tests can read and change its internals.
  ScreenglowEffect& effect() { return *static_cast<ScreenglowEffect*>(instance_); }
  std::int32_t params(const std::string& json) {
    return screenglow_update_params_json(instance_, json.data(), json.size());
  }
  std::int32_t tick(std::vector<std::uint8_t>& rgb) { return screenglow_tick(instance_, 0.0, rgb.data(), rgb.size()); }

  FakeNativeHost host_;
  void* instance_ = nullptr;
};

// Cases run in order on the same instance, so each checks only its own field: clamps to 100, 0.1,
// 2000 and 50, rounding of kelvin and blur, nan falling to 2000, 1e20 saturating at the int32
// maximum, and an unparsable brightness leaving 1.
TEST_F(ScreenglowInstance, ParametersAreConvertedAndClamped) {
  struct Case {
    std::string json;
    std::function<double(const ScreenglowParams&)> field;
    double expected;
  };
  auto smoothness = [](const ScreenglowParams& p) { return p.smoothness; };
  auto gamma = [](const ScreenglowParams& p) { return p.gamma; };
  auto kelvin = [](const ScreenglowParams& p) { return p.color_temperature; };
  auto blur = [](const ScreenglowParams& p) { return p.blur; };
  auto crop = [](const ScreenglowParams& p) { return p.auto_crop; };
  auto mode = [](const ScreenglowParams& p) { return p.bb_mode; };
  auto frames = [](const ScreenglowParams& p) { return p.bb_border_frame_cnt; };
  auto remove = [](const ScreenglowParams& p) { return p.bb_blur_remove_cnt; };
  auto brightness = [](const ScreenglowParams& p) { return p.brightness; };
  const std::vector<Case> cases = {
      {R"({"smoothness":"55"})", smoothness, 55},  // the scanner removes the quotes
      {R"({"smoothness":101})", smoothness, 100},
      {R"({"gamma" : 2.5})", gamma, 2.5},
      {R"({"gamma":0})", gamma, 0.1f},
      {R"({"colorTemperature":6500.5})", kelvin, 6501},
      {R"({"colorTemperature":100})", kelvin, 2000},
      {R"({"colorTemperature":nan})", kelvin, 2000},
      {R"({"blur":2.5})", blur, 3},
      {R"({"blur":2.49})", blur, 2},
      {R"({"blur":99})", blur, 50},
      {R"({"autoCrop":"true"})", crop, 1},
      {R"({"autoCrop":"yes"})", crop, 1},
      {R"({"autoCrop":0})", crop, 0},
      {R"({"bbMode":-3.5})", mode, -4},
      {R"({"bbMode":1e20})", mode, 2147483647},
      {R"({"bbBorderFrameCnt":12345})", frames, 9999},
      {R"({"bbBlurRemoveCnt":-1})", remove, 0},
      {R"({"brightness":"x"})", brightness, 1},
      {R"({"brightness":3.5})", brightness, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    // Compared as floats, so the gamma floor is written 0.1f.
    EXPECT_FLOAT_EQ(c.field(effect().params), c.expected);
  }
}

// 6500 K at brightness 1 gives neutral multipliers, 2000 K cuts green and blue, 10000 K cuts red,
// and brightness scales all three.
TEST_F(ScreenglowInstance, PipelineMultipliersAndGammaTable) {
  struct Case {
    std::string json;
    float red;
    float green;
    float blue;
    float tolerance;
  };
  const std::vector<Case> cases = {
      {R"({"colorTemperature":6500,"brightness":1})", 1.0f, 1.0f, 1.0f, 0.001f},
      {R"({"colorTemperature":2000})", 1.0f, 0.54f, 0.06f, 0.01f},
      {R"({"colorTemperature":10000})", 0.79f, 0.858f, 1.02f, 0.01f},
      {R"({"colorTemperature":6500,"brightness":2})", 2.0f, 2.0f, 2.0f, 0.002f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    EXPECT_NEAR(effect().pipeline.red, c.red, c.tolerance);
    EXPECT_NEAR(effect().pipeline.green, c.green, c.tolerance);
    EXPECT_NEAR(effect().pipeline.blue, c.blue, c.tolerance);
  }
  ASSERT_EQ(params(R"({"gamma":2.2})"), 0);
  EXPECT_EQ(effect().pipeline.gamma[0], 0);
  // 255 × (128 / 255)^2.2 ≈ 55.98, rounded to 56.
  EXPECT_EQ(effect().pipeline.gamma[128], 56);
  EXPECT_EQ(effect().pipeline.gamma[255], 255);
  ASSERT_EQ(params(R"({"gamma":1})"), 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(effect().pipeline.gamma[i], i);

  // Other parameters leave the pipeline as it is.
  effect().pipeline.red = 7.0f;
  ASSERT_EQ(params(R"({"smoothness":10,"saturation":2,"gamma":1})"), 0);
  EXPECT_EQ(effect().pipeline.red, 7.0f);
  // Brightness rebuilds them: 1.0 at 6500 K times 1.5.
  ASSERT_EQ(params(R"({"brightness":1.5})"), 0);
  EXPECT_NEAR(effect().pipeline.red, 1.5f, 0.001f);
}

TEST_F(ScreenglowInstance, LayoutGridRequestAndSampledRows) {
  ASSERT_EQ(params(R"({"smoothness":0})"), 0);
  Grid grid(64, 36);
  // Each grid row y is red 10 × y, so the sampled row can be read back from the colour.
  for (std::size_t y = 0; y < 36; ++y) grid.paint(0, y, 64, y + 1, static_cast<std::uint8_t>(10 * y), 0, 0);
  grid.show(host_);
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t leds;
    std::size_t want_columns;
    std::size_t want_rows;
  };
  // Each case gives the grid size requested from the host: the table shows each side rising to at
  // least 64 by 36 and capped at 256, whatever the LED count.
  const std::vector<Case> cases = {
      {30, 1, 30, 64, 36}, {0, 1, 50, 64, 36}, {10, 1, 50, 64, 36}, {100, 1, 50, 100, 36},
      {300, 300, 90000, 256, 256}, {80, 40, 3200, 80, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.leds);
    host_.screen_requests.clear();
    ASSERT_EQ(screenglow_resize(instance_, c.width, c.height, 0), 0);
    std::vector<std::uint8_t> rgb(3 * c.leds);
    ASSERT_EQ(tick(rgb), 0);
    ASSERT_EQ(host_.screen_requests.size(), 1u);
    EXPECT_EQ(host_.screen_requests[0], std::make_pair(c.want_columns, c.want_rows));
  }
  // One row of LEDs reads grid row floor(0.5 x 35 + 0.5) = 18.
  ASSERT_EQ(screenglow_resize(instance_, 30, 1, 30), 0);
  std::vector<std::uint8_t> rgb(3 * 30);
  ASSERT_EQ(tick(rgb), 0);
  // Row 18 has red 10 × 18 = 180, B4 in hex.
  for (std::size_t led = 0; led < 30; ++led) EXPECT_EQ(led_hex(rgb, led), "B40000") << led;
}

TEST_F(ScreenglowInstance, MissingPixelsAreBlack) {
  ASSERT_EQ(params(R"({"smoothness":0})"), 0);
  ASSERT_EQ(screenglow_resize(instance_, 2, 2, 4), 0);
  Grid grid(64, 36, 200);
  grid.show(host_);
  // The buffer keeps 64 × 36 as its size but holds only 18 rows of pixels.
  host_.grid.resize(3 * 64 * 18);  // only the top half is delivered
  std::vector<std::uint8_t> rgb(3 * 4);
  ASSERT_EQ(tick(rgb), 0);
  EXPECT_EQ(led_hex(rgb, 0), "C8C8C8");
  EXPECT_EQ(led_hex(rgb, 1), "C8C8C8");
  // The bottom LED row samples rows that were never delivered and comes out black, while the top
  // row reads 200 (C8).
  EXPECT_EQ(led_hex(rgb, 2), "000000");
  EXPECT_EQ(led_hex(rgb, 3), "000000");
}

TEST_F(ScreenglowInstance, BorderDetectorOverAScriptedSequence) {
  // Two differing frames are tolerated, the third becomes the candidate, five consistent frames
  // apply a border, and eight unknown frames after the tolerance clear it.
  ASSERT_EQ(params(R"({"autoCrop":true,"bbBorderFrameCnt":5,"bbUnknownFrameCnt":8,"bbMaxInconsistentCnt":2})"), 0);
  ScreenglowParams& p = effect().params;
  BorderDetector& d = effect().detector;
  // Resetting after the params call starts the detector from a known state.
  border_detector_reset(&d, &p);
  Grid letterbox(64, 36);
  letterbox.paint(0, 4, 64, 32, 200, 200, 200);  // 4 dark rows at top and bottom
  Grid full(64, 36, 200);
  Grid pillarbox(64, 36);
  // A border of 6 columns is reported as h = 7, the same extra line as 4 rows giving v = 5.
  pillarbox.paint(6, 0, 58, 36, 0, 0, 90);  // 6 dark columns either side; blue above the threshold 13
  Grid dark(64, 36, 12);                    // below round(5 % of 255) = 13
  auto feed = [&](const Grid& g, int frames) {
    for (int i = 0; i < frames; ++i) border_detector_update(&d, &p, g.rgb.data(), g.width * g.height, g.width, g.height);
  };
  auto current = [&] {
    return d.current.unknown ? std::string("unknown") : std::to_string(d.current.v) + "," + std::to_string(d.current.h);
  };

  feed(letterbox, 1);
  EXPECT_EQ(current(), "5,0") << "the first known frame applies at once, one extra line cut";
  // The start's full inconsistent count stays until a frame matches the candidate.
  feed(letterbox, 1);
  EXPECT_EQ(d.inconsistent, 0u);
  feed(full, 2);
  EXPECT_EQ(current(), "5,0") << "two differing frames are tolerated";
  feed(full, 1);
  EXPECT_EQ(d.candidate.v, 0u) << "the third becomes the candidate";
  EXPECT_FALSE(d.candidate.unknown);
  feed(full, 4);
  EXPECT_EQ(current(), "5,0");
  feed(full, 1);
  EXPECT_EQ(current(), "0,0") << "after five consistent frames";

  // 3 + 5 = 8 frames: two tolerated, the third as candidate, then five consistent ones in all, as
  // with full above.
  feed(pillarbox, 3);
  feed(pillarbox, 5);
  EXPECT_EQ(current(), "0,7");
  // bb_mode is changed directly in params, without a params call.
  p.bb_mode = 3;
  feed(pillarbox, 3 + 5);
  EXPECT_EQ(current(), "0,0") << "mode 3 ignores side bars";
  p.bb_mode = 1;
  feed(pillarbox, 3 + 5);
  EXPECT_EQ(current(), "0,7") << "mode 1 behaves like 0";

  // A dark picture clears the border only after the unknown count.
  feed(dark, 3 + 7);
  EXPECT_EQ(current(), "0,7");
  feed(dark, 1);
  EXPECT_EQ(current(), "unknown");
  // The next known picture waits for the tolerance again, then applies at once.
  feed(letterbox, 2);
  EXPECT_EQ(current(), "unknown");
  feed(letterbox, 1);
  EXPECT_EQ(current(), "5,0");
}

TEST_F(ScreenglowInstance, CropMovesTheSampledRows) {
  ASSERT_EQ(params(R"({"autoCrop":true,"smoothness":0})"), 0);
  ASSERT_EQ(screenglow_resize(instance_, 1, 2, 2), 0);
  Grid letterbox(64, 36);
  letterbox.paint(0, 12, 64, 24, 0, 0, 250);
  letterbox.show(host_);
  std::vector<std::uint8_t> rgb(3 * 2);
  ASSERT_EQ(tick(rgb), 0);
  // v = 12 + 1, fy = 13 / 36: the two LED rows read grid rows 15 and 20, inside the picture.
  EXPECT_EQ(led_hex(rgb, 0), "0000FA");
  EXPECT_EQ(led_hex(rgb, 1), "0000FA");
  // Turning autoCrop off resets the detector to unknown, as checked below.
  ASSERT_EQ(params(R"({"autoCrop":false})"), 0);
  ASSERT_EQ(tick(rgb), 0);
  EXPECT_EQ(led_hex(rgb, 0), "000000") << "uncropped, the LEDs read rows 9 and 26 in the bars";
  EXPECT_EQ(led_hex(rgb, 1), "000000");
  EXPECT_TRUE(effect().detector.current.unknown);
}

TEST_F(ScreenglowInstance, SmoothingWithTheOneStepRule) {
  ASSERT_EQ(screenglow_resize(instance_, 1, 1, 1), 0);
  Grid black(64, 36, 0);
  Grid white(64, 36, 255);
  Grid one(64, 36, 1);
  std::vector<std::uint8_t> rgb(3);
  struct Case {
    const Grid* first;
    const Grid* second;
    std::string smoothness;
    std::string after;
  };
  const std::vector<Case> cases = {
      {&black, &white, "90", "1A1A1A"},  // round(255 x 0.1) = 26
      {&black, &white, "0", "FFFFFF"},
      {&black, &white, "100", "000000"},  // frozen at the first colour
      {&black, &one, "99", "010101"},     // round(0.01) stays 0: one step instead
      {&white, &black, "99.9", "FEFEFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smoothness);
    ASSERT_EQ(params(R"({"smoothness":)" + c.smoothness + "}"), 0);
    // Each case first ticks with status 0, which clears the previous colours, so the first real
    // frame is shown unsmoothed.
    host_.screen_status = 0;  // a failed frame forgets the previous colours
    ASSERT_EQ(tick(rgb), 0);
    c.first->show(host_);
    host_.screen_status = 1;
    ASSERT_EQ(tick(rgb), 0);
    EXPECT_EQ(led_hex(rgb, 0), c.first == &black ? "000000" : "FFFFFF") << "the first frame shows its target";
    c.second->show(host_);
    ASSERT_EQ(tick(rgb), 0);
    // Smoothness 90 moves 10 %: 255 × 0.1 = 25.5, rounded to 26 (1A); at 99.9, 255 × 0.001 rounds
    // to 0 and the one-step rule gives 254 (FE).
    EXPECT_EQ(led_hex(rgb, 0), c.after);
  }
}

TEST_F(ScreenglowInstance, BlurKernelAndEdges) {
  std::vector<float> kernel(5);
  screenglow_blur_kernel(kernel.data(), 2);
  // Weights exp(−k² / 4.5) for k = −2..2 sum to about 3.4236; the kernel holds them divided by
  // this sum.
  const double sum = 1 + 2 * std::exp(-1 / 4.5) + 2 * std::exp(-4 / 4.5);
  for (int k = -2; k <= 2; ++k) EXPECT_NEAR(kernel[k + 2], std::exp(-k * k / 4.5) / sum, 1e-6) << k;

  ASSERT_EQ(params(R"({"smoothness":0,"blur":2})"), 0);
  ASSERT_EQ(screenglow_resize(instance_, 10, 1, 10), 0);
  struct Case {
    std::size_t grid_column;  // the white one; LED c reads column floor((c + 0.5) / 10 x 63 + 0.5)
    std::vector<int> leds;
  };
  const std::vector<Case> cases = {
      {35, {0, 0, 0, 31, 60, 74, 60, 31, 0, 0}},  // LED 5
      {3, {165, 90, 31, 0, 0, 0, 0, 0, 0, 0}},     // LED 0: the clamped ends add up
  };
  std::vector<std::uint8_t> rgb(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid_column);
    Grid grid(64, 36);
    grid.paint(c.grid_column, 0, c.grid_column + 1, 36, 255, 255, 255);
    grid.show(host_);
    ASSERT_EQ(tick(rgb), 0);
    for (std::size_t led = 0; led < 10; ++led) EXPECT_EQ(rgb[3 * led], c.leds[led]) << led;
  }
  // LED 5 was 0 in the last case, so previous holds the blurred result, not the raw sample.
  EXPECT_EQ(effect().previous[5].r, 0) << "the blurred colours are remembered";

  // On a grid the blur runs along rows, then along columns: a white centre of 5 x 5 spreads to
  // the whole cross with the same weights each way.
  ASSERT_EQ(screenglow_resize(instance_, 5, 5, 25), 0);
  Grid centre(64, 36);
  centre.paint(31, 17, 33, 19, 255, 255, 255);
  centre.show(host_);
  std::vector<std::uint8_t> square(3 * 25);
  ASSERT_EQ(tick(square), 0);
  auto at = [&](int x, int y) { return static_cast<int>(square[3 * (y * 5 + x)]); };
  const int row_centre = 74;  // first pass
  // The column pass weights the row result 74 again: 74 / 3.4236 ≈ 21.6, giving 22.
  EXPECT_EQ(at(2, 2), static_cast<int>(std::lround(row_centre * std::exp(0) / sum)));
  // Each pass rounds, so the two directions differ by the rounding of the first.
  EXPECT_EQ(at(1, 2), static_cast<int>(std::lround(60 * std::exp(0) / sum)));
  // 60 / 3.4236 ≈ 17.5 gives 18 while 74 × 0.8007 / 3.4236 ≈ 17.3 gives 17, so the two neighbours
  // of the centre differ by one.
  EXPECT_EQ(at(2, 1), static_cast<int>(std::lround(row_centre * std::exp(-1 / 4.5) / sum)));
  EXPECT_EQ(at(0, 0), at(4, 4));
  EXPECT_GT(at(0, 0), 0);
}

TEST_F(ScreenglowInstance, FailedCapturesResetEverything) {
  ASSERT_EQ(params(R"({"autoCrop":true,"smoothness":50})"), 0);
  ASSERT_EQ(screenglow_resize(instance_, 4, 1, 4), 0);
  Grid letterbox(64, 36);
  letterbox.paint(0, 4, 64, 32, 100, 100, 100);
  letterbox.show(host_);
  std::vector<std::uint8_t> rgb(12, 0x55);
  ASSERT_EQ(tick(rgb), 0);
  ASSERT_FALSE(effect().detector.current.unknown);
  struct Case {
    const char* name;
    std::int32_t status;
    std::size_t width;
    std::size_t height;
    std::size_t bytes;
    bool no_callback;
  };
  const std::vector<Case> cases = {
      {"no frame", 0, 64, 36, 3 * 64 * 36, false}, {"failure", -5, 64, 36, 3 * 64 * 36, false},
      {"zero width", 1, 0, 36, 3 * 64 * 36, false}, {"zero height", 1, 64, 0, 3 * 64 * 36, false},
      {"no pixels", 1, 64, 36, 2, false},          {"no callback", 1, 64, 36, 3 * 64 * 36, true},
  };
  // Each case follows a good frame with one bad capture: no frame, a negative status, a zero side,
  // too few bytes or no callback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    letterbox.show(host_);
    host_.screen_status = 1;
    ASSERT_EQ(tick(rgb), 0);
    ASSERT_GT(effect().previous_len, 0u);
    host_.screen_status = c.status;
    host_.grid_width = c.width;
    host_.grid_height = c.height;
    host_.grid.resize(c.bytes);
    if (c.no_callback) effect().screen_capture = nullptr;
    std::fill(rgb.begin(), rgb.end(), 0x55);
    ASSERT_EQ(tick(rgb), 0);
    // Every bad capture zeroes the whole output, clears previous and resets the detector, leaving
    // inconsistent at 10.
    EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(effect().previous_len, 0u);
    EXPECT_TRUE(effect().detector.current.unknown);
    EXPECT_TRUE(effect().detector.candidate.unknown);
    EXPECT_EQ(effect().detector.consistent, 0u);
    EXPECT_EQ(effect().detector.inconsistent, 10u);
    // Restores the callback from a fresh host record for the next case.
    effect().screen_capture = host_.effect_record().screen_capture;
  }
}

TEST_F(ScreenglowInstance, AllocationFaultsReturnMinusHundredAndTheProcessLivesOn) {
  // The next allocation fails: create reports -100 and leaves the out pointer null.
  plugin_fault_fail_next_alloc = 1;
  void* other = nullptr;
  CorvaneHostApi record = host_.effect_record();
  EXPECT_EQ(screenglow_create(&record, &other), -100);
  EXPECT_EQ(other, nullptr);
  Grid(64, 36, 90).show(host_);
  std::vector<std::uint8_t> rgb(3 * 20);
  plugin_fault_fail_next_alloc = 1;
  // A tick that must allocate fails once with -100; the next tick succeeds.
  EXPECT_EQ(tick(rgb), -100);
  EXPECT_EQ(tick(rgb), 0);
  // Changing blur makes the next tick allocate again, so that allocation can fail with -100 as
  // well.
  ASSERT_EQ(params(R"({"blur":3})"), 0);
  plugin_fault_fail_next_alloc = 1;
  EXPECT_EQ(tick(rgb), -100);
  EXPECT_EQ(tick(rgb), 0);
}

// Runs the bundled plug-in through the service with fake capture services: one display and a solid
// 320 × 180 red frame must turn all 60 LEDs red within three ticks.
TEST(ScreenglowHosted, MirrorsTheServiceScreenOntoAStrip) {
  auto services = std::make_shared<kit::FakeCaptureServices>();
  services->displays = {resource::capture::DisplayInfo{}};
  services->frame = kit::FakeCaptureServices::solid_frame(320, 180, 255, 0, 0);
  test_support::BundledEffect effect("screenglow", {"screen:capture"}, services);
  effect->update_params({{"smoothness", 0}});
  effect->resize(60, 1);
  std::vector<std::uint8_t> rgb(3 * 60);
  for (int frame = 0; frame < 3; ++frame) effect->tick(interface::ElapsedTime{0, 0}, rgb);
  for (std::size_t led = 0; led < 60; ++led) EXPECT_EQ(led_hex(rgb, led), "FF0000") << led;
}

}  // namespace
}  // namespace screenglow_test
