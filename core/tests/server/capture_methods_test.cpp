// The capture, audio and screen methods over a loopback connection: the scope source settings on
// their normal and linked routes, the simple profile's locks, the sampling limits, the capture
// access answers and the device lists.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/scoped_env.h"
#include "kit/xvfb.h"
#include "kit/xvfb_screen.h"
#include "manager/operations/effect_power.h"
#include "resource/audio/processing.h"
#include "resource/screen/platform.h"
#include "server/method_table.h"
#include "server/method_fixture.h"

namespace server::testing {
namespace {

// The simple profile's audio lock for one test.
class ScopedAudioSettingsLock {
 public:
  // The lock is process-wide, so the destructor clears it for later tests. Copying is deleted so
  // the clear runs exactly once.
  ScopedAudioSettingsLock() { processing::set_audio_processing_config_locked(true); }
  ~ScopedAudioSettingsLock() { processing::set_audio_processing_config_locked(false); }
  ScopedAudioSettingsLock(const ScopedAudioSettingsLock&) = delete;
  ScopedAudioSettingsLock& operator=(const ScopedAudioSettingsLock&) = delete;
};

class CaptureMethodsTest : public MethodTest {
 protected:
  void select(const std::string& port, const std::string& effect) {
    // ASSERT_TRUE inside this helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(manager::set_scope_effect_with_options(m(), port, std::nullopt, std::nullopt, effect,
                                                       parts_.broadcaster));
  }
};

// The settings state of device A's one output with the default settings but for the amplitude.
std::string settings_state(double amplitude) {
  // Builds the expected reply text for device A's scope audio settings. json objects keep their
  // keys sorted, so the order in which they are listed here does not affect dump().
  json settings = {{"amplitude", amplitude}, {"averageMode", "binning"}, {"averageSize", 8},
                   {"decay", 80.0},          {"filterConstant", 1.0},     {"normalizationOffset", 0.04},
                   {"normalizationScale", 0.5}, {"windowMode", "none"}};
  return json({{"effective_from", {{"output_id", "main"}, {"port", "/dev/ttyA"}}},
               {"effective_value", settings},
               {"is_following", false},
               {"value", settings}})
      .dump();
}

// 1920 × 1080 = 2073600 is the value that oversized maxPixels requests are stored as.
constexpr std::uint32_t LARGEST_BUDGET = 1920 * 1080;

