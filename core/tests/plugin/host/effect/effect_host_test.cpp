/*
 * Tests the native effect host that plug-in effects call into: HSV conversion, reserved runtime
 * keys that choose a display, screen region and audio device, and the JSON methods for screen
 * capture, audio spectrum, album art and colour conversion. Each EffectHost comes from the fixture
 * with id "fx", a list of granted permissions, shared fake capture services and a fake clock.
 * Tests set the fake's displays, frames, errors and spectra, advance the clock, and then read back
 * the calls the host made. Methods are reached by name through call_json, which answers either a
 * JSON value or an error string.
 */
#include "plugin/host/effect/effect_host.h"
#include "plugin/host/effect/hsv.h"

#include <gtest/gtest.h>

#include "kit/fake_capture_services.h"

namespace host::effect {
namespace {

using nlohmann::json;

struct Rgb {
  std::uint32_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Reads the packing that hsv_to_rgb uses, with red in the low byte and blue in bits 16 to 23. The
// capture and album-art replies below pack the other way round, with red highest: the bytes 0x12,
// 0x34, 0x56 give 0x123456 = 1193046.
Rgb unpack(std::uint32_t packed) { return {packed & 0xFF, packed >> 8 & 0xFF, packed >> 16 & 0xFF}; }

TEST(HsvToRgb, SectorsRoundingAndClamping) {
  struct Case {
    float h, s, v;
    Rgb expected;
  };
  // Hue wraps modulo 360, so -120 acts as 240 and 720 as 0. Saturation and value are clamped to
  // 0..1, so s 2 acts as 1, v 2 as 1, and v -1 gives black. Channels round to nearest: h 30 with v
  // 0.5 gives red 127.5 → 128 and green 0.25 × 255 = 63.75 → 64.
  const Case cases[] = {
      {0, 1, 1, {255, 0, 0}},   {120, 1, 1, {0, 255, 0}},  {-120, 1, 1, {0, 0, 255}}, {240, 1, 1, {0, 0, 255}},
      {30, 1, 0.5f, {128, 64, 0}}, {30, 2, 0.5f, {128, 64, 0}}, {720, 1, 1, {255, 0, 0}}, {0, 0, 2, {255, 255, 255}},
      {300, 1, 1, {255, 0, 255}}, {180, 1, -1, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all of them share one EXPECT.
    SCOPED_TRACE(testing::Message() << c.h << " " << c.s << " " << c.v);
    EXPECT_EQ(unpack(hsv_to_rgb(c.h, c.s, c.v)), c.expected);
  }
}

class EffectHostTest : public testing::Test {
 protected:
  EffectHost make(std::vector<std::string> permissions) {
    // The id "fx" shows up in the fake's audio events as "attach fx <device>".
    return EffectHost("fx", std::move(permissions), EffectHostEnv{services, clock.function()});
  }

  std::shared_ptr<kit::FakeCaptureServices> services = std::make_shared<kit::FakeCaptureServices>();
  kit::FakeClock clock;
};

TEST_F(EffectHostTest, ReservedKeysAreAlwaysRemovedAndAppliedOnlyWithPermission) {
  // Display 1 exists, so "__screen_index": 1 is a valid choice when the permission is granted.
  services->displays = {{0, "a", 100, 50, false}, {1, "b", 0, 20, false}};
  const json params = {{"speed", 3},
                       {"__screen_index", 1},
                       {"__screen_region", {{"kind", "top"}}},
                       {"__audio_device_index", 2},
                       {"__audio_settings", {{"amplitude", 5.0}}}};
  {
    // With no permissions the reserved "__" keys are still stripped from the params. Nothing is
    // applied: the display stays 0 and no audio device is attached.
    EffectHost host = make({});
    json copy = params;
    host.update_runtime_params(copy);
    EXPECT_EQ(copy, json({{"speed", 3}}));
    EXPECT_EQ(host.display_index(), 0u);
    EXPECT_FALSE(host.attached_audio_device());
    EXPECT_TRUE(services->audio_events.empty());
  }
  EffectHost host = make({"screen:capture", "audio:capture"});
  json copy = params;
  host.update_runtime_params(copy);
  EXPECT_EQ(copy, json({{"speed", 3}}));
  EXPECT_EQ(host.display_index(), 1u);
  EXPECT_EQ(host.screen_region().kind, api::dto::ScreenRegion::Kind::Top);
  EXPECT_EQ(host.attached_audio_device(), 2u);
  // Attaching sends the host id and the device index, and the audio settings are forwarded only
  // after the attach.
  EXPECT_EQ(services->audio_events, (std::vector<std::string>{"attach fx 2", "settings"}));

  // The same device again changes nothing; another one detaches the old first; junk is dropped.
  json again = {{"__audio_device_index", 2}, {"__screen_region", "nonsense"}, {"__screen_index", -1}};
  // -1 is no display index and "nonsense" is no region, so both are dropped and the earlier
  // choices stay, as checked on the next lines. The repeated device 2 adds no audio event.
  host.update_runtime_params(again);
  EXPECT_EQ(again, json::object());
  json other = {{"__audio_device_index", 5}};
  host.update_runtime_params(other);
  EXPECT_EQ(services->audio_events, (std::vector<std::string>{"attach fx 2", "settings", "detach 2", "attach fx 5"}));
  EXPECT_EQ(host.screen_region().kind, api::dto::ScreenRegion::Kind::Top);
  EXPECT_EQ(host.display_index(), 1u);
}

TEST_F(EffectHostTest, ScreenCaptureArgumentsAndReply) {
  services->frame = kit::FakeCaptureServices::solid_frame(8, 8, 0x12, 0x34, 0x56);
  EffectHost host = make({"screen:capture"});
  // A width of 0 is raised to 1, so a 1 × 3 grid of the solid colour comes back. A successful
  // capture leaves a frame available.
  const auto reply = host.call_json("screen.capture", {{"width", 0}, {"height", 3}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"height":3,"pixels":[1193046,1193046,1193046],"width":1})");
  EXPECT_TRUE(host.frame_available());

  // Width must be a non-negative integer. A missing value, -1, 2.5 and "4" all give the same
  // error. "capture_screen" is an alias of "screen.capture".
  for (const json& width : {json(nullptr), json(-1), json(2.5), json("4")}) {
    SCOPED_TRACE(width.dump());
    json args = {{"height", 1}};
    if (!width.is_null()) args["width"] = width;
    EXPECT_EQ(host.call_json("capture_screen", args).error(), "missing numeric field 'width'");
  }
  // The permission is checked per host, so a host built without it is refused even though the fake
  // has a frame.
  EXPECT_EQ(make({}).call_json("screen.capture", {{"width", 1}, {"height", 1}}).error(), "missing screen:capture permission");
  EXPECT_EQ(host.call_json("screen.grab", nullptr).error(), "unknown native effect host method 'screen.grab'");

  std::vector<std::uint8_t> rgb;
  // The answer is the number of cells written, 2 for a 2 × 1 grid, at three RGB bytes each. A zero
  // width gives an empty optional here instead of being raised to 1.
  EXPECT_EQ(host.capture_screen_rgb_into(2, 1, rgb).value(), std::optional<std::size_t>(2));
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x12, 0x34, 0x56}));
  EXPECT_EQ(host.capture_screen_rgb_into(0, 5, rgb).value(), std::optional<std::size_t>());
  // Each side is capped at 4096 cells, so 4097 on one side is enough to fail.
  EXPECT_EQ(host.capture_screen_rgb_into(4097, 4096, rgb).error(),
            "capture grid of 4097 x 4096 cells is larger than the limit of 4096 x 4096 cells");
}

TEST_F(EffectHostTest, FailedSubscriptionPausesRetriesForTwoSeconds) {
  services->subscribe_error = "Monitor index out of range";
  EffectHost host = make({"screen:capture"});
  const json args = {{"width", 2}, {"height", 2}};
  // The subscribe error is returned as it stands. After that, requests inside a 2000 ms pause
  // answer null without subscribing again: at 1999 ms the subscribe count is still 1, and at 2000
  // ms a retry happens.
  EXPECT_EQ(host.call_json("screen.capture", args).error(), "Monitor index out of range");
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(host.call_json("screen.capture", args), json(nullptr));
  EXPECT_EQ(services->subscribe_calls, 1);

  services->subscribe_error.reset();
  services->frame = kit::FakeCaptureServices::solid_frame(2, 2, 1, 2, 3);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(host.call_json("screen.capture", args)->is_object());
  EXPECT_EQ(services->subscribe_calls, 2);

  // A failing capture drops the subscription and pauses again.
  services->capture_error = "image grab failed";
  // A capture failure unsubscribes, so no subscription stays live, and it starts the same pause.
  // The next call therefore answers null and does not subscribe.
  EXPECT_EQ(host.call_json("screen.capture", args).error(), "image grab failed");
  EXPECT_FALSE(host.frame_available());
  EXPECT_EQ(services->live_subscriptions, 0);
  EXPECT_EQ(host.call_json("screen.capture", args), json(nullptr));
  EXPECT_EQ(services->subscribe_calls, 2);
}

TEST_F(EffectHostTest, DisplayChangeDropsTheSubscription) {
  services->displays = {{0, "a", 10, 10, false}, {1, "b", 20, 20, true}};
  services->frame = kit::FakeCaptureServices::solid_frame(2, 2, 1, 2, 3);
  EffectHost host = make({"screen:capture"});
  ASSERT_TRUE(host.call_json("screen.capture", {{"width", 1}, {"height", 1}}));
  EXPECT_EQ(services->live_subscriptions, 1);
  json params = {{"__screen_index", 1}};
  // Choosing another screen drops the live subscription and the frame along with it.
  host.update_runtime_params(params);
  EXPECT_EQ(services->live_subscriptions, 0);
  EXPECT_FALSE(host.frame_available());

  // Keys come out in sorted order because nlohmann::json objects sort their keys by default.
  EXPECT_EQ(host.call_json("list_displays", nullptr)->dump(),
            R"([{"height":10,"index":0,"is_hdr":false,"name":"a","width":10},)"
            R"({"height":20,"index":1,"is_hdr":true,"name":"b","width":20}])");
  // Gives width and height for a known display index, and nothing for an index the services do not
  // list.
  EXPECT_EQ(resolve_display_size(*services, 1), (std::pair<std::uint32_t, std::uint32_t>{20, 20}));
  EXPECT_FALSE(resolve_display_size(*services, 7));
}

TEST_F(EffectHostTest, AudioArgumentsPickTheAveragingSize) {
  services->spectrum = kit::FakeCaptureServices::Spectrum{std::vector<float>(256, 0.5f), 0.25f};
  EffectHost host = make({"audio:capture"});
  // Before any device is attached, the answer is null, not an error.
  EXPECT_EQ(host.call_json("audio.capture", nullptr), json(nullptr));  // nothing attached
  json params = {{"__audio_device_index", 0}};
  host.update_runtime_params(params);

  struct Case {
    json args;
    std::optional<std::size_t> size;
  };
  // "avg_size" wins over "avgSize", and "averageSize" is also read. Once "avg_size" is present but
  // not a number, "avgSize" is not used as a fallback. A bare number is the size itself, and 12.9
  // truncates to 12. Negative or null sizes mean no averaging size.
  const Case cases[] = {
      {{{"avg_size", 16}, {"avgSize", 8}}, 16}, {{{"avgSize", -3}}, std::nullopt}, {12, 12},
      {12.9, 12}, {{{"averageSize", 4}}, 4}, {{{"avg_size", "8"}, {"avgSize", 8}}, std::nullopt}, {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    services->analyse_sizes.clear();
    const auto reply = host.call_json("capture_audio", c.args);
    ASSERT_TRUE(reply);
    // Each capture runs exactly one analysis, with the chosen size.
    EXPECT_EQ(services->analyse_sizes, std::vector<std::optional<std::size_t>>{c.size});
    EXPECT_EQ((*reply)["bins"].size(), 256u);
    EXPECT_EQ((*reply)["amplitude"], 0.25);
  }
  EXPECT_EQ(make({}).call_json("audio.capture", 4).error(), "missing audio:capture permission");
}

TEST_F(EffectHostTest, AlbumArtSamplesTheArtwork) {
  auto art = std::make_shared<media::ArtworkImage>();
  art->width = 5;
  art->height = 3;
  for (std::uint8_t y = 0; y < 3; ++y) {
    // The artwork is stored as BGRA with blue = x, green = y and red = 9, so every sampled pixel
    // shows which cell it came from.
    for (std::uint8_t x = 0; x < 5; ++x) art->bgra.insert(art->bgra.end(), {x, y, 9, 255});
  }
  EffectHost host = make({"media:album_art"});
  // With no artwork available the answer is null, not an error.
  EXPECT_EQ(host.call_json("media.album_art", {{"width", 1}, {"height", 1}}), json(nullptr));
  services->art = art;
  // A 1 × 1 grid samples the centre: column round(0.5 × 4) = 2 and row round(0.5 × 2) = 1. Packed
  // red-high, that is 9 << 16 | 1 << 8 | 2.
  EXPECT_EQ(host.call_json("album_art", {{"width", 1}, {"height", 1}})->at("pixels"), json({9 << 16 | 1 << 8 | 2}));
  // Columns at round(0.25 * 4) = 1 and round(0.75 * 4) = 3.
  EXPECT_EQ(host.call_json("album_art", {{"width", 2}, {"height", 1}})->at("pixels"),
            json({9 << 16 | 1 << 8 | 1, 9 << 16 | 1 << 8 | 3}));
  EXPECT_EQ(make({}).call_json("album_art", {{"width", 1}, {"height", 1}}).error(), "missing media:album_art permission");
}

TEST_F(EffectHostTest, HsvMethodNeedsNoPermission) {
  EffectHost host = make({});
  // The colour method works on a host with no permissions. "host.hsv_to_rgb" and "hsv_to_rgb" name
  // the same method, and the reply gives the channels both by name and as an array.
  EXPECT_EQ(host.call_json("host.hsv_to_rgb", {{"h", 30}, {"s", 1}, {"v", 0.5}})->dump(),
            R"({"b":0,"g":64,"r":128,"rgb":[128,64,0]})");
  EXPECT_EQ(host.call_json("hsv_to_rgb", {{"h", 30}, {"s", 1}}).error(), "missing numeric field 'v'");
}

}  // namespace
}  // namespace host::effect
