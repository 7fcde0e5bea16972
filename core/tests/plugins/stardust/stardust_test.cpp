/*
 * Tests the stardust effect, in which each star occupies its own LED and moves from waiting
 * through fading in and shining to fading out. It covers the bundled library through its table
 * (StardustFile), its manifest, a run through the effect host, and the C functions called directly
 * (StardustInstance). StardustInstance forces the seed to 1 during create, so star placement is
 * reproducible and tests can change stars, durations and the occupied flags directly. Further
 * tests cover the JSON scanning helpers, colour parsing, parameter clamping, and allocation
 * failures that leave the instance usable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/bundled_effect.h"
#include "kit/fake_capture_services.h"
#include "kit/fake_native_host.h"
#include "kit/files.h"
#include "kit/plugin_file.h"
#include "stardust.h"

namespace stardust_test {
namespace {

using test_support::FakeNativeHost;
using test_support::PluginFile;

// Borrows the string's bytes without copying; str copies a view back into a std::string for
// comparisons.
PluginView view(const std::string& text) { return PluginView{text.data(), text.size()}; }
std::string str(PluginView v) { return std::string(v.data, v.len); }
using test_support::led_hex;
using test_support::rgb_hex;

// The delivered file, driven through its table as the host drives it.
class StardustFile : public ::testing::Test {
 protected:
  // Throws if version 3 is refused, so the test fails instead of running with an empty table.
  StardustFile() : file_(test_support::bundled_plugin_file("stardust")) {
    auto filled = file_.api(3);
    if (!filled) throw std::runtime_error("stardust refused version 3");
    api_ = filled->effect;
    CorvaneHostApi record = host_.effect_record();
    if (api_.create(&record, &instance_) != 0) throw std::runtime_error("create failed");
  }
  ~StardustFile() override { api_.destroy(instance_); }

  std::int32_t params(const std::string& json) { return api_.update_params_json(instance_, json.data(), json.size()); }
  std::int32_t tick(double t, std::vector<std::uint8_t>& rgb) { return api_.tick(instance_, t, rgb.data(), rgb.size()); }

  PluginFile file_;
  FakeNativeHost host_;
  CorvaneEffectApi api_{};
  void* instance_ = nullptr;
};

// Filling the record with 0xA5 beforehand shows that every field checked here was written by the
// entry point, the zero slot counts and the null unload included. Unlike soundwave, version 2 is
// refused too.
TEST(StardustEntry, FillsTheEffectTableForVersionThreeOnly) {
  PluginFile file(test_support::bundled_plugin_file("stardust"));
  CorvanePluginApi api;
  std::memset(&api, 0xA5, sizeof api);
  ASSERT_EQ(file.get_api()(3, nullptr, &api), 0);
  EXPECT_EQ(api.size, 248u);
  EXPECT_EQ(api.abi_version, 3u);
  EXPECT_EQ(api.capabilities, CORVANE_CAPABILITY_EFFECT);
  EXPECT_EQ(api.unload, nullptr);
  EXPECT_EQ(api.effect.size, 56u);
  EXPECT_EQ(test_support::filled_slots(api.effect), 6u);
  EXPECT_EQ(api.controller.size, 96u);
  EXPECT_EQ(test_support::filled_slots(api.controller), 0u);
  EXPECT_EQ(api.extension.size, 72u);
  EXPECT_EQ(test_support::filled_slots(api.extension), 0u);
  EXPECT_EQ(file.not_refused({0, 1, 2, 4}), std::vector<std::uint32_t>{});
  EXPECT_EQ(file.get_api()(3, nullptr, nullptr), -1);
}

// The manifest next to the library must declare exactly these eight parameter keys.
TEST(StardustEntry, ManifestDeclaresTheParameters) {
  const auto manifest = nlohmann::json::parse(
      test_support::read_file(test_support::bundled_plugin_file("stardust").parent_path() / "manifest.json"));
  EXPECT_EQ(manifest["type"], "effect");
  EXPECT_EQ(manifest["language"], "native-c");
  EXPECT_EQ(manifest["abi"], "corvane-effect-c-v3");
  EXPECT_EQ(manifest["entry"], "libstardust.so");
  std::set<std::string> keys;
  for (const auto& param : manifest["params"]) keys.insert(param["key"].get<std::string>());
  EXPECT_EQ(keys, (std::set<std::string>{"background", "bg_brightness", "random", "density", "fade_in_speed",
                                         "fade_out_speed", "star_on_time", "colors"}));
}

// create with a null output slot gives -1, but a null host record is accepted, as the end of the
// test shows. A null buffer gives -2 only with a nonzero length. A zero length, null or empty
// JSON, and a buffer shorter than one LED all give 0.
TEST_F(StardustFile, StatusesOfTheTable) {
  std::vector<std::uint8_t> rgb(30);
  EXPECT_EQ(api_.create(nullptr, nullptr), -1);
  EXPECT_EQ(api_.is_ready(instance_), 1);
  EXPECT_EQ(api_.is_ready(nullptr), -1);
  EXPECT_EQ(api_.resize(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(api_.update_params_json(nullptr, "{}", 2), -1);
  EXPECT_EQ(api_.update_params_json(instance_, nullptr, 5), 0);
  EXPECT_EQ(api_.update_params_json(instance_, "{}", 0), 0);
  EXPECT_EQ(params("{\"density\": \"\xff\"}"), -2);
  EXPECT_EQ(api_.tick(nullptr, 0.0, rgb.data(), rgb.size()), -1);
  EXPECT_EQ(api_.tick(instance_, 0.0, nullptr, 30), -2);
  EXPECT_EQ(api_.tick(instance_, 0.0, nullptr, 0), 0);
  EXPECT_EQ(api_.tick(instance_, 0.0, rgb.data(), 2), 0);
  api_.destroy(nullptr);

  // A create that ignores its host record entirely.
  void* other = nullptr;
  ASSERT_EQ(api_.create(nullptr, &other), 0);
  api_.destroy(other);
}

TEST_F(StardustFile, DensityZeroShowsTheBackgroundAndHundredAStarEverywhere) {
  ASSERT_EQ(params(R"({"background":"#0F8","bg_brightness":50,"density":0})"), 0);
  std::vector<std::uint8_t> rgb(3 * 10 + 1, 0xEE);
  for (double t : {0.0, 0.5, 3.0, 10.0}) {
    ASSERT_EQ(tick(t, rgb), 0);
    for (std::size_t led = 0; led < 10; ++led) EXPECT_EQ(led_hex(rgb, led), "008044");
  }
  EXPECT_EQ(rgb[30], 0xEE) << "the remainder byte stays";

  // Every star on its own LED: with density 100 and single-colour red stars all LEDs turn red
  // once every star shines.
  ASSERT_EQ(params(R"({"density":100,"colors":["#ff0000"],"fade_in_speed":1,"star_on_time":100})"), 0);
  std::vector<std::uint8_t> frame(3 * 10);
  ASSERT_EQ(tick(0.0, frame), 0);  // fresh stars, each waiting up to 1 s
  ASSERT_EQ(tick(1.0, frame), 0);  // all fading in for at most 0.06 s
  ASSERT_EQ(tick(1.1, frame), 0);  // all shining for at least 2 s
  // Shining stars show the full colour: FF, not the FE that soundwave's scaling gives.
  for (std::size_t led = 0; led < 10; ++led) EXPECT_EQ(led_hex(frame, led), "FF0000") << led;
}

// About 60 frames per second for ten seconds on 1024 LEDs, with more than 500 frames required to
// light at least one byte. A later resize to 7 LEDs and a tick at 11 s must still work on the same
// instance.
TEST(StardustHosted, RunsSixHundredFramesOnAThousandLedsThroughTheEffectHost) {
  test_support::BundledEffect effect("stardust", {}, std::make_shared<kit::FakeCaptureServices>());
  effect->update_params({{"density", 100}, {"random", true}, {"fade_in_speed", 1}, {"fade_out_speed", 1},
                         {"star_on_time", 1}, {"background", "#000000"}});
  effect->resize(64, 16);
  std::vector<std::uint8_t> rgb(3 * 1024);
  std::size_t lit_frames = 0;
  for (int frame = 0; frame < 600; ++frame) {
    effect->tick(interface::ElapsedTime::from_duration(std::chrono::microseconds(frame * 16667)), rgb);
    lit_frames += std::any_of(rgb.begin(), rgb.end(), [](std::uint8_t b) { return b != 0; });
  }
  EXPECT_GT(lit_frames, 500u) << "stars shine over a black background";
  EXPECT_TRUE(effect->is_ready());
  // Another LED count starts over without trouble.
  effect->resize(7, 1);
  std::vector<std::uint8_t> small(3 * 7);
  effect->tick(interface::ElapsedTime{11, 0}, small);
}

// json_value_after_key returns the text after the colon with leading whitespace skipped, a tab and
// U+3000 included. A missing colon or a different key is not found, and a colon at the very end
// gives an empty remainder.
TEST(StardustScanner, FindsRemaindersAndNumbers) {
  struct Case {
    std::string text;
    std::string key;
    bool found;
    std::string remainder;
  };
  const std::vector<Case> cases = {
      {R"({"density" :   42, "x":1})", "density", true, "42, \"x\":1}"},
      {"{\"density\":\u3000\t7}", "density", true, "7}"},
      {R"({"a":"density","b":2})", "density", true, "2}"},
      {R"({"density" 42})", "density", false, ""},
      {R"({"dens":42})", "density", false, ""},
      {R"({"density":)", "density", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PluginView rest{};
    ASSERT_EQ(json_value_after_key(view(c.text), c.key.c_str(), &rest) == 1, c.found);
    if (c.found) {
      EXPECT_EQ(str(rest), c.remainder);
    }
  }

  struct Number {
    std::string text;
    bool parsed;
    float value;
  };
  // parse_number_field accepts a number inside quotes, an exponent, a sign and a leading dot. It
  // rejects trailing text as in 1-2, a bare exponent, inf, true and an empty value.
  const std::vector<Number> numbers = {
      {R"({"density": "42"})", true, 42.0f},  {R"({"density": 1e2})", true, 100.0f},
      {R"({"density":-2.5E-1})", true, -0.25f}, {R"({"density":+.5,"x":1})", true, 0.5f},
      {R"({"density":"abc"})", false, 0.0f},  {R"({"density":1-2})", false, 0.0f},
      {R"({"density":e5})", false, 0.0f},     {R"({"density":inf})", false, 0.0f},
      {R"({"density":true})", false, 0.0f},   {R"({"density":})", false, 0.0f},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    float value = 0.0f;
    ASSERT_EQ(parse_number_field(view(n.text), "density", &value) == 1, n.parsed);
    if (n.parsed) {
      EXPECT_EQ(value, n.value);
    }
  }
}

// stardust_flag reads the start of a remainder: the words true and false and the texts 1, 15 and 0
// map to 1 or 0. Truncated words, empty text, a quoted true and other words give -1.
TEST(StardustScanner, FlagsAndQuotedTexts) {
  struct Flag {
    std::string remainder;
    int result;
  };
  const std::vector<Flag> flags = {{"true}", 1}, {"true", 1}, {"tru", -1},  {"1", 1},  {"15}", 1},
                                   {"false}", 0}, {"false", 0}, {"fals", -1}, {"0", 0}, {"", -1},  {"\"true\"}", -1},
                                   {"yes", -1}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.remainder);
    EXPECT_EQ(stardust_flag(view(f.remainder)), f.result);
  }

  PluginView text{};
  std::string quoted = R"("a\"b" rest)";
  // stardust_quoted_text returns the inside of a leading quoted text with escapes left as written.
  // It returns 0 if the quote is never closed or there is no opening quote.
  ASSERT_EQ(stardust_quoted_text(view(quoted), &text), 1);
  EXPECT_EQ(str(text), R"(a\"b)");
  std::string open = R"("abc)";
  EXPECT_EQ(stardust_quoted_text(view(open), &text), 0);
  std::string bare = "abc";
  EXPECT_EQ(stardust_quoted_text(view(bare), &text), 0);
}

// hex_to_rgb accepts three or six hex digits in either case, with at most one leading '#' and
// surrounding whitespace such as U+2003. Five or seven digits, non-hex characters, a doubled '#'
// and empty text are rejected.
TEST(StardustScanner, ColourTexts) {
  struct Colour {
    std::string text;
    bool valid;
    std::string rgb;
  };
  const std::vector<Colour> colours = {
      {"#0F8", true, "00FF88"},    {" #ff8800\u2003", true, "FF8800"}, {"abcDEF", true, "ABCDEF"},
      {"12345", false, ""},        {"#GG0000", false, ""},              {"##fff", false, ""},
      {"", false, ""},             {"#ff00001", false, ""},
  };
  for (const auto& c : colours) {
    SCOPED_TRACE(c.text);
    CorvaneRgb rgb{};
    ASSERT_EQ(hex_to_rgb(view(c.text), &rgb) == 1, c.valid);
    if (c.valid) {
      EXPECT_EQ(rgb_hex(rgb), c.rgb);
    }
  }
}

// The seed is forced to 1 only around create, so later creates, such as the one in the fault test,
// seed from the clock. The null host record shows stardust needs no host services.
class StardustInstance : public ::testing::Test {
 protected:
  StardustInstance() {
    stardust_force_seed = 1;
    stardust_forced_seed = 1;
    if (stardust_create(nullptr, &instance_) != 0) throw std::runtime_error("create failed");
    stardust_force_seed = 0;
  }
  ~StardustInstance() override {
    plugin_fault_fail_next_alloc = 0;
    stardust_destroy(instance_);
  }
  // Unlike soundwave's handle, the instance pointer is the StardustEffect itself.
  StardustEffect& effect() { return *static_cast<StardustEffect*>(instance_); }
  std::int32_t params(const std::string& json) { return stardust_update_params_json(instance_, json.data(), json.size()); }
  std::vector<std::string> colors() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < effect().color_count; ++i) out.push_back(rgb_hex(effect().colors[i]));
    return out;
  }
  void* instance_ = nullptr;
};

// stardust_fraction uses only the top 24 bits: all ones there give 16777215 / 16777216, and bits
// only in the low 40 give 0. A zero state returns 0 but moves to 1, so the generator cannot stay
// at zero.
TEST_F(StardustInstance, GeneratorFollowsTheFixedSeedSequence) {
  EXPECT_EQ(effect().state, 1u);
  std::uint64_t state = 1;
  EXPECT_EQ(stardust_next(&state), 0x40822041u);
  EXPECT_EQ(stardust_next(&state), 0x100041060c011441u);
  EXPECT_EQ(stardust_next(&state), 0x9b1e842f6e862629u);
  EXPECT_EQ(stardust_fraction(0xFFFFFF0000000000u), 16777215.0f / 16777216.0f);
  EXPECT_EQ(stardust_fraction(0x000000FFFFFFFFFFu), 0.0f);
  std::uint64_t zero = 0;
  EXPECT_EQ(stardust_next(&zero), 0u);
  EXPECT_EQ(zero, 1u) << "the state never stays 0";
  EXPECT_NE(stardust_seed_from_clock(), 0u);
}

// The cases run on one instance, so text that does not parse keeps the previous value. density
// clamps to 0..100, the fade speeds to 1..100 and star_on_time to at least 1, while bg_brightness
// is stored as given. Quoted numbers count here, unlike in soundwave.
TEST_F(StardustInstance, ParametersAreConvertedAndClamped) {
  struct Case {
    std::string json;
    float StardustEffect::*field;
    float expected;
  };
  const std::vector<Case> cases = {
      {R"({"density":150})", &StardustEffect::density, 100.0f},
      {R"({"density":-3})", &StardustEffect::density, 0.0f},
      {R"({"density":"37.5"})", &StardustEffect::density, 37.5f},
      {R"({"density":"x"})", &StardustEffect::density, 37.5f},
      {R"({"fade_in_speed":0})", &StardustEffect::fade_in_speed, 1.0f},
      {R"({"fade_out_speed":1e9})", &StardustEffect::fade_out_speed, 100.0f},
      {R"({"star_on_time":0.5})", &StardustEffect::star_on_time, 1.0f},
      {R"({"star_on_time":99})", &StardustEffect::star_on_time, 99.0f},
      {R"({"bg_brightness":250})", &StardustEffect::bg_brightness, 250.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    EXPECT_EQ(effect().*c.field, c.expected);
  }

  // A colour without '#' is read, while an invalid text or a bare number keeps the last
  // background. The scaled background uses at most 100 % brightness.
  ASSERT_EQ(params(R"({"background":"00FF88","bg_brightness":50})"), 0);
  EXPECT_EQ(rgb_hex(effect().scaled_background), "008044");
  ASSERT_EQ(params(R"({"background":"#GG0000","bg_brightness":250})"), 0);
  EXPECT_EQ(rgb_hex(effect().scaled_background), "00FF88") << "brightness used up to 100";
  ASSERT_EQ(params(R"({"background":12345})"), 0);
  EXPECT_EQ(rgb_hex(effect().background), "00FF88");

  // A quoted "false" is not read as a flag, so random stays 1 until the number 0 arrives.
  ASSERT_EQ(params(R"({"random":true})"), 0);
  EXPECT_EQ(effect().random, 1);
  ASSERT_EQ(params(R"({"random":"false"})"), 0);
  EXPECT_EQ(effect().random, 1);
  ASSERT_EQ(params(R"({"random":0})"), 0);
  EXPECT_EQ(effect().random, 0);
}

// A list replaces the colours only when at least one entry parses, and it keeps just the valid
// entries in order. An empty list or one with only bad entries leaves the old colours. An
// unterminated list keeps the entries read before it broke off.
TEST_F(StardustInstance, ColourListsReplaceOnlyWhenAColourWasRead) {
  EXPECT_EQ(colors(), (std::vector<std::string>{"FFFFFF", "88CCFF", "FFCC44"}));
  struct Case {
    std::string json;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"colors":["#ff0000","bag","00f"]})", {"FF0000", "0000FF"}},
      {R"({"colors":[]})", {"FF0000", "0000FF"}},
      {R"({"colors":["nope"]})", {"FF0000", "0000FF"}},
      {R"({"colors": ["a\"b", "#0f0"], "x":["#fff"]})", {"00FF00"}},
      {R"({"colors":"#123", "other":["#abc"]})", {"AABBCC"}},
      {R"({"colors":["#111","#222)", {"111111"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(params(c.json), 0);
    EXPECT_EQ(colors(), c.expected);
  }
}

// 10 LEDs at 15 % give 2 stars, 1 LED at 1 % still gives 1, and 7 LEDs at 99 % give all 7. At
// every sampled time each star has its own LED, and the occupied flags add up to the star count.
TEST_F(StardustInstance, TargetCountsAndOneStarPerLed) {
  struct Case {
    std::size_t leds;
    float density;
    std::size_t stars;
  };
  const std::vector<Case> cases = {{10, 15, 2}, {10, 0, 0}, {10, 100, 10}, {1, 1, 1}, {1024, 50, 512}, {7, 99, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leds);
    effect().density = c.density;
    std::vector<std::uint8_t> rgb(3 * c.leds);
    for (double t : {0.0, 0.7, 1.9, 4.0, 9.0}) {
      ASSERT_EQ(stardust_tick(instance_, t, rgb.data(), rgb.size()), 0);
      ASSERT_EQ(effect().star_count, c.stars);
      std::set<std::uint64_t> leds;
      std::size_t taken = 0;
      for (std::size_t k = 0; k < effect().star_count; ++k) leds.insert(effect().stars[k].led);
      for (std::size_t i = 0; i < effect().occupied_len; ++i) taken += effect().occupied[i];
      EXPECT_EQ(leds.size(), c.stars);
      EXPECT_EQ(taken, c.stars);
    }
  }
}

// A tick that finds the star's duration used up moves it to the next phase and sets start to that
// tick's time. The test overwrites duration to choose each phase length: the 2 s fade-in is half
// done at 2.0, and the 4 s fade-out a quarter done at 5.0.
TEST_F(StardustInstance, PhaseTimelineWithChosenTimes) {
  ASSERT_EQ(params(R"({"background":"#000","colors":["#C80000"],"density":100})"), 0);
  ASSERT_EQ(stardust_resize(instance_, 1, 1, 1), 0);
  std::vector<std::uint8_t> rgb(3);
  ASSERT_EQ(stardust_tick(instance_, 0.0, rgb.data(), 3), 0);
  Star& star = effect().stars[0];
  ASSERT_EQ(star.phase, STAR_WAITING);
  EXPECT_EQ(led_hex(rgb, 0), "000000");

  // Fix the timeline: waiting ends at 1, fade-in lasts 2 s.
  star.duration = 1.0f;
  ASSERT_EQ(stardust_tick(instance_, 1.0, rgb.data(), 3), 0);
  ASSERT_EQ(star.phase, STAR_FADING_IN);
  EXPECT_EQ(star.start, 1.0f);
  star.duration = 2.0f;
  ASSERT_EQ(stardust_tick(instance_, 2.0, rgb.data(), 3), 0);
  EXPECT_EQ(led_hex(rgb, 0), "640000") << "half way: round(200 x 0.5)";
  ASSERT_EQ(stardust_tick(instance_, 3.0, rgb.data(), 3), 0);
  ASSERT_EQ(star.phase, STAR_SHINING);
  EXPECT_EQ(led_hex(rgb, 0), "C80000");
  star.duration = 1.0f;
  ASSERT_EQ(stardust_tick(instance_, 4.0, rgb.data(), 3), 0);
  ASSERT_EQ(star.phase, STAR_FADING_OUT);
  EXPECT_EQ(led_hex(rgb, 0), "C80000");
  star.duration = 4.0f;
  ASSERT_EQ(stardust_tick(instance_, 5.0, rgb.data(), 3), 0);
  EXPECT_EQ(led_hex(rgb, 0), "960000") << "a quarter faded: round(200 x 0.75)";
  // Past the fade-out the star finishes in the same frame and a new one waits on the only LED.
  ASSERT_EQ(stardust_tick(instance_, 8.5, rgb.data(), 3), 0);
  // The fade-out that began at 4 and lasts 4 ended at 8, so at 8.5 the star is replaced by a
  // waiting one on the same LED, which stays marked occupied.
  EXPECT_EQ(star.phase, STAR_WAITING);
  EXPECT_EQ(star.start, 8.5f);
  EXPECT_EQ(star.led, 0u);
  EXPECT_EQ(led_hex(rgb, 0), "000000");
  EXPECT_EQ(effect().occupied[0], 1);

  // Negative elapsed time counts as 0.
  ASSERT_EQ(stardust_tick(instance_, -5.0, rgb.data(), 3), 0);
}

TEST_F(StardustInstance, FullFieldKeepsTheOldStarWhenNoLedIsFree) {
  // At density 100 the five stars take all five LEDs.
  ASSERT_EQ(stardust_resize(instance_, 5, 1, 5), 0);
  effect().density = 100;
  std::vector<std::uint8_t> rgb(15);
  ASSERT_EQ(stardust_tick(instance_, 0.0, rgb.data(), rgb.size()), 0);
  ASSERT_EQ(effect().star_count, 5u);
  // With every LED taken, reactivating a slot frees its own LED first and lands there again.
  const std::uint64_t led = effect().stars[2].led;
  ASSERT_EQ(stardust_activate_star(&effect(), 2, 5, 1.0f), 1);
  EXPECT_EQ(effect().stars[2].led, led);
  // A slot beyond the stars with no LED free keeps nothing and takes nothing.
  EXPECT_EQ(stardust_activate_star(&effect(), 5, 5, 1.0f), 0);
  EXPECT_EQ(effect().star_count, 5u);
}

// With random on, each star colour has one channel at 255 and one at 0.
TEST_F(StardustInstance, RandomHuesAreFullySaturated) {
  ASSERT_EQ(params(R"({"random":1,"density":100})"), 0);
  std::vector<std::uint8_t> rgb(3 * 50);
  ASSERT_EQ(stardust_tick(instance_, 0.0, rgb.data(), rgb.size()), 0);
  for (std::size_t k = 0; k < effect().star_count; ++k) {
    const CorvaneRgb c = effect().stars[k].color;
    const int high = std::max({c.r, c.g, c.b});
    const int low = std::min({c.r, c.g, c.b});
    EXPECT_EQ(high, 255);
    EXPECT_EQ(low, 0);
  }
}

// Each armed fault hits exactly one call, and tick, resize, params and create each return -100. A
// failed colour update keeps the default list, and a failed create leaves the output null.
TEST_F(StardustInstance, AllocationFaultsReturnMinusHundredAndKeepTheInstance) {
  std::vector<std::uint8_t> rgb(3 * 20);
  plugin_fault_fail_next_alloc = 1;
  EXPECT_EQ(stardust_tick(instance_, 0.0, rgb.data(), rgb.size()), -100);
  plugin_fault_fail_next_alloc = 1;
  EXPECT_EQ(stardust_resize(instance_, 4, 5, 20), -100);
  plugin_fault_fail_next_alloc = 1;
  EXPECT_EQ(params(R"({"colors":["#123"]})"), -100);
  EXPECT_EQ(colors(), (std::vector<std::string>{"FFFFFF", "88CCFF", "FFCC44"}));
  plugin_fault_fail_next_alloc = 1;
  void* other = nullptr;
  EXPECT_EQ(stardust_create(nullptr, &other), -100);
  EXPECT_EQ(other, nullptr);
  // Everything works again afterwards.
  EXPECT_EQ(stardust_tick(instance_, 0.0, rgb.data(), rgb.size()), 0);
  EXPECT_EQ(params(R"({"colors":["#123"]})"), 0);
}

}  // namespace
}  // namespace stardust_test