TEST_F(CaptureMethodsTest, ScopeSourcesOnTheNormalRouteChangeTheScopeAndWriteItsDeviceFile) {
  // Device A gets the mirror effect before its scope settings are changed. In the list below, a
  // last list names what each accepted call should write, "A" being device A's file.
  select(port_a, "mirror");
  const json a = {{"port", port_a}};
  const json main = {{"port", port_a}, {"outputId", "main"}};
  run({
      {"set_scope_screen_index", {{"port", port_a}, {"screenIndex", 2}}, "null", {}, {"A"}},
      {"get_scope_screen_state", a, R"({"effective_from":{"output_id":"main","port":"/dev/ttyA"},"effective_index":2,"effective_region":{"kind":"full"},"selected_index":2,"selected_region":{"kind":"full"}})"},
      // Absent, null and negative all mean "follow the parent".
      {"set_scope_screen_index", {{"port", port_a}, {"outputId", "main"}, {"screenIndex", nullptr}}, "null", {}, {"A"}},
      {"set_scope_screen_index", {{"port", port_a}, {"outputId", "main"}, {"screenIndex", -1}}, "null", {}, {"A"}},
      {"get_scope_screen_state", main, R"({"effective_from":null,"effective_index":0,"effective_region":{"kind":"full"},"selected_index":null,"selected_region":{"kind":"full"}})"},
      // The reading order: the scope first, whatever follows.
      {"set_scope_screen_index", {{"screenIndex", 2}}, "Missing param: port"},
      {"set_scope_screen_index", {{"port", port_a}, {"segmentId", "s"}}, "Invalid scope: segment_id requires output_id"},
      {"set_scope_screen_index", {{"port", "serial:/dev/none"}, {"screenIndex", 1}}, "Device not found"},

      {"set_scope_screen_region", {{"port", port_a}, {"region", {{"kind", "top"}}}}, "null", {}, {"A"}},
      {"get_scope_screen_state", a, R"({"effective_from":null,"effective_index":0,"effective_region":{"kind":"top"},"selected_index":null,"selected_region":{"kind":"top"}})"},
      {"set_scope_screen_region", {{"region", {{"kind", "oval"}}}}, "Missing param: port"},
      {"set_scope_screen_region", a, "Missing param: region"},
      {"set_scope_screen_region", {{"port", port_a}, {"region", {{"kind", "oval"}}}}, "Invalid region: *"},
      {"set_scope_screen_region", {{"port", port_a}, {"region", nullptr}}, "Invalid region: *"},

      // A fraction is not a count: the scope follows its parent.
      {"set_scope_audio_device_index", {{"port", port_a}, {"audioDeviceIndex", 1.0}}, "null", {}, {"A"}},
      {"get_scope_audio_device_index", a, R"({"effective_from":null,"effective_index":0,"selected_index":null})"},
      {"set_scope_audio_device_index", {{"port", port_a}, {"audioDeviceIndex", 1}}, "null", {}, {"A"}},
      {"get_scope_audio_device_index", a, R"({"effective_from":{"output_id":"main","port":"/dev/ttyA"},"effective_index":1,"selected_index":1})"},
      {"get_scope_audio_device_index", {{"port", "serial:/dev/none"}}, "Device not found"},

      {"set_scope_audio_processing_settings", {{"port", port_a}, {"settings", {{"amplitude", 50}}}}, "null", {},
       {"A"}},
      {"get_scope_audio_processing_settings", a, settings_state(50.0)},
      {"set_scope_audio_processing_settings", a, "Missing param: settings"},
      {"set_scope_audio_processing_settings", {{"port", port_a}, {"settings", 5}}, "Invalid audio settings: *"},
      {"set_scope_audio_processing_settings", {{"settings", 5}}, "Missing param: port"},
      {"reset_scope_audio_processing_settings", a, "null", {}, {"A"}},
      {"get_scope_audio_processing_settings", a, settings_state(100.0)},
      {"reset_scope_audio_processing_settings", json::object(), "Missing param: port"},
  });
  // Device A's file holds the last region and audio index set on it.
  const auto file_a = device_file(port_a).dump();
  EXPECT_NE(file_a.find(R"("screenRegion":{"kind":"top"})"), std::string::npos) << file_a;
  EXPECT_NE(file_a.find(R"("audioDeviceIndex":1)"), std::string::npos) << file_a;
  // core_json() being null shows that the core settings file was not written on this route.
  EXPECT_EQ(device_file(port_b), nullptr) << "only the addressed device is written";
  EXPECT_EQ(core_json(), nullptr);
}

