/*
 * Tests the soundwave audio effect at three levels: the bundled library through its exported
 * effect table (SoundwaveFile), the effect's C functions linked in directly so internal state is
 * reachable (SoundwaveInstance), and the full effect host fed by fake capture services. Each
 * fixture creates one instance from a FakeNativeHost record in its constructor and destroys it in
 * its destructor, so every test starts from default parameters. The host fake hands out the
 * spectrum bins and capture status chosen by each test and records one entry per capture request.
 * Results are checked as six-digit hex strings per LED or canvas pixel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kit/bundled_effect.h"
#include "kit/fake_capture_services.h"
#include "kit/fake_native_host.h"
#include "kit/plugin_file.h"
#include "soundwave.h"

namespace soundwave_test {
namespace {

using test_support::FakeNativeHost;
using test_support::PluginFile;

// Wraps the string's bytes as a PluginView without copying, so the string must outlive every use
// of the view.
PluginView view(const std::string& text) { return PluginView{text.data(), text.size()}; }
using test_support::led_hex;
using test_support::rgb_hex;

// Versions 2 and 3 fill the same 248-byte record with only six effect slots. The effect's create
// then checks the abi field of the host record: 1 and 4 give -2 with no instance, while 2 and 3
// give 0.
TEST(SoundwaveEntry, AcceptsVersionsTwoAndThreeAndChecksTheHostRecord) {
  PluginFile file(test_support::bundled_plugin_file("soundwave"));
  for (std::uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    auto api = file.api(version);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->size, 248u);
    EXPECT_EQ(api->abi_version, version);
    EXPECT_EQ(api->capabilities, CORVANE_CAPABILITY_EFFECT);
    EXPECT_EQ(api->effect.size, 56u);
    EXPECT_EQ(test_support::filled_slots(api->effect), 6u);
    EXPECT_EQ(api->controller.size, 96u);
    EXPECT_EQ(test_support::filled_slots(api->controller), 0u);
    EXPECT_EQ(api->extension.size, 72u);
    EXPECT_EQ(test_support::filled_slots(api->extension), 0u);
    EXPECT_EQ(api->unload, nullptr);
  }
  EXPECT_EQ(file.not_refused({0, 1, 4, 5}), std::vector<std::uint32_t>{});
  EXPECT_EQ(file.get_api()(3, nullptr, nullptr), -1);

  const CorvaneEffectApi table = file.api(3)->effect;
  FakeNativeHost host;
  void* instance = nullptr;
  struct Case {
    std::uint32_t abi;
    std::int32_t status;
  };
  for (const Case& c : {Case{1, -2}, Case{2, 0}, Case{3, 0}, Case{4, -2}}) {
    SCOPED_TRACE(c.abi);
    CorvaneHostApi record = host.effect_record(c.abi);
    instance = nullptr;
    EXPECT_EQ(table.create(&record, &instance), c.status);
    EXPECT_EQ(instance != nullptr, c.status == 0);
    // destroy also runs for the cases where create left the instance null, so it has to accept a
    // null pointer.
    table.destroy(instance);
  }
  CorvaneHostApi record = host.effect_record();
  EXPECT_EQ(table.create(nullptr, &instance), -1);
  EXPECT_EQ(table.create(&record, nullptr), -1);
}

// Fixture for the shipped library: it copies the version-3 effect table and creates one instance.
// Throwing from the constructor makes gtest fail the test rather than run it with a null instance.
class SoundwaveFile : public ::testing::Test {
 protected:
  SoundwaveFile() : file_(test_support::bundled_plugin_file("soundwave")) {
    api_ = file_.api(3)->effect;
    CorvaneHostApi record = host_.effect_record();
    if (api_.create(&record, &instance_) != 0) throw std::runtime_error("create failed");
  }
  ~SoundwaveFile() override { api_.destroy(instance_); }

  std::int32_t params(const std::string& json) { return api_.update_params_json(instance_, json.data(), json.size()); }
  // Every frame is ticked with elapsed time 0.0, yet the timer and angle still move on each call,
  // so these tests depend on the effect counting frames rather than reading the time.
  std::int32_t tick(std::vector<std::uint8_t>& rgb) { return api_.tick(instance_, 0.0, rgb.data(), rgb.size()); }

  PluginFile file_;
  FakeNativeHost host_;
  CorvaneEffectApi api_{};
  void* instance_ = nullptr;
};

// A null instance gives -1 from every call that takes one, and null or zero-length JSON is a no-op
// returning 0. A value with these malformed bytes gives -2, and so does a null pixel buffer of
// nonzero length. A 2-byte buffer, too short for one LED, returns 0.
TEST_F(SoundwaveFile, StatusesOfTheTable) {
  std::vector<std::uint8_t> rgb(6);
  EXPECT_EQ(api_.is_ready(instance_), 1);
  EXPECT_EQ(api_.is_ready(nullptr), -1);
  EXPECT_EQ(api_.resize(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(api_.resize(instance_, 0, 5, 9), 0);
  EXPECT_EQ(api_.update_params_json(nullptr, "{}", 2), -1);
  EXPECT_EQ(api_.update_params_json(instance_, nullptr, 4), 0);
  EXPECT_EQ(api_.update_params_json(instance_, "{}", 0), 0);
  EXPECT_EQ(params("{\"bg_mode\":\"\xc3\x28\"}"), -2);
  EXPECT_EQ(api_.tick(nullptr, 0.0, rgb.data(), rgb.size()), -1);
  EXPECT_EQ(api_.tick(instance_, 0.0, nullptr, 6), -2);
  EXPECT_EQ(api_.tick(instance_, 0.0, rgb.data(), 2), 0);
  EXPECT_TRUE(host_.audio_requests.empty()) << "no LEDs, no capture";
  api_.destroy(nullptr);
}

// Each unusable capture outcome blanks every whole LED and leaves the timer and angle at 0: status
// 0, -5 and -3, or status 1 with no bins. Without these failures bg_mode 2 would paint red, as the
// second half shows.
TEST_F(SoundwaveFile, WithoutBinsTheFrameIsBlackAndNothingMoves) {
  ASSERT_EQ(params(R"({"bg_mode":2,"avg_size":16})"), 0);
  const auto& effect = *static_cast<SoundwaveHandle*>(instance_)->effect;
  struct Case {
    const char* name;
    std::int32_t status;
    std::vector<float> bins;
  };
  const std::vector<Case> cases = {
      {"no capture", 0, {0.5f}}, {"failure", -5, {0.5f}}, {"empty", 1, {}}, {"lock", -3, {0.5f}}};
  // Eight LEDs plus one extra byte set to 0x77, which shows that only whole RGB triples are
  // written.
  std::vector<std::uint8_t> rgb(3 * 8 + 1, 0x77);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.audio_status = c.status;
    host_.bins = c.bins;
    ASSERT_EQ(tick(rgb), 0);
    EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end() - 1, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(rgb.back(), 0x77) << "the remainder byte stays";
    EXPECT_EQ(effect.angle, 0.0f);
    EXPECT_EQ(effect.timer, 0.0f);
  }
  // Each of the four frames still asks for audio once, and each request is 16, the same as the
  // avg_size set above.
  EXPECT_EQ(host_.audio_requests, std::vector<std::size_t>(4, 16));

  // With bins the red background shows and the clock moves.
  host_.audio_status = 1;
  host_.bins = std::vector<float>(64, 0.0f);
  ASSERT_EQ(tick(rgb), 0);
  // One frame with usable bins adds 1 to the timer and anim_speed / 60 to the angle. The expected
  // 100 / 60 shows a default speed of 100.
  EXPECT_EQ(effect.timer, 1.0f);
  EXPECT_NEAR(effect.angle, 100.0f / 60.0f, 1e-5);

  // A host record without the callback gives black as well.
  CorvaneHostApi bare = host_.effect_record();
  bare.audio_capture = nullptr;
  void* other = nullptr;
  // create does not need the capture callback; only the frames lose their bins.
  ASSERT_EQ(api_.create(&bare, &other), 0);
  std::fill(rgb.begin(), rgb.end(), 0x77);
  ASSERT_EQ(api_.tick(other, 0.0, rgb.data(), 24), 0);
  EXPECT_TRUE(std::all_of(rgb.begin(), rgb.begin() + 24, [](std::uint8_t b) { return b == 0; }));
  api_.destroy(other);
}

// A 256-LED strip shows canvas row 0 column by column: the level meter.
TEST_F(SoundwaveFile, LevelMeterOnAStripFromTheMiddleOutwards) {
  // A 256 by 1 layout with 256 LEDs, so each LED samples one canvas column of row 0.
  ASSERT_EQ(api_.resize(instance_, 256, 1, 256), 0);
  ASSERT_EQ(params(R"({"bg_mode":0,"fg_mode":2})"), 0);
  host_.bins = std::vector<float>(64, 0.0f);
  host_.bins[5] = 0.3f;  // m = 0.25 lights the columns within 32 of the middle
  std::vector<std::uint8_t> rgb(3 * 256);
  ASSERT_EQ(tick(rgb), 0);
  for (std::size_t led = 0; led < 256; ++led) {
    SCOPED_TRACE(led);
    // The lit run 96..159 is the middle column 128 plus or minus 32. The red is FE because colours
    // are scaled as (255 x value) >> 8, the same rule as in the golden pattern test.
    EXPECT_EQ(led_hex(rgb, led), led >= 96 && led < 160 ? "FE0000" : "000000");
  }
}

TEST_F(SoundwaveFile, MatrixSamplesBarsByColumnAndRow) {
  ASSERT_EQ(api_.resize(instance_, 20, 8, 160), 0);
  ASSERT_EQ(params(R"({"bg_mode":0,"fg_mode":1})"), 0);
  // Left half of the spectrum at half height: bars reach canvas rows 33..63.
  host_.bins.assign(256, 0.0f);
  for (std::size_t c = 0; c < 128; ++c) host_.bins[c] = 0.5f;
  // 170 LEDs pre-filled with 0xEE, ten more than the 20 by 8 matrix, to show that LEDs past the
  // matrix are set to black rather than left alone.
  std::vector<std::uint8_t> rgb(3 * 170, 0xEE);
  ASSERT_EQ(tick(rgb), 0);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 20; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      // Canvas rows 5, 13, 21, 29 stay dark; 36 and below are inside the bar. Columns from 128 on
      // (x 9 and up) have no bar.
      const bool lit = y >= 4 && x < 9;
      EXPECT_EQ(led_hex(rgb, y * 20 + x), lit ? "FEFEFE" : "000000");
    }
  }
  for (std::size_t led = 160; led < 170; ++led) EXPECT_EQ(led_hex(rgb, led), "000000") << "beyond the matrix";
}

// Five frames of silence are far below the 120-frame default timeout seen in the silence test, so
// nothing fades in yet.
TEST_F(SoundwaveFile, OneLedOfDefaultsStaysBlackInTheQuiet) {
  ASSERT_EQ(api_.resize(instance_, 1, 1, 1), 0);
  host_.bins.assign(128, 0.0f);
  std::vector<std::uint8_t> rgb(3, 0x55);
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_EQ(tick(rgb), 0);
    EXPECT_EQ(led_hex(rgb, 0), "000000");
  }
}

// Fixture that calls effect_create and the other C functions directly, which gives the tests
// access to SoundwaveEffect, pattern drawing and fault injection.
class SoundwaveInstance : public ::testing::Test {
 protected:
  SoundwaveInstance() {
    CorvaneHostApi record = host_.effect_record();
    if (effect_create(&record, &instance_) != 0) throw std::runtime_error("create failed");
  }
  ~SoundwaveInstance() override {
    // Disarms any fault a test left pending, so it cannot carry over into destroy or the next
    // test.
    plugin_fault_fail_next_alloc = 0;
    effect_destroy(instance_);
  }
  SoundwaveEffect& effect() { return *static_cast<SoundwaveHandle*>(instance_)->effect; }
  std::int32_t params(const std::string& json) {
    return effect_update_params_json(instance_, json.data(), json.size());
  }
  std::int32_t tick(std::vector<std::uint8_t>& rgb) { return effect_tick(instance_, 0.0, rgb.data(), rgb.size()); }
  // The canvas is row-major with SOUNDWAVE_COLUMNS entries per row. The golden tests address rows
  // 0..63 and columns 0..255.
  CorvaneRgb pixel(const CorvaneRgb* canvas, int row, int column) { return canvas[row * SOUNDWAVE_COLUMNS + column]; }

  FakeNativeHost host_;
  void* instance_ = nullptr;
};

// value_slice returns 1 when the key is followed by a colon, with optional whitespace before it
// such as a tab or U+00A0. It then gives the raw value text: strings keep their quotes and
// escapes, arrays keep their nesting and ignore brackets inside strings, and literals run to the
// next delimiter. An unterminated string or array, a missing colon or a longer key means not
// found. A colon with nothing after it counts as found with an empty slice.
TEST(SoundwaveScanner, ValueSlices) {
  struct Case {
    std::string text;
    std::string key;
    bool found;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"({"gamma" : 2.5})", "gamma", true, "2.5"},
      {"{\"k\":\u00a0\t-1e3,\"z\":1}", "k", true, "-1e3"},
      {R"({"k":"a\"b","z":1})", "k", true, R"("a\"b")"},
      {R"({"k":"open)", "k", false, ""},
      {R"({"k":[["x]"],2],"z":1})", "k", true, R"([["x]"],2])"},
      {R"({"k":[1,[2)", "k", false, ""},
      {R"({"k":["a\"]",3]})", "k", true, R"(["a\"]",3])"},
      {R"({"a":"k","b":2,"k":1})", "k", true, "2"},  // the key found as a value first
      {R"({"k":})", "k", true, ""},
      {R"({"k":)", "k", true, ""},
      {R"({"k" 1})", "k", false, ""},
      {R"({"kk":1})", "k", false, ""},
      {R"({"k":true,"z":1})", "k", true, "true"},
      {R"({"k":"5"})", "k", true, R"("5")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PluginView value{};
    ASSERT_EQ(value_slice(view(c.text), c.key.c_str(), &value) == 1, c.found);
    if (c.found) {
      EXPECT_EQ(std::string(value.data, value.len), c.value);
    }
  }
}

// The cases run in order on one instance, so a rejected value keeps the one from the row before;
// quoted numbers and the bare word x change nothing. Modes clamp to 0..25 and round (2.5 becomes
// 3), while single_color_mode stops at 12. avg_size truncates (7.9 becomes 7) into 1..256,
// bg_timeout stays within 0..600, and an infinite speed clamps to 500.
TEST_F(SoundwaveInstance, ParametersAreConvertedAndClamped) {
  struct Case {
    std::string json;
    std::function<float(const SoundwaveParams&)> field;
    float expected;
  };
  auto bg_mode = [](const SoundwaveParams& p) { return static_cast<float>(p.bg_mode); };
  auto fg_mode = [](const SoundwaveParams& p) { return static_cast<float>(p.fg_mode); };
  auto single = [](const SoundwaveParams& p) { return static_cast<float>(p.single_color_mode); };
  auto avg = [](const SoundwaveParams& p) { return static_cast<float>(p.avg_size); };
  auto timeout = [](const SoundwaveParams& p) { return p.bg_timeout; };
  auto speed = [](const SoundwaveParams& p) { return p.anim_speed; };
  auto brightness = [](const SoundwaveParams& p) { return p.bg_brightness; };
  const std::vector<Case> cases = {
      {R"({"bg_mode":30})", bg_mode, 25},      {R"({"bg_mode":2.5})", bg_mode, 3},
      {R"({"bg_mode":-2.5})", bg_mode, 0},     {R"({"bg_mode":"4"})", bg_mode, 0},  // quoted: unchanged
      {R"({"bg_mode":nan})", bg_mode, 0},      {R"({"fg_mode":1e30})", fg_mode, 25},
      {R"({"fg_mode":x})", fg_mode, 25},       {R"({"single_color_mode":13})", single, 12},
      {R"({"avg_size":0})", avg, 1},           {R"({"avg_size":1000})", avg, 256},
      {R"({"avg_size":7.9})", avg, 7},         {R"({"avg_size":-INF})", avg, 1},
      {R"({"bg_timeout":601})", timeout, 600}, {R"({"bg_timeout":-1})", timeout, 0},
      {R"({"anim_speed":Infinity})", speed, 500}, {R"({"bg_brightness":"50"})", brightness, 100},
      {R"({"bg_brightness":  +4.5e1 })", brightness, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    EXPECT_EQ(c.field(effect().params), c.expected);
  }

  struct Flags {
    std::string json;
    int reactive;
    int silent;
  };
  // In these cases reactive_bg and silent_bg never end up both set: when both are true,
  // reactive_bg wins and silent_bg is cleared. A quoted "false" leaves the earlier flags
  // unchanged.
  const std::vector<Flags> flags = {
      {R"({"silent_bg":true})", 0, 1},
      {R"({"reactive_bg":true,"silent_bg":true})", 1, 0},
      {R"({"reactive_bg":0,"silent_bg":1})", 0, 1},
      {R"({"silent_bg":"false"})", 0, 1},  // quoted: unchanged
      {R"({"silent_bg":TRUE,"reactive_bg":1})", 1, 0},
      {R"({"silent_bg":false,"reactive_bg":false})", 0, 0},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.json);
    ASSERT_EQ(params(f.json), 0);
    EXPECT_EQ(effect().params.reactive_bg, f.reactive);
    EXPECT_EQ(effect().params.silent_bg, f.silent);
  }
}

// Draws each pattern into the background canvas and checks one pixel. In the brightness-scaled
// patterns full red is FE, and at 50 % the red is (127 x 255) >> 8 = 126 = 7E. Patterns 21 to 23
// produce full FF channels from a hue.
TEST_F(SoundwaveInstance, PatternsAsGoldenPixels) {
  CorvaneRgb* canvas = effect().background;
  struct Case {
    int pattern;
    float brightness;
    float angle;
    int row;
    int column;
    std::string rgb;
  };
  const std::vector<Case> cases = {
      {0, 100, 0, 10, 10, "000000"},
      {2, 100, 0, 0, 0, "FE0000"},     // (255 x 255) >> 8
      {2, 50, 0, 40, 200, "7E0000"},   // v = floor(127.5) = 127
      {3, 100, 0, 5, 5, "FEA400"},
      {9, 100, 0, 63, 255, "3F00FE"},
      {10, 100, 0, 0, 0, "0000FE"},    // row 0 left: the last stop
      {10, 100, 0, 0, 128, "FE0000"},  // row 0 right starts at the first
      {10, 100, 0, 0, 255, "0000FE"},
      {10, 100, 0, 62, 7, "0000FE"},
      {10, 100, 0, 63, 7, "FE0000"},   // the bottom row shows the first stop
      {14, 100, 0, 21, 3, "FE0000"},   // 3 - floor(63 / 63) = 2: red of green, yellow, red
      {14, 100, 0, 42, 3, "FEFE00"},
      {14, 100, 0, 63, 3, "00FE00"},
      {20, 100, 0, 0, 0, "7E10EB"},
      {20, 100, 0, 63, 0, "7E10EB"},
      {21, 100, 0, 0, 0, "4400FF"},    // hue 256
      {21, 100, 0, 0, 16, "0000FF"},   // hue 240
      {21, 100, 104, 0, 0, "FF0000"},  // hue 360 = 0
      {22, 100, 0, 32, 255, "00FFFF"}, // straight right of the centre: 180 degrees
      {22, 100, 90, 32, 255, "7F00FF"},
      {22, 100, 0, 32, 0, "FF0000"},   // straight left: 360 = 0
      {23, 100, 0, 0, 128, "80FF00"},  // straight above the bottom centre: 90 degrees
      {24, 100, 200.5f, 7, 7, "00AAFF"},
      {25, 100, 0, 30, 30, "800EEA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " angle " << c.angle << " at " << c.row << ","
                                    << c.column);
    // Brightness is a percentage and the angle is in degrees. In pattern 21 the hue drops one
    // degree per column (256 at column 0, 240 at column 16), and the angle adds to it: 256 + 104 =
    // 360, which wraps to red.
    soundwave_draw_pattern(&effect(), c.pattern, canvas, c.brightness, c.angle);
    EXPECT_EQ(rgb_hex(pixel(canvas, c.row, c.column)), c.rgb);
  }
}

// Bins of 0.00005 count as silence, so the timer grows by one each frame. With the default timeout
// T is 120 frames, and the white background of bg_mode 1 is half on at frame 240 and full from
// 360, where the timer stops growing.
TEST_F(SoundwaveInstance, SilenceFadesTheBackgroundIn) {
  ASSERT_EQ(effect_resize(instance_, 4, 1, 4), 0);
  ASSERT_EQ(params(R"({"bg_mode":1,"fg_mode":0,"silent_bg":true,"single_color_mode":10})"), 0);
  host_.bins.assign(16, 0.00005f);  // below the silence threshold
  std::vector<std::uint8_t> rgb(3 * 4);
  struct Step {
    int frame;
    std::string led;
  };
  // Timer T at frame T: level 0; 2T: 0.5; 3T and later: 1.
  const std::vector<Step> steps = {{1, "000000"},   {119, "000000"}, {120, "000000"}, {240, "7F7F7F"},
                                   {360, "FEFEFE"}, {400, "FEFEFE"}};
  int frame = 0;
  for (const auto& step : steps) {
    while (frame < step.frame) {
      ASSERT_EQ(tick(rgb), 0);
      ++frame;
    }
    SCOPED_TRACE(frame);
    EXPECT_EQ(led_hex(rgb, 0), step.led);
  }
  EXPECT_EQ(effect().timer, 360.0f) << "capped at 3T";
  // Sound again: the timer restarts and the background goes.
  host_.bins[2] = 0.2f;
  // A single bin above the threshold resets the timer to 0 and removes the background in that same
  // frame.
  ASSERT_EQ(tick(rgb), 0);
  EXPECT_EQ(effect().timer, 0.0f);
  EXPECT_EQ(led_hex(rgb, 0), "000000");

  // bg_timeout 0: the timer never fades anything in.
  ASSERT_EQ(params(R"({"bg_timeout":0})"), 0);
  host_.bins.assign(16, 0.0f);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(tick(rgb), 0);
  EXPECT_EQ(led_hex(rgb, 0), "000000");
}

// A level of 0.04 ends silence but is too small to light the meter. Each row changes one flag on
// top of the previous settings: plain white, white scaled by the level, and a background only for
// silence, which stays dark while sound plays.
TEST_F(SoundwaveInstance, ReactiveAndPlainBackground) {
  ASSERT_EQ(effect_resize(instance_, 4, 1, 4), 0);
  host_.bins.assign(16, 0.0f);
  host_.bins[5] = 0.04f;  // level 0.04; the meter stays dark
  std::vector<std::uint8_t> rgb(3 * 4);
  struct Case {
    std::string json;
    std::string led;
  };
  const std::vector<Case> cases = {
      {R"({"bg_mode":1,"fg_mode":0,"reactive_bg":false,"silent_bg":false})", "FEFEFE"},
      {R"({"reactive_bg":true})", "0A0A0A"},  // floor(254 x 0.04)
      {R"({"reactive_bg":false,"silent_bg":true})", "000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    ASSERT_EQ(tick(rgb), 0);
    EXPECT_EQ(led_hex(rgb, 0), c.led);
  }
}

// Bin 5 at 0.5 gives a loudness of 0.5, which halves the chosen colour: full red becomes 7F. Each
// row builds on the previous parameters, and mode 12 takes its pixel from the foreground pattern.
TEST_F(SoundwaveInstance, SingleColourRowFollowsTheLoudness) {
  host_.bins.assign(16, 0.0f);
  host_.bins[5] = 0.5f;
  std::vector<std::uint8_t> rgb(3);  // one LED shows row 1, column 0
  struct Case {
    std::string json;
    std::string led;
  };
  const std::vector<Case> cases = {
      {R"({"single_color_mode":0,"anim_speed":0})", "000000"},
      {R"({"single_color_mode":2})", "7F0000"},                  // red x 0.5
      {R"({"single_color_mode":11,"bg_mode":1,"bg_brightness":100})", "7F7F7F"},
      {R"({"single_color_mode":10,"bg_mode":2,"fg_mode":0})", "FE0000"},  // the bars' row: background
      {R"({"single_color_mode":12,"fg_mode":14})", "7F0000"},   // foreground row floor(64 - 31) = 33: red x 0.5
      {R"({"single_color_mode":12,"fg_mode":21})", "22007F"},   // row 1 at column 0 (hue 256) x 0.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    ASSERT_EQ(tick(rgb), 0);
    EXPECT_EQ(led_hex(rgb, 0), c.led);
  }
}

// Strips of 4 and 2 LEDs sit at (i x 256 + 128) / n, e.g. 32, 96, 160, 224 for n = 4. For an odd
// count the middle LED lands on column 128.
TEST(SoundwaveSampling, StripAndMatrixMaps) {
  struct Strip {
    std::size_t n;
    std::vector<int> columns;
  };
  const std::vector<Strip> strips = {
      {4, {32, 96, 160, 224}}, {3, {65, 128, 130}}, {2, {64, 192}}, {5, {44, 86, 128, 129, 171}}};
  for (const auto& s : strips) {
    SCOPED_TRACE(s.n);
    std::vector<std::uint8_t> columns(s.n);
    soundwave_strip_columns(columns.data(), s.n);
    EXPECT_EQ(std::vector<int>(columns.begin(), columns.end()), s.columns);
  }
  // Long strips never leave the canvas.
  for (std::size_t n : {255u, 256u, 257u, 1024u, 1025u}) {
    std::vector<std::uint8_t> columns(n);
    soundwave_strip_columns(columns.data(), n);
    EXPECT_EQ(columns[n / 2], n % 2 == 1 ? 128 : static_cast<int>((n / 2 * 256 + 128) / n)) << n;
  }

  // A 4-wide matrix samples the same columns as a 4-LED strip. The 8-row map 5..60 and the
  // 20-column map that sends x 9 to column 128 are the ones the matrix bar test relies on.
  std::vector<std::uint8_t> columns(20);
  soundwave_matrix_columns(columns.data(), 20, 20);
  EXPECT_EQ(columns[0], 6);
  EXPECT_EQ(columns[1], 20);
  EXPECT_EQ(columns[9], 128);
  EXPECT_EQ(columns[10], 128);
  EXPECT_EQ(columns[19], 249);
  std::vector<std::uint8_t> narrow(4);
  soundwave_matrix_columns(narrow.data(), 4, 4);
  EXPECT_EQ(std::vector<int>(narrow.begin(), narrow.end()), (std::vector<int>{32, 96, 160, 224}));
  std::vector<std::uint8_t> rows(8);
  soundwave_matrix_rows(rows.data(), 8, 8);
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.end()), (std::vector<int>{5, 13, 21, 29, 36, 44, 52, 60}));
  std::vector<std::uint8_t> tall(100);
  soundwave_matrix_rows(tall.data(), 100, 100);
  EXPECT_EQ(tall[0], 2);
  EXPECT_EQ(tall[99], 63);
}

// Each tick first brings the angle back into range and then adds anim_speed / 60 = 8.33. So 359 +
// 8.33 = 367.33 stays until the next frame, which restarts it at 0; an angle of -3 restarts at
// 360.
TEST_F(SoundwaveInstance, AngleWrapsAtTheStartOfTheNextFrame) {
  host_.bins.assign(8, 0.0f);
  ASSERT_EQ(params(R"({"anim_speed":500})"), 0);
  effect().angle = 359.0f;
  std::vector<std::uint8_t> rgb(3);
  ASSERT_EQ(tick(rgb), 0);
  EXPECT_NEAR(effect().angle, 359.0f + 500.0f / 60.0f, 1e-3);
  ASSERT_EQ(tick(rgb), 0);
  EXPECT_NEAR(effect().angle, 500.0f / 60.0f, 1e-4);
  effect().angle = -3.0f;
  ASSERT_EQ(tick(rgb), 0);
  EXPECT_NEAR(effect().angle, 360.0f + 500.0f / 60.0f, 1e-3);
  // A NaN speed cannot leave the angle stuck.
  ASSERT_EQ(params(R"({"anim_speed":NaN})"), 0);
  ASSERT_EQ(tick(rgb), 0);
  ASSERT_EQ(params(R"({"anim_speed":60})"), 0);
  ASSERT_EQ(tick(rgb), 0);
  ASSERT_EQ(tick(rgb), 0);
  // After the NaN frame the angle restarts, so two frames at speed 60, one degree each, end at
  // exactly 2.
  EXPECT_EQ(effect().angle, 2.0f);
}

// Setting plugin_fault_fail_next_alloc makes one allocation fail, and the flag is used up by it.
// create then returns -100 with no instance. The first tick after a resize fails before any audio
// request and the next one succeeds. Re-laying the same 30 LEDs as 6 by 5 again needs an
// allocation on the following tick.
TEST_F(SoundwaveInstance, AllocationFaultsReturnMinusHundredAndTheProcessLivesOn) {
  host_.bins.assign(8, 0.1f);
  plugin_fault_fail_next_alloc = 1;
  void* other = nullptr;
  CorvaneHostApi record = host_.effect_record();
  EXPECT_EQ(effect_create(&record, &other), -100);
  EXPECT_EQ(other, nullptr);

  ASSERT_EQ(effect_resize(instance_, 30, 1, 30), 0);
  std::vector<std::uint8_t> rgb(3 * 30);
  plugin_fault_fail_next_alloc = 1;
  EXPECT_EQ(tick(rgb), -100);
  EXPECT_TRUE(host_.audio_requests.empty()) << "the frame stopped before the capture";
  EXPECT_EQ(tick(rgb), 0);
  ASSERT_EQ(effect_resize(instance_, 6, 5, 30), 0);
  plugin_fault_fail_next_alloc = 1;
  EXPECT_EQ(tick(rgb), -100);
  EXPECT_EQ(tick(rgb), 0);
}

// Runs through the effect host with the audio:capture permission, using fake capture services that
// return 64 bins at 0.9. After three frames on an 8 by 4 layout, at least one LED must show the
// green foreground.
TEST(SoundwaveHosted, LightsItsBarsFromTheServiceSpectrum) {
  auto services = std::make_shared<kit::FakeCaptureServices>();
  services->spectrum = kit::FakeCaptureServices::Spectrum{std::vector<float>(64, 0.9f), 0.5f};
  test_support::BundledEffect effect("soundwave", {"audio:capture"}, services);
  effect->update_params({{"bg_mode", 0}, {"fg_mode", 5}, {"__audio_device_index", 0}});
  effect->resize(8, 4);
  std::vector<std::uint8_t> rgb(3 * 32);
  for (int frame = 0; frame < 3; ++frame) effect->tick(interface::ElapsedTime{0, 0}, rgb);
  std::size_t green = 0;
  for (std::size_t led = 0; led < 32; ++led) green += led_hex(rgb, led) == "00FE00";
  EXPECT_GT(green, 0u) << "bars of the green foreground";
}

}  // namespace
}  // namespace soundwave_test
