/*
 * Tests the screen, audio and media globals a Lua effect gets from its permissions, backed by the
 * kit's fake capture services and a fake clock. run() executes a snippet inside a probe effect's
 * on_params, with a show helper that prints a grid as width, height, pixel count and first pixel;
 * tests then compare the printed lines. Screen tests cover grid sampling, caching, readiness, a
 * two-second back-off after failures, and display and region parameters. The rest cover listing
 * displays, when audio devices attach and detach, and album-art sampling at cell centres.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/runtime/lua/effect_support.h"

namespace {

using lua_effect::LuaEffect;
using lua_effect::test::LuaEffectTest;
using namespace std::chrono_literals;

// All three permissions, so the fixture's probe gets all three globals.
const std::vector<std::string> all_permissions = {"screen:capture", "audio:capture", "media:album_art"};

// Prints a grid as "w h count first" or "nil".
constexpr std::string_view show_grid =
    "local function show(g) if g == nil then print('nil') else print(g.width, g.height, #g.pixels, g.pixels[1]) "
    "end end ";

class LuaEffectCapture : public LuaEffectTest {
 protected:
  void SetUp() override {
    // Two displays: the current one, 64 by 36, and one of zero size.
    capture_->displays = {{0, "Display 0", 64, 36, false}, {1, "Side", 0, 0, false}};
    effect_ = probe(all_permissions);
    ASSERT_TRUE(effect_);
  }
  void run(const std::string& code) { now(*effect_, std::string(show_grid) + code); }
  std::unique_ptr<LuaEffect> effect_;
};

TEST_F(LuaEffectCapture, GlobalsFollowThePermissionsExactly) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "nil\tnil\tnil"},
      {{"screen:capture"}, "table\tnil\tnil"},
      {{"audio:capture", "Screen:Capture"}, "nil\ttable\tnil"},
      {{"media:album_art"}, "nil\tnil\ttable"},
  };
  for (const auto& [permissions, expected] : cases) {
    SCOPED_TRACE(expected);
    // Clearing the sink keeps prints() to this case's single line.
    sink_.clear();
    auto effect = probe(permissions);
    ASSERT_TRUE(effect);
    now(*effect, "print(type(screen) == 'table' and 'table' or tostring(screen), type(audio) == 'table' and 'table' "
                 "or tostring(audio), type(media) == 'table' and 'table' or tostring(media))");
    EXPECT_EQ(prints(), std::vector<std::string>{expected});
  }
}

TEST_F(LuaEffectCapture, HsvToRgbAndArgumentErrors) {
  // Hue is in degrees and wraps, so -120 gives blue like 240, and '60' is coerced to a number. The
  // fourth result, 128 64 0, matches saturation clamped to 1: at hue 30 red is 0.5·255 = 127.5,
  // rounded to 128, and green half of that, 63.75, rounded to 64.
  run("print(host.hsv_to_rgb(0, 1, 1)) print(host.hsv_to_rgb(120, 1, 1)) print(host.hsv_to_rgb(-120, 1, 1))"
      " print(host.hsv_to_rgb(30, 2, 0.5)) print(host.hsv_to_rgb('60', 1, 1))");
  const char* failing[] = {"host.hsv_to_rgb(0, 1)", "screen.capture()", "screen.capture(16)",
                           "screen.capture(-1, 4)", "screen.capture(5000, 5000)", "screen.capture(2^40, 1)",
                           "audio.capture()", "media.album_art(1, 'x')"};
  // pcall returns false and the message; select(2, ...) prints the message alone.
  for (const char* call : failing) run(std::string("print(select(2, pcall(function() return ") + call + " end)))");
  EXPECT_EQ(prints(),
            (std::vector<std::string>{
                "255\t0\t0", "0\t255\t0", "0\t0\t255", "128\t64\t0", "255\t255\t0",
                "bad argument #3: error converting Lua nil to f32 (expected number or string coercible to number)",
                "bad argument #1: error converting Lua nil to u64 (expected number or string coercible to number)",
                "bad argument #2: error converting Lua nil to u64 (expected number or string coercible to number)",
                "bad argument #1: error converting Lua integer to u64 (out of range)",
                "bad argument #2: error converting Lua integer to u64 (out of range)",
                "bad argument #1: error converting Lua number to u64 (out of range)",
                "bad argument #1: error converting Lua nil to i64 (expected number or string coercible to number)",
                "bad argument #2: error converting Lua string to u64 (expected number or string coercible to number)",
            }));
  EXPECT_EQ(capture_->subscribe_calls, 0);  // a refused call does nothing
}

// Not ready until a frame has been delivered, and not ready again once it is gone.
TEST_F(LuaEffectCapture, ScreenGridsAndReadiness) {
  EXPECT_FALSE(effect_->is_ready());
  run("show(screen.capture(4, 4))");  // no frame yet
  EXPECT_FALSE(effect_->is_ready());
  capture_->frame = kit::FakeCaptureServices::solid_frame(64, 36, 255, 0, 0);
  // A 0 by 0 grid becomes 1 by 1 and 16.7 becomes 16, giving 16·9 = 144 pixels; 16711680 is
  // 0xFF0000, pure red packed as red, green, blue.
  run("show(screen.capture(0, 0)) show(screen.capture(16.7, 9))");
  EXPECT_TRUE(effect_->is_ready());
  capture_->frame = kit::FakeCaptureServices::solid_frame(64, 36, 0, 0, 255);
  run("show(screen.capture(2, 1))");
  capture_->frame.reset();
  run("show(screen.capture(2, 1))");
  EXPECT_FALSE(effect_->is_ready());
  EXPECT_EQ(prints(), (std::vector<std::string>{"nil", "1\t1\t1\t16711680", "16\t9\t144\t16711680", "2\t1\t2\t255",
                                                "nil"}));
  EXPECT_EQ(capture_->subscribe_calls, 1);  // one subscription across calls
  // Three samplings: the calls made while no frame exists sample nothing.
  EXPECT_EQ(capture_->samplings, 3);
  // An unchanged frame, grid and region is not sampled again.
  capture_->frame = kit::FakeCaptureServices::solid_frame(64, 36, 0, 0, 255);
  // The grid changes to 8 by 8, so the first call samples; the second repeats frame, grid and
  // region and reuses the result.
  run("show(screen.capture(8, 8)) show(screen.capture(8, 8))");
  EXPECT_EQ(capture_->samplings, 4);
  // A new region invalidates the cached grid, so the next call samples again.
  effect_->update_params({{"__screen_region", {{"kind", "left"}}}});
  run("show(screen.capture(8, 8))");
  EXPECT_EQ(capture_->samplings, 5);
  EXPECT_EQ(prints().back(), "8\t8\t64\t255");
  EXPECT_TRUE(records_named("failed to initialize screen subscription").empty());
}

TEST_F(LuaEffectCapture, FailedSubscriptionsPauseForTwoSeconds) {
  capture_->subscribe_error = "no such display";
  run("show(screen.capture(4, 4))");
  // Still inside the two-second pause, so no new subscription is attempted and only one error is
  // logged.
  clock_.advance(1999ms);
  run("show(screen.capture(4, 4))");
  ASSERT_EQ(capture_->subscribe_calls, 1);
  auto failed = records_named("failed to initialize screen subscription");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  EXPECT_EQ(failed[0].field_text("plugin"), "demo.effect");
  EXPECT_EQ(failed[0].field_text("display_index"), "0");
  EXPECT_EQ(failed[0].field_text("err"), "no such display");

  // Exactly two seconds after the failure the pause is over and the next capture subscribes again.
  clock_.advance(1ms);
  capture_->subscribe_error.reset();
  capture_->frame = kit::FakeCaptureServices::solid_frame(8, 8, 0, 255, 0);
  run("show(screen.capture(1, 1))");
  EXPECT_EQ(capture_->subscribe_calls, 2);
  EXPECT_TRUE(effect_->is_ready());

  // A failing capture drops the subscription and pauses as well.
  capture_->capture_error = "grab failed";
  run("show(screen.capture(1, 1))");
  EXPECT_FALSE(effect_->is_ready());
  EXPECT_EQ(capture_->live_subscriptions, 0);
  const auto warned = records_named("screen capture error");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(warned[0].field_text("err"), "grab failed");
  capture_->capture_error.reset();
  // This call is inside the pause after the capture failure, so it prints nil without subscribing.
  run("show(screen.capture(1, 1))");
  EXPECT_EQ(capture_->subscribe_calls, 2);
  EXPECT_EQ(prints(), (std::vector<std::string>{"nil", "nil", "1\t1\t1\t65280", "nil", "nil"}));
}

TEST_F(LuaEffectCapture, DisplayChangesAndRegions) {
  capture_->frame = kit::FakeCaptureServices::solid_frame(8, 8, 0, 0, 1);
  run("show(screen.capture(1, 1))");
  ASSERT_TRUE(effect_->is_ready());
  // Non-integer, negative, string and null indexes are ignored, as is 1.0; 0 names the display
  // already in use, so the subscription stays.
  const nlohmann::json ignored[] = {1.0, -1, "1", nullptr, 0};  // 0 is the current display
  for (const auto& index : ignored) {
    SCOPED_TRACE(index.dump());
    effect_->update_params({{"__screen_index", index}});
    EXPECT_TRUE(effect_->is_ready());
    EXPECT_EQ(capture_->live_subscriptions, 1);
  }
  effect_->update_params({{"__screen_region", {{"kind", "bottom"}}}});
  effect_->update_params({{"__screen_region", {{"kind", "nowhere"}}}});  // keeps the previous region
  // A different index drops the subscription at once; the next capture subscribes again.
  effect_->update_params({{"__screen_index", 7u}});
  EXPECT_FALSE(effect_->is_ready());
  EXPECT_EQ(capture_->live_subscriptions, 0);
  run("show(screen.capture(1, 1))");
  EXPECT_EQ(capture_->subscribe_calls, 2);
  EXPECT_TRUE(effect_->is_ready());
}

TEST_F(LuaEffectCapture, ListDisplays) {
  run("for _, d in ipairs(screen.list_displays()) do print(d.index, d.name, d.width, d.height, d.is_hdr) end");
  capture_->list_error = "no display server";
  // A listing failure is raised in Lua with the service's message.
  run("print(select(2, pcall(screen.list_displays)))");
  EXPECT_EQ(prints(), (std::vector<std::string>{"0\tDisplay 0\t64\t36\tfalse", "1\tSide\t0\t0\tfalse",
                                                "no display server"}));
}

TEST_F(LuaEffectCapture, AudioAttachAnalyseAndRelease) {
  // Before any audio device is chosen, a capture gives nil.
  run("print(audio.capture(8))");
  capture_->spectrum = kit::FakeCaptureServices::Spectrum{std::vector<float>(256, 0.25f), 0.5f};
  effect_->update_params({{"__audio_device_index", 1}});
  // 1u equals 1 as JSON, so the device does not change.
  effect_->update_params({{"__audio_device_index", 1u}});  // the same device: nothing happens
  // Any audio settings object is passed on, and the new index detaches device 1 before attaching
  // device 2.
  effect_->update_params({{"__audio_settings", {{"nonsense", true}}}, {"__audio_device_index", 2}});
  // Sizes 0, 1 and -5 reach the analyser as 1 and 8 as 8; the fake returns its 256 bins either
  // way.
  run("for _, size in ipairs({0, 1, -5, 8}) do local s = audio.capture(size) print(s.amplitude, #s.bins, s.bins[1]) end");
  effect_->update_params({{"now", "print('params')"}});
  auto& events = capture_->audio_events;
  EXPECT_EQ(events, (std::vector<std::string>{"attach demo.effect 1", "detach 1", "attach demo.effect 2", "settings"}));
  EXPECT_EQ(capture_->analyse_sizes,
            (std::vector<std::optional<std::size_t>>{1, 1, 1, 8}));
  // Released before the script's shutdown runs (shutdown here: none).
  effect_.reset();
  // Destroying the effect detaches the device still attached.
  EXPECT_EQ(events.back(), "detach 2");
  EXPECT_EQ(prints(), (std::vector<std::string>{"nil", "0.5\t256\t0.25", "0.5\t256\t0.25", "0.5\t256\t0.25",
                                                "0.5\t256\t0.25", "params"}));
}

TEST_F(LuaEffectCapture, AudioIsReleasedBeforeShutdown) {
  auto made = make("return { on_shutdown = function() print('shutdown') end }", {"audio:capture"});
  ASSERT_TRUE(made.has_value());
  (*made)->update_params({{"__audio_device_index", 3}});
  made->reset();
  std::vector<std::string> order;
  for (const auto& record : sink_.records()) {
    // Both the fake's audio events and the script's prints are logged, so their relative order
    // shows that the device is detached before shutdown runs.
    if (record.message == "fake audio event") order.push_back(*record.field_text("event"));
    if (record.message == "lua print") order.push_back(*record.field_text("msg"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"attach demo.effect 3", "detach 3", "shutdown"}));
}

TEST_F(LuaEffectCapture, AlbumArtSamplesCellCentres) {
  run("show(media.album_art(4, 4))");
  // 3 x 3 artwork whose pixel (x, y) has red x, green y and blue 9.
  auto art = std::make_shared<media::ArtworkImage>();
  art->width = 3;
  art->height = 3;
  for (std::uint8_t y = 0; y < 3; ++y) {
    // Bytes are stored blue, green, red, alpha, so x goes into the third byte and y into the
    // second.
    for (std::uint8_t x = 0; x < 3; ++x) art->bgra.insert(art->bgra.end(), {9, y, x, 255});
  }
  capture_->art = art;
  // A 1 by 1 grid samples the centre pixel (1, 1): 0x010109 = 65801. Three columns at row 1 sample
  // x = 0, 1, 2: 265, 65801 and 131337.
  run("show(media.album_art(1, 1)) local g = media.album_art(3, 1) print(g.pixels[1], g.pixels[2], g.pixels[3])");
  // Pixels beyond the bytes become 0.
  auto short_art = std::make_shared<media::ArtworkImage>(*art);
  // Sixteen bytes hold only the first four pixels: row 0 and the first pixel of row 1.
  short_art->bgra.resize(4 * 4);
  capture_->art = short_art;
  // One column of three rows samples x = 1 at y = 0, 1, 2: (1, 0) is 0x010009 = 65545, and the
  // other two lie past the bytes.
  run("local g = media.album_art(1, 3) print(g.pixels[1], g.pixels[2], g.pixels[3])");
  EXPECT_EQ(prints(), (std::vector<std::string>{"nil", "1\t1\t1\t65801", "265\t65801\t131337", "65545\t0\t0"}));
}

}  // namespace