TEST_F(CaptureMethodsTest, ScopeSourcesOnTheLinkedRouteChangeTheRootAndEveryDevice) {
  // With linked control on, every scope setter writes to linkedControlState in core.json instead
  // of a device file.
  m().linked_control.store(true);
  run({
      // "port" stays required but addresses nothing.
      {"set_scope_screen_index", {{"screenIndex", 3}}, "Missing param: port"},
      {"set_scope_screen_index", {{"port", "any"}, {"screenIndex", 3}}, "null", {}, {"core.json"}},
      {"set_scope_screen_region", {{"port", "any"}, {"region", {{"kind", "left"}}}}, "null", {}, {"core.json"}},
      {"set_scope_screen_region", {{"port", "any"}}, "Missing param: region"},
      {"set_scope_audio_device_index", {{"port", "any"}, {"audioDeviceIndex", 4}}, "null", {}, {"core.json"}},
      {"set_scope_audio_processing_settings", {{"port", "any"}, {"settings", {{"decay", 10}}}}, "null", {},
       {"core.json"}},
  });
  auto root = core_json()["linkedControlState"];
  EXPECT_EQ(root["screenIndex"], 3) << root;
  EXPECT_EQ(root["screenRegion"], json({{"kind", "left"}})) << root;
  EXPECT_EQ(root["audioDeviceIndex"], 4) << root;
  EXPECT_EQ(root["audioSettings"]["decay"], 10) << root;
  for (const auto& port : {port_a, port_b}) {
    SCOPED_TRACE(port);
    // Both devices report the linked values as effective, though neither was addressed.
    auto screen = json::parse(call("get_scope_screen_state", {{"port", port}}));
    EXPECT_EQ(screen["effective_index"], 3) << screen;
    EXPECT_EQ(screen["effective_region"]["kind"], "left") << screen;
    auto audio = json::parse(call("get_scope_audio_device_index", {{"port", port}}));
    EXPECT_EQ(audio["effective_index"], 4) << audio;
  }

  // A reset on the linked route removes the stored audio settings instead of writing the defaults.
  run({{"reset_scope_audio_processing_settings", {{"port", "any"}}, "null", {}, {"core.json"}}});
  EXPECT_FALSE(core_json()["linkedControlState"].contains("audioSettings")) << "the defaults are not written";

  // Switched off, the same request goes to the scope again.
  m().linked_control.store(false);
  run({{"set_scope_screen_index", {{"port", port_b}, {"screenIndex", 5}}, "null", {}, {"B"}}});
  // The unlinked call went to device B only, so the linked root keeps its earlier index of 3.
  EXPECT_EQ(core_json()["linkedControlState"]["screenIndex"], 3);
}

TEST_F(CaptureMethodsTest, TheSimpleProfileFixesAudioSettingsAndSamplingLimits) {
  // Both locks are set before start so the server sees the simple profile's fixed values from the
  // first request.
  ScopedAudioSettingsLock audio_lock;
  parts_.capture_limits->set_locked(true);
  start(profile::RuntimeProfile::Simple);
  const std::string audio_locked = "Audio preprocessing settings are fixed in simple mode.";
  run({
      // The lock is tested before any parameter is read.
      {"set_scope_audio_processing_settings", json::object(), audio_locked},
      {"set_scope_audio_processing_settings", {{"port", port_a}, {"settings", {{"amplitude", 1}}}}, audio_locked},
      {"reset_scope_audio_processing_settings", json::object(), audio_locked},
      {"set_capture_fps", {{"fps", 10}}, "Screen capture sampling frame rate is fixed in simple mode."},
      {"set_capture_fps", json::object(), "Screen capture sampling frame rate is fixed in simple mode."},
      {"get_capture_fps", json::object(), "30"},
      {"set_capture_max_pixels", {{"maxPixels", 576}}, "Screen capture sampling resolution is fixed in simple mode."},
      {"get_capture_max_pixels", json::object(), "2304"},
      // The method is not part of the lock.
      {"set_capture_method", {{"method", "native"}}, "null", {}, {"core.json"}},
  });
  // The refused calls left the limits at their earlier values.
  EXPECT_EQ(parts_.capture_limits->fps(), 30);
  EXPECT_EQ(parts_.capture_limits->max_pixels(), 2304u);
}

