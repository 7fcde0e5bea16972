/*
 * Exercises the native extension host's settings methods by calling them as JSON through a lazily
 * built host and comparing each reply or error message. The capture limits live in process-wide
 * atomics under screen, the locale lives in i18n, and saved settings go to core.json under the
 * profile. Each test therefore sets or removes that state before a call and checks it afterwards.
 * The fixture's expect helper drives most checks from Case rows, and the last test reaches the
 * same methods through a scripted C extension running on its own thread. Tests that change the
 * locale restore it themselves before returning.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "i18n/i18n.h"
#include "kit/capture_values.h"
#include "kit/fake_shortcut_tray.h"
#include "kit/files.h"
#include "kit/profile_writes.h"
#include "record/record.h"
#include "resource/screen/limits.h"
#include "telemetry/telemetry.h"

namespace plugin::extension::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::make_host;
using test_support::Services;
using Events = std::vector<event::test_support::EmittedEvent>;

using kit::CaptureValuesGuard;

// One call and what it must give: the reply, or the error.
struct Case {
  std::string method;
  // Passed to the method unchanged, so null, an empty object and an array can all be given.
  json args;
  std::optional<json> reply;  // none: fails with `error`
  std::string error;
};

// Fixture shared by every test here: one Services set, a host built on demand, and the
// capture-value guard.
class NativeSettings : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the devices are released while host_ and services
  // still exist.
  ~NativeSettings() override { services.profile.release_devices(); }

  // The host over the services as they are now (a test may first replace the controller).
  NativeExtensionHost& host() {
    // Made only on the first call; services replaced after that are not seen by the cached host.
    if (!host_) host_ = make_host("ext.native", services);
    return *host_;
  }

  void expect(const Case& c) {
    // Labels any failure below with the method and the serialized arguments.
    SCOPED_TRACE(c.method + " " + c.args.dump());
    test_support::expect_result(host().call_json(c.method, c.args), c.reply, c.error);
  }

  // Setters write here; tests check its absence to show that reads and failed calls do not save.
  fs::path core_json() { return services.profile.profile() / "core.json"; }

  // Declared first, so it is destroyed last, after host_ and services.
  CaptureValuesGuard capture_values;
  Services services;
  // Null until host() is first called.
  std::unique_ptr<NativeExtensionHost> host_;
};

TEST_F(NativeSettings, CaptureGettersReportTheValuesInEffect) {
  struct Values {
    const char* name;
    bool locked;
    std::uint32_t max_pixels;
    std::uint8_t fps;
    json config;
  };
  // In the locked row the atomics hold 518400 pixels and 60 fps, yet every getter reports 2304 and
  // 30, so locking overrides what was stored.
  const Values values[] = {
      {"stored values", false, 14400, 45,
       {{"fps", 45}, {"maxPixels", 14400}, {"method", "native"}, {"samplingLocked", false}}},
      {"locked, whatever was stored", true, 518400, 60,
       {{"fps", 30}, {"maxPixels", 2304}, {"method", "native"}, {"samplingLocked", true}}},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    screen::CAPTURE_MAX_PIXELS.store(v.max_pixels);
    screen::CAPTURE_FPS.store(v.fps);
    screen::CAPTURE_SAMPLING_CONFIG_LOCKED.store(v.locked);
    // The getters ignore their arguments: null, an empty object and an empty array all give the
    // same replies.
    for (const auto& c : std::vector<Case>{
             {"get_capture_config", nullptr, v.config, ""},
             {"get_capture_max_pixels", json::object(), v.config["maxPixels"], ""},
             {"get_capture_fps", json::array(), v.config["fps"], ""},
             {"get_capture_method", nullptr, "native", ""},
         }) {
      expect(c);
    }
  }
  // Reading never creates core.json.
  EXPECT_FALSE(fs::exists(core_json()));
}

TEST_F(NativeSettings, LocaleChangesTheServicesLanguageAndIsAnnouncedAsGiven) {
  // The language is process-wide, so it is put back at the end.
  const auto language_before = i18n::current_locale();
  struct LocaleCase {
    json args;
    std::optional<std::string> sent;  // none: fails with "missing string field 'locale'"
    std::string language;
  };
  // The event echoes the locale exactly as sent, spaces included, while the language is
  // normalized, so " zh-Hant " becomes zh-TW. An empty string is accepted and announced but leaves
  // zh-TW in place. A number, a missing field or null arguments fail without an event and without
  // a change.
  const LocaleCase cases[] = {
      {{{"locale", "zh_Hans"}}, "zh_Hans", "zh-CN"},
      {{{"locale", " zh-Hant "}}, " zh-Hant ", "zh-TW"},
      {{{"locale", ""}}, "", "zh-TW"},
      {{{"locale", 5}}, std::nullopt, "zh-TW"},
      {json::object(), std::nullopt, "zh-TW"},
      {nullptr, std::nullopt, "zh-TW"},
  };
  for (const auto& c : cases) {
    // Snapshot so each case checks only what it appended.
    const auto events_before = services.broadcaster->events();
    if (c.sent) {
      expect({"set_locale", c.args, nullptr, ""});
      auto events = events_before;
      events.push_back({"locale-changed", {{"locale", *c.sent}}});
      EXPECT_EQ(services.broadcaster->events(), events);
    } else {
      expect({"set_locale", c.args, std::nullopt, "missing string field 'locale'"});
      EXPECT_EQ(services.broadcaster->events(), events_before);
    }
    EXPECT_EQ(i18n::current_locale(), c.language);
  }
  // With the broadcast failing, the call reports that error, yet the language has already switched
  // to fr, so the locale is set before the announcement.
  services.broadcaster->fail_with("no listeners today");
  expect({"set_locale", {{"locale", "fr"}}, std::nullopt, "no listeners today"});
  EXPECT_EQ(i18n::current_locale(), "fr");
  i18n::set_current_locale(language_before);
}

TEST_F(NativeSettings, TelemetryFlagStartupStatusAndShortcutsAreRead) {
  // Telemetry is toggled through the testing hook and left off at the end.
  telemetry::testing::set_enabled(false);
  expect({"get_telemetry_enabled", nullptr, false, ""});
  telemetry::testing::set_enabled(true);
  expect({"get_telemetry_enabled", nullptr, true, ""});
  telemetry::testing::set_enabled(false);

  api::dto::CoreStartupStatusInfo status;
  status.plugins.state = api::dto::StartupTaskStateInfo::Failed;
  status.plugins.detail = "broken manifest";
  status.extensions.state = api::dto::StartupTaskStateInfo::Running;
  (void)services.startup->with_lock([&](api::dto::CoreStartupStatusInfo& shared) { shared = status; });
  expect({"get_startup_status", nullptr, record::to_value(status), ""});

  // With nothing set, the reply is the effective form of a default shortcut config.
  expect({"get_shortcuts_config", nullptr, record::to_value(api::dto::ShortcutConfigDto{}.effective()), ""});
}

// The reply shape of the capture getters and setters; samplingLocked defaults to false.
json capture_config(std::uint8_t fps, std::uint32_t max_pixels, bool locked = false) {
  return {{"fps", fps}, {"maxPixels", max_pixels}, {"method", "native"}, {"samplingLocked", locked}};
}

TEST_F(NativeSettings, CaptureLimitsAreReadByTheirKeysSnappedClampedAndSaved) {
  struct Setter {
    const char* method;
    const char* args;  // as the extension writes them
    std::optional<std::pair<std::uint32_t, std::uint8_t>> stored;  // none: fails with `error`
    std::string error;
  };
  // max_pixels is tried before maxPixels, and only a non-negative integer counts: "x" falls
  // through to maxPixels 2952, but 0 is taken and stored as 0. Values snap to fixed sizes (1000
  // gives 576, 1440 gives 2304, 2952 gives 3600), and anything beyond 32 bits clamps to 2073600
  // instead of wrapping. Floats, negatives, strings, other spellings and null fail. fps clamps
  // into 1 to 60 (0 gives 1, 61 and 300 give 60) and likewise needs a non-negative integer.
  const Setter cases[] = {
      {"set_capture_max_pixels", R"({"max_pixels": 1000})", std::pair{576u, 45}, ""},
      {"set_capture_max_pixels", R"({"maxPixels": 1440})", std::pair{2304u, 45}, ""},
      {"set_capture_max_pixels", R"({"max_pixels": "x", "maxPixels": 2952})", std::pair{3600u, 45}, ""},
      {"set_capture_max_pixels", R"({"max_pixels": 0, "maxPixels": 2952})", std::pair{0u, 45}, ""},
      {"set_capture_max_pixels", R"({"max_pixels": 4294967296})", std::pair{2073600u, 45}, ""},
      {"set_capture_max_pixels", R"({"max_pixels": 18446744073709551615})", std::pair{2073600u, 45}, ""},
      {"set_capture_max_pixels", R"({"max_pixels": -1})", std::nullopt, "missing max_pixels"},
      {"set_capture_max_pixels", R"({"max_pixels": 2304.0})", std::nullopt, "missing max_pixels"},
      {"set_capture_max_pixels", R"({"max_pixels": "2304"})", std::nullopt, "missing max_pixels"},
      {"set_capture_max_pixels", R"({"MaxPixels": 2304})", std::nullopt, "missing max_pixels"},
      {"set_capture_max_pixels", R"(null)", std::nullopt, "missing max_pixels"},
      {"set_capture_fps", R"({"fps": 0})", std::pair{14400u, 1}, ""},
      {"set_capture_fps", R"({"fps": 61})", std::pair{14400u, 60}, ""},
      {"set_capture_fps", R"({"fps": 300})", std::pair{14400u, 60}, ""},
      {"set_capture_fps", R"({"fps": 24})", std::pair{14400u, 24}, ""},
      {"set_capture_fps", R"({"fps": 30.5})", std::nullopt, "missing fps"},
      {"set_capture_fps", R"({"fps": -5})", std::nullopt, "missing fps"},
      {"set_capture_fps", R"({"rate": 30})", std::nullopt, "missing fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    // Every case starts from 14400 pixels, 45 fps and no core.json.
    screen::CAPTURE_MAX_PIXELS.store(14400);
    screen::CAPTURE_FPS.store(45);
    fs::remove(core_json());
    if (c.stored) {
      const auto [max_pixels, fps] = *c.stored;
      // The reply keeps the other limit at its start value, so each setter changes only its own
      // field.
      expect({c.method, json::parse(c.args), capture_config(fps, max_pixels), ""});
      EXPECT_EQ(screen::CAPTURE_MAX_PIXELS.load(), max_pixels);
      EXPECT_EQ(screen::CAPTURE_FPS.load(), fps);
      const auto file = json::parse(::test_support::read_file(core_json()));
      // The saved section holds the limits and the method but not samplingLocked.
      EXPECT_EQ(file["screenCapture"], (json{{"maxPixels", max_pixels}, {"fps", fps}, {"method", "native"}}));
    } else {
      expect({c.method, json::parse(c.args), std::nullopt, c.error});
      // A failed call leaves both atomics and the file untouched.
      EXPECT_EQ(screen::CAPTURE_MAX_PIXELS.load(), 14400u);
      EXPECT_EQ(screen::CAPTURE_FPS.load(), 45);
      EXPECT_FALSE(fs::exists(core_json()));
    }
  }
}

TEST_F(NativeSettings, LockedSamplingIsRefusedBeforeTheArgumentsAndTheMethodIsStillSaved) {
  screen::set_capture_sampling_config_locked(true);
  // The lock is checked before the arguments: -1 and an empty object get the lock message, not a
  // missing-field error.
  for (const auto& c : std::vector<Case>{
           {"set_capture_max_pixels", json::parse(R"({"max_pixels": 14400})"), std::nullopt,
            "Screen capture sampling resolution is fixed in simple mode."},
           {"set_capture_max_pixels", json::parse(R"({"max_pixels": -1})"), std::nullopt,
            "Screen capture sampling resolution is fixed in simple mode."},
           {"set_capture_fps", json::parse(R"({"fps": 45})"), std::nullopt,
            "Screen capture sampling frame rate is fixed in simple mode."},
           {"set_capture_fps", json::parse(R"({})"), std::nullopt,
            "Screen capture sampling frame rate is fixed in simple mode."},
       }) {
    expect(c);
  }
  EXPECT_FALSE(fs::exists(core_json()));
  // After locking, the pixel atomic holds 2304, the value the locked replies report.
  EXPECT_EQ(screen::CAPTURE_MAX_PIXELS.load(), 2304u);
  // Changing the method is still allowed and saved while locked; the reply carries 30 fps, 2304
  // pixels and samplingLocked true.
  expect({"set_capture_method", json::parse(R"({"method": "DXGI"})"), capture_config(30, 2304, true), ""});
  EXPECT_TRUE(fs::exists(core_json()));
}

TEST_F(NativeSettings, CaptureMethodNames) {
  // Names match regardless of case and gdi is accepted, yet the reply names native in every
  // success here. Surrounding spaces are not trimmed: " native" is rejected and echoed verbatim
  // after the colon, giving two spaces.
  const std::vector<Case> cases = {
      {"set_capture_method", json::parse(R"({"method": "native"})"), capture_config(45, 14400), ""},
      {"set_capture_method", json::parse(R"({"method": "NaTiVe"})"), capture_config(45, 14400), ""},
      {"set_capture_method", json::parse(R"({"method": "gdi"})"), capture_config(45, 14400), ""},
      {"set_capture_method", json::parse(R"({"method": " native"})"), std::nullopt, "unknown capture method:  native"},
      {"set_capture_method", json::parse(R"({"method": "bogus"})"), std::nullopt, "unknown capture method: bogus"},
      {"set_capture_method", json::parse(R"({"method": 5})"), std::nullopt, "missing string field 'method'"},
      {"set_capture_method", json::parse(R"({})"), std::nullopt, "missing string field 'method'"},
  };
  screen::CAPTURE_MAX_PIXELS.store(14400);
  screen::CAPTURE_FPS.store(45);
  for (const auto& c : cases) {
    fs::remove(core_json());
    expect(c);
    // core.json appears exactly when the call succeeds.
    EXPECT_EQ(fs::exists(core_json()), c.reply.has_value()) << c.args;
  }
}

TEST_F(NativeSettings, ShortcutsAreAppliedOnTheDesktopAndSavedWithEveryLiveValue) {
  kit::FakeShortcutTray tray(300ms);
  // Must happen before host() is first called, since the host is built over services as they are
  // then.
  services.shortcuts = tray.controller();
  auto file = api::dto::CoreConfigDto::default_for_platform();
  // The file on disk stores 12 fps while the live value below is 50; the saved config takes the
  // live values.
  file.screen_capture.fps = 12;
  ::test_support::write_file(core_json(), record::to_text(file).value());
  screen::CAPTURE_MAX_PIXELS.store(57600);
  screen::CAPTURE_FPS.store(50);

  // Default bindings with the second one remapped; the request below gives " Super+O " for
  // turn_all_lights_off, and the reply holds it trimmed.
  auto applied = api::dto::ShortcutConfigDto{}.effective();
  applied.bindings[1].accelerator = "Super+O";
  const json bindings = json::parse(R"({"bindings": [{"action": "turn_all_lights_off", "accelerator": " Super+O "}]})");
  // Bindings are accepted both wrapped in a config field and bare.
  for (const auto& args : {json{{"config", bindings}}, bindings}) {
    SCOPED_TRACE(args.dump());
    // With the file removed, what is saved is the platform defaults plus the live capture values
    // and the applied shortcuts.
    fs::remove(core_json());
    expect({"set_shortcuts_config", args, record::to_value(applied), ""});
    EXPECT_EQ(tray.controller()->snapshot(), applied);
    std::vector<std::string> accelerators;
    for (const auto& binding : applied.bindings) accelerators.push_back(*binding.accelerator);
    // The desktop holds exactly the accelerators of every applied binding, defaults included.
    EXPECT_EQ(tray.desktop().held(), kit::FakeShortcutTray::ids_of(accelerators));
    auto saved = file;
    saved.screen_capture = {57600, 50, "native"};
    saved.shortcuts = applied;
    EXPECT_EQ(json::parse(::test_support::read_file(core_json())), record::to_value(saved));
  }
  expect({"get_shortcuts_config", nullptr, record::to_value(applied), ""});

  // Failures change neither the bindings in force nor the file.
  const std::string file_before = ::test_support::read_file(core_json());
  // Super+X is taken on the desktop so that registering it fails.
  tray.desktop().take(shortcut::parse_accelerator("Super+X").value());
  // Only the null config error is known in full; the others are matched by prefix.
  const std::vector<std::pair<json, std::string>> failures = {
      {json::parse(R"({"config": null})"), "invalid shortcuts config: invalid type: null, expected struct ShortcutConfigDto"},
      {json::parse(R"({"config": {"bindings": 5}})"), "invalid shortcuts config: "},
      {json::parse(R"(null)"), "invalid shortcuts config: "},
      {json::parse(R"({"bindings": [{"action": "toggle_all_lights", "accelerator": "Super+X"}]})"),
       "Failed to register global shortcuts: "},
  };
  for (const auto& [args, error_start] : failures) {
    SCOPED_TRACE(args.dump());
    const auto result = host().call_json("set_shortcuts_config", args);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(error_start)) << result.error();
    // After each failure the controller still reports the bindings applied earlier and the file is
    // byte for byte the same.
    EXPECT_EQ(tray.controller()->snapshot(), applied);
    EXPECT_EQ(::test_support::read_file(core_json()), file_before);
  }
  // The tray holds the next update, so the call ends with the timeout error and saves nothing.
  tray.hold_next();
  expect({"set_shortcuts_config", bindings, std::nullopt, "Timed out while applying global shortcut update"});
  EXPECT_EQ(::test_support::read_file(core_json()), file_before);
}

// The scripted C extension reaches the same methods through the host callback.
TEST_F(NativeSettings, TheCExtensionSetsTheCaptureLimitsAndTheLanguage) {
  const auto language_before = i18n::current_locale();
  ::test_support::ExtensionFixtureRoot root;
  const std::string id = "ext.settings";
  // Each script line makes the extension call a method when it starts; the fps of 30.5 is a
  // fraction and fails.
  test_support::ExtensionThread thread(root.add(id, {"start call set_capture_max_pixels 256 {\"maxPixels\":1000}",
                                                     "start call set_capture_fps 256 {\"fps\":30.5}",
                                                     "start call set_locale 256 {\"locale\":\"zh_Hans\"}",
                                                     "start call get_capture_config 256 -"}),
                                       services);
  // Waits until the extension has written its start marker.
  ASSERT_TRUE(test_support::wrote(root, id, "start"));
  // Stopped before the output is read so no more lines arrive.
  thread.stop();
  const auto& line = test_support::call_line;
  // fps comes from the atomic because the fps call failed; 1000 pixels snapped to 576.
  const std::string config = capture_config(screen::CAPTURE_FPS.load(), 576).dump();
  const auto out = root.out(id);
  // The four call results follow the start marker in script order.
  const auto start = std::find(out.begin(), out.end(), "start");
  ASSERT_GE(out.end() - start, 5);
  // A failed call reports -3 with the error as JSON; set_locale replies null.
  EXPECT_EQ(std::vector<std::string>(start + 1, start + 5),
            (std::vector<std::string>{line("set_capture_max_pixels", 0, config),
                                      line("set_capture_fps", -3, R"({"error":"missing fps"})"),
                                      line("set_locale", 0, "null"), line("get_capture_config", 0, config)}));
  // The only event is the one announcing the new locale.
  EXPECT_EQ(services.broadcaster->events(), (Events{{"locale-changed", {{"locale", "zh_Hans"}}}}));
  EXPECT_EQ(i18n::current_locale(), "zh-CN");
  i18n::set_current_locale(language_before);
}

}  // namespace
}  // namespace plugin::extension::native