TEST_F(CaptureMethodsTest, SamplingLimitsAreClampedSnappedAndSaved) {
  struct Case {
    json params;
    std::string reply;
    std::uint8_t stored_fps;
  };
  // Frame rates are clamped to 1..60: 0 becomes 1 and 61 becomes 60. Negative numbers, fractions,
  // the double 2e1 and strings are refused with "Missing fps", and the previous value, 60 from the
  // case before, stays stored.
  const std::vector<Case> fps_cases = {
      {{{"fps", 0}}, "null", 1},
      {{{"fps", 45}}, "null", 45},
      {{{"fps", 61}}, "null", 60},
      // The whole count is clamped: 300 is not wrapped to 44.
      {{{"fps", 300}}, "null", 60},
      {{{"fps", 256}}, "null", 60},
      {{{"fps", std::numeric_limits<std::uint64_t>::max()}}, "null", 60},
      {{{"fps", -1}}, "Missing fps", 60},
      {{{"fps", 1.5}}, "Missing fps", 60},
      {{{"fps", 2e1}}, "Missing fps", 60},
      {{{"fps", "30"}}, "Missing fps", 60},
      {json::object(), "Missing fps", 60},
  };
  for (const auto& c : fps_cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(call("set_capture_fps", c.params), c.reply);
    // Only accepted calls write core.json; refused ones write nothing.
    EXPECT_EQ(last_written, c.reply == "null" ? std::set<std::string>{"core.json"} : std::set<std::string>{});
    EXPECT_EQ(call("get_capture_fps"), std::to_string(c.stored_fps));
    EXPECT_EQ(core_json()["screenCapture"]["fps"], c.stored_fps);
  }

  struct PixelsCase {
    json params;
    std::string reply;
    std::uint32_t stored;
  };
  // 0 is stored unchanged and 600 is stored as 576, so accepted counts are snapped down. A
  // negative count or the snake_case key is refused and leaves the saturated value in place.
  const std::vector<PixelsCase> pixel_cases = {
      {{{"maxPixels", 2304}}, "null", 2304},
      {{{"maxPixels", 0}}, "null", 0},
      {{{"maxPixels", 600}}, "null", 576},
      // Beyond 32 bits the count saturates; wrapped, 2^32 + 2304 would have been 2304.
      {{{"maxPixels", (std::uint64_t{1} << 32) + 2304}}, "null", LARGEST_BUDGET},
      {{{"maxPixels", 2304}}, "null", 2304},
      {{{"maxPixels", std::numeric_limits<std::uint64_t>::max()}}, "null", LARGEST_BUDGET},
      {{{"maxPixels", -5}}, "Missing maxPixels", LARGEST_BUDGET},
      {{{"max_pixels", 2304}}, "Missing maxPixels", LARGEST_BUDGET},
  };
  for (const auto& c : pixel_cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(call("set_capture_max_pixels", c.params), c.reply);
    EXPECT_EQ(last_written, c.reply == "null" ? std::set<std::string>{"core.json"} : std::set<std::string>{});
    EXPECT_EQ(call("get_capture_max_pixels"), std::to_string(c.stored));
    EXPECT_EQ(core_json()["screenCapture"]["maxPixels"], c.stored);
  }

  // The method name is checked against the known names case-insensitively. A non-string value is
  // treated as a missing parameter.
  run({
      {"get_capture_method", json::object(), "\"native\""},
      // Names are compared without regard to case; nothing but the core settings is written.
      {"set_capture_method", {{"method", "GDI"}}, "null", {}, {"core.json"}},
      {"set_capture_method", {{"method", "Vnc"}}, "Unknown capture method: Vnc"},
      {"set_capture_method", {{"method", 1}}, "Missing param: method"},
      {"get_capture_method", json::object(), "\"native\""},
  });
  EXPECT_EQ(core_json()["screenCapture"]["method"], "native");
}

// Limits that the simple profile locks right after the first look, as if start-up locked them while
// a request was being read.
class LockedAfterFirstLook final : public CaptureSamplingLimits {
 public:
  // Post-increment: the first call compares 0 > 0, so false; every later call sees a count of at
  // least 1.
  bool locked() const override { return looks_++ > 0; }
  std::uint32_t max_pixels() const override { return max_pixels_; }
  std::uint8_t fps() const override { return fps_; }
  void set_max_pixels(std::uint32_t value) override { max_pixels_ = value; }
  void set_fps(std::uint8_t value) override { fps_ = value; }
  bool is_known_method(std::string_view) const override { return true; }

 private:
  // mutable because locked() is const but counts its calls.
  mutable int looks_ = 0;
  std::uint32_t max_pixels_ = 2304;
  std::uint8_t fps_ = 30;
};

// A handler that finds the lock only at the store still answers null and still writes core.json.
// The limits keep 30 fps and 2304 pixels.
TEST(CaptureLimitMethods, ALockSeenJustBeforeTheStoreKeepsTheValueButStillSaves) {
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"set_capture_fps", {{"fps", 10}}}, {"set_capture_max_pixels", {{"maxPixels", 576}}}}) {
    SCOPED_TRACE(method);
    kit::ServerStateParts parts;
    auto limits = std::make_shared<LockedAfterFirstLook>();
    // The state is built directly so these limits, not the fixture's, are the ones the handlers
    // consult.
    const ServerState state{.manager = parts.manager(),
                            .broadcaster = parts.broadcaster,
                            .extension_manager = nullptr,
                            .shortcuts = parts.shortcuts,
                            .member_auth = nullptr,
                            .startup_status = parts.startup_status,
                            .capture_limits = limits};
    EXPECT_EQ(dispatch_method(state, method, params), MethodResult(nullptr));
    EXPECT_EQ(limits->fps(), 30);
    EXPECT_EQ(limits->max_pixels(), 2304u);
    EXPECT_TRUE(std::filesystem::exists(parts.config_dir() / "core.json"));
  }
}

TEST_F(CaptureMethodsTest, CaptureAccessIsGrantedForBothCapabilities) {
  // The expected reply uses camelCase keys, while telemetry uses snake_case.
  const auto granted = [](const std::string& capability) {
    return json({{"capability", capability},
                 {"state", "granted"},
                 {"requiredPermission", nullptr},
                 {"backend", nullptr},
                 {"recovery", "none"},
                 {"diagnosticCode", nullptr}})
        .dump();
  };
  for (const std::string method : {"get_capture_access_status", "request_capture_access"}) {
    SCOPED_TRACE(method);
    // The capability may be a string or an object with exactly one known key whose value is null.
    // Names are case-sensitive. null, numbers, unknown names, a non-null value inside the object
    // and objects with two keys are all refused.
    run({
        {method, {{"capability", "screen_capture"}}, granted("screen_capture")},
        {method, {{"capability", "system_audio_capture"}, {"afterSettings", true}}, granted("system_audio_capture")},
        {method, {{"capability", {{"screen_capture", nullptr}}}}, granted("screen_capture")},
        {method, json::object(), "Missing param: capability"},
        {method, {{"capability", nullptr}}, "Invalid param: capability"},
        {method, {{"capability", "camera"}}, "Invalid param: capability"},
        {method, {{"capability", "Screen_Capture"}}, "Invalid param: capability"},
        {method, {{"capability", {{"screen_capture", 1}}}}, "Invalid param: capability"},
        {method, {{"capability", {{"screen_capture", nullptr}, {"system_audio_capture", nullptr}}}},
         "Invalid param: capability"},
        {method, {{"capability", 0}}, "Invalid param: capability"},
    });
  }
}

TEST_F(CaptureMethodsTest, DisplaysUnderXvfbListItsScreenAndAnUnreadableListIsEmpty) {
  kit::Xvfb xvfb;
  // The test is skipped when no virtual display could be started, and the reason is reported.
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
  kit::ScopedEnv env;
  kit::show_display(env, xvfb.display());
  const auto displays = json::parse(call("get_displays"));
  ASSERT_EQ(displays.size(), 1u) << displays;
  EXPECT_EQ(displays[0]["index"], 0);
  EXPECT_EQ(displays[0]["width"], 1920);
  EXPECT_EQ(displays[0]["height"], 1080);

  // With DISPLAY unset and a null platform installed, the display list comes back empty instead of
  // an error.
  env.set("DISPLAY", std::nullopt);
  screen::install_platform(nullptr);
  EXPECT_EQ(call("get_displays"), "[]");
  screen::install_platform(nullptr);
}

TEST_F(CaptureMethodsTest, AudioDevicesAnswerWithoutASoundCard) {
  // The list may be empty on a machine without audio hardware. Every entry present must still have
  // an unsigned index and be an input.
  const auto devices = json::parse(call("get_audio_devices"));
  ASSERT_TRUE(devices.is_array()) << devices;
  for (const auto& device : devices) {
    EXPECT_TRUE(device["index"].is_number_unsigned()) << device;
    EXPECT_EQ(device["kind"], "Input") << device;
  }
}

}  // namespace
}  // namespace server::testing
