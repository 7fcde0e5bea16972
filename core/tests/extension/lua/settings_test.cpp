/*
 * Tests the Lua `ext` settings calls: the screen-capture getters and setters, the global-shortcut
 * config, the locale, the telemetry flag and the startup status. Each test installs an extension
 * through the `ExtTest` fixture, runs Lua text with `eval`, `run`, `result_of` or `error_of`, and
 * then checks three places the call can reach: the process-wide `screen::CAPTURE_*` values, the
 * fake tray's controller snapshot and desktop key holds, and `core.json` in the temporary profile.
 * The capture values and the current locale are process-wide, so tests store their own starting
 * values, and the locale test puts the language back when it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "extension/lua/ext_support.h"
#include "extension/operations/basics.h"
#include "i18n/i18n.h"
#include "kit/capture_values.h"
#include "kit/fake_shortcut_tray.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "kit/profile_writes.h"
#include "logging/logging.h"
#include "manager/store/store.h"
#include "record/record.h"
#include "resource/screen/limits.h"
#include "telemetry/telemetry.h"

namespace lua_extension::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The default accelerators of the five actions, in their order, with some replaced.
std::vector<std::string> accelerators(const std::map<api::dto::ShortcutAction, std::string>& replaced = {}) {
  std::vector<std::string> out;
  // Walks `ALL_SHORTCUT_ACTIONS`, so index i of the result lines up with index i of the expected
  // bindings built in the shortcut tests; for example, replacing `ToggleAllLights` gives the five
  // defaults with only the third entry swapped.
  for (const auto action : api::dto::ALL_SHORTCUT_ACTIONS) {
    const auto found = replaced.find(action);
    out.push_back(found != replaced.end() ? found->second : std::string(api::dto::default_accelerator(action)));
  }
  return out;
}

using kit::CaptureValuesGuard;

// Fixture that adds JSON helpers and access to the profile's `core.json` on top of `ExtTest`.
class ExtSettings : public ExtTest {
 protected:
  // Parses the text that `json_of` returns, so replies are compared as JSON values and key order
  // or spacing does not matter.
  json result_of(const std::string& expression) { return json::parse(json_of(expression)); }

  // The file a settings save writes to; tests check whether it exists to tell whether any save
  // happened.
  fs::path core_json() const { return profile.profile() / "core.json"; }
  // Reads and parses the whole saved file; `json::parse` throws on text that is not JSON.
  json stored() const { return json::parse(::test_support::read_file(core_json())); }

  // `ext` over a controller whose tray applies the bindings on a fake desktop.
  void install_with_tray(kit::FakeShortcutTray& tray) {
    // Set before `install_ok` so that the context the extension receives carries the tray's
    // controller; the lambda captures `tray` by reference, so each caller keeps its tray alive for
    // the whole test.
    adjust_context = [&tray](plugin::extension::ExtensionThreadContext& context) {
      context.shortcuts = tray.controller();
    };
    install_ok();
  }

  CaptureValuesGuard capture_values;
};

// The getters report the capture values in effect: the stored atomics when unlocked, and 2304
// pixels at 30 fps when sampling is locked, whatever was stored (518400 and 60 in the third case).
TEST_F(ExtSettings, CaptureGettersReportTheValuesInEffect) {
  install_ok();
  struct Case {
    const char* name;
    bool locked;
    std::uint32_t max_pixels;
    std::uint8_t fps;
    json config;
  };
  const Case cases[] = {
      {"stored values", false, 14400, 45,
       {{"fps", 45}, {"maxPixels", 14400}, {"method", "native"}, {"samplingLocked", false}}},
      {"no limit", false, 0, 1, {{"fps", 1}, {"maxPixels", 0}, {"method", "native"}, {"samplingLocked", false}}},
      {"locked, whatever was stored", true, 518400, 60,
       {{"fps", 30}, {"maxPixels", 2304}, {"method", "native"}, {"samplingLocked", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three atomics are set directly, with no setter call, so the getters are tested without
    // any save.
    screen::CAPTURE_MAX_PIXELS.store(c.max_pixels);
    screen::CAPTURE_FPS.store(c.fps);
    screen::CAPTURE_SAMPLING_CONFIG_LOCKED.store(c.locked);
    // Every single-value getter must agree with the matching field of the full config; `dump()`
    // turns 14400 into the text "14400" that `eval` returns.
    EXPECT_EQ(result_of("ext.get_capture_config()"), c.config);
    EXPECT_EQ(eval("ext.get_capture_max_pixels()"), c.config["maxPixels"].dump());
    EXPECT_EQ(eval("ext.get_capture_fps()"), c.config["fps"].dump());
    // The rate must reach Lua as an integer subtype, not as a float such as 45.0.
    EXPECT_EQ(eval("math.type(ext.get_capture_fps())"), "integer");
    EXPECT_EQ(eval("ext.get_capture_method()"), "native");
  }
  // Reading settings never creates the file.
  EXPECT_FALSE(fs::exists(core_json()));
}

TEST_F(ExtSettings, ShortcutsAreAppliedOnTheDesktopAndOnlyTheirBindingsAreSaved) {
  kit::FakeShortcutTray tray;
  install_with_tray(tray);
  // Every other member of the file stays as the file held it.
  auto before = api::dto::CoreConfigDto::default_for_platform();
  before.screen_capture.fps = 45;
  before.screen_capture.max_pixels = 57600;
  before.linked_control = true;
  before.linked_control_state.brightness = 40;
  ::test_support::write_file(core_json(), record::to_text(before).value());

  // Before any set call, the getter reports the effective default bindings.
  EXPECT_EQ(result_of("ext.get_shortcuts_config()"), record::to_value(api::dto::ShortcutConfigDto{}.effective()));

  struct Case {
    std::string config;
    std::vector<std::string> accelerators;  // of the five actions, in their order
  };
  // The first case shows that accelerators are trimmed. In the second, a blank accelerator leaves
  // that action at its default. The third shows that each set replaces the whole config, so the
  // actions it leaves out go back to their defaults.
  const Case cases[] = {
      {"{bindings = {{action = 'toggle_all_lights', accelerator = ' Super+T '}}}",
       accelerators({{api::dto::ShortcutAction::ToggleAllLights, "Super+T"}})},
      // The array form: the bindings as its first element; the last binding of an action wins.
      {"{{{action = 'turn_all_lights_on', accelerator = 'Alt+1'}, {action = 'turn_all_lights_on', accelerator = "
       "'Alt+2'}, {action = 'turn_all_lights_off', accelerator = '  '}}}",
       accelerators({{api::dto::ShortcutAction::TurnAllLightsOn, "Alt+2"}})},
      {"{}", accelerators()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // The expected config always lists all five actions in `ALL_SHORTCUT_ACTIONS` order, the same
    // shape the reply and the snapshot carry.
    api::dto::ShortcutConfigDto expected;
    for (std::size_t i = 0; i < c.accelerators.size(); ++i) {
      expected.bindings.push_back({api::dto::ALL_SHORTCUT_ACTIONS[i], c.accelerators[i]});
    }
    const json applied = result_of("ext.set_shortcuts_config(" + c.config + ")");
    EXPECT_EQ(applied, record::to_value(expected));
    EXPECT_EQ(tray.controller()->snapshot(), expected);
    // The desktop must hold exactly this case's keys, which shows that the keys of the previous
    // case were released.
    EXPECT_EQ(tray.desktop().held(), kit::FakeShortcutTray::ids_of(c.accelerators));
    // The file must equal the one written before the loop, with only `shortcuts` replaced.
    auto after = before;
    after.shortcuts = expected;
    EXPECT_EQ(stored(), record::to_value(after));
  }
}

TEST_F(ExtSettings, ShortcutFailuresKeepTheBindingsAndTheFile) {
  kit::FakeShortcutTray tray(300ms);
  install_with_tray(tray);
  ::test_support::write_file(core_json(), record::to_text(api::dto::CoreConfigDto::default_for_platform()).value());
  // These baselines are compared after every failing case, because no failure may change the
  // bindings, the key holds or the file.
  const std::string file_before = ::test_support::read_file(core_json());
  const auto bindings_before = tray.controller()->snapshot();
  const auto held_before = tray.desktop().held();
  // The desktop itself takes Super+X, so the case that asks for it fails at registration.
  tray.desktop().take(shortcut::parse_accelerator("Super+X").value());

  struct Case {
    std::string config;
    std::string error_start;
    bool hold = false;  // the tray never answers
  };
  const std::string one_binding = "{bindings = {{action = 'toggle_all_lights', accelerator = 'Super+Y'}}}";
  // The early cases fail while the argument is decoded, and the unknown action 'dance' fails there
  // too. Super+X fails at registration and the held case times out. 0/0 is NaN and fails as a
  // non-finite float. 'Super+Nope' has an empty prefix, so only the non-empty check on the error
  // applies to it.
  const Case cases[] = {
      {"5", "invalid shortcuts config: invalid type: integer `5`, expected struct ShortcutConfigDto"},
      {"'text'", "invalid shortcuts config: "},
      {"nil", "invalid shortcuts config: "},
      {"", "invalid shortcuts config: "},
      {"{bindings = 5}", "invalid shortcuts config: "},
      {"{bindings = {{action = 'dance', accelerator = 'Super+D'}}}", "invalid shortcuts config: "},
      {"{bindings = {{action = 'toggle_all_lights', accelerator = 'Super+X'}}}", "Failed to register global shortcuts: "},
      {"{bindings = {{action = 'toggle_all_lights', accelerator = 'Super+Nope'}}}", ""},
      {one_binding, "Timed out while applying global shortcut update", true},
      {"{bindings = {bad = 0/0}}", "non-finite float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Set before the call so that the tray does not answer this one update.
    if (c.hold) tray.hold_next();
    const auto error = error_of("ext.set_shortcuts_config(" + c.config + ")");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(tray.controller()->snapshot(), bindings_before);
    EXPECT_EQ(tray.desktop().held(), held_before);
    EXPECT_EQ(::test_support::read_file(core_json()), file_before);
  }
}

// A save that waits for the tray must merge its bindings into the file as it stands after the tray
// answers, not into the file as it was read before.
TEST_F(ExtSettings, AShortcutSaveKeepsWhatAnotherWriterSavedWhileTheTrayApplied) {
  kit::FakeShortcutTray tray;
  install_with_tray(tray);
  ::test_support::write_file(core_json(), record::to_text(api::dto::CoreConfigDto::default_for_platform()).value());
  // The user interface saves its own change while the extension waits for the tray.
  tray.before_answer([this] {
    ASSERT_TRUE(store::update_core_config(profile.profile(), [](api::dto::CoreConfigDto& config) {
      config.screen_capture.fps = 24;
      config.linked_control = true;
    }));
  });
  ASSERT_TRUE(run("ext.set_shortcuts_config({bindings = {{action = 'toggle_all_lights', accelerator = 'Super+T'}}})")
                  .has_value());
  // The expected file holds both writers' changes: the other writer's fps and flag, plus the new
  // bindings.
  auto expected = api::dto::CoreConfigDto::default_for_platform();
  expected.screen_capture.fps = 24;
  expected.linked_control = true;
  expected.shortcuts = tray.controller()->snapshot();
  // Index 2 is `toggle_all_lights` in the action order, the binding the call set.
  EXPECT_EQ(expected.shortcuts.bindings[2].accelerator, "Super+T");
  EXPECT_EQ(stored(), record::to_value(expected));
}

// Without `install_with_tray`, the context's shortcuts controller has nothing to receive updates,
// so the call fails before anything is saved.
TEST_F(ExtSettings, WithoutATrayTheUpdateCannotBeQueued) {
  install_ok();
  EXPECT_EQ(error_of("ext.set_shortcuts_config({})"), "Failed to queue shortcut update: sending on a closed channel");
  EXPECT_FALSE(fs::exists(core_json()));
}

// When the file cannot be read or written, the bindings are still applied and returned; the save
// failure shows up only as one logged warning.
TEST_F(ExtSettings, AShortcutSaveThatFailsIsOnlyWarnedAbout) {
  kit::FakeShortcutTray tray;
  install_with_tray(tray);
  const std::string config = "{bindings = {{action = 'toggle_all_lights', accelerator = 'Super+T'}}}";
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"unreadable file", [&] { ::test_support::write_file(core_json(), "{not json"); }},
      {"file that cannot be written",
       [&] {
         ::test_support::write_file(core_json(), record::to_text(api::dto::CoreConfigDto::default_for_platform()).value());
         // A directory now occupies the `core.json.tmp` path, so the save cannot complete even
         // though the file reads well.
         fs::create_directories(profile.profile() / "core.json.tmp");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string file_before = ::test_support::read_file(core_json());
    logging::CaptureSink sink;
    // The call still succeeds, and its reply carries the new Super+T binding.
    EXPECT_EQ(result_of("ext.set_shortcuts_config(" + config + ")")["bindings"][2]["accelerator"], "Super+T");
    EXPECT_EQ(tray.controller()->snapshot().bindings[2].accelerator, "Super+T");
    EXPECT_EQ(::test_support::read_file(core_json()), file_before);
    // Exactly one warning, whose `err` field names the core config.
    const auto errors = ::test_support::logged_fields(sink, "failed to save shortcuts config from Lua extension", "err");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("core config"), std::string::npos) << errors[0];
    // Returns to the default bindings, so the next case starts from the same state and Super+T is
    // free again.
    ASSERT_TRUE(run("ext.set_shortcuts_config({})").has_value());  // back to the defaults for the next case
  }
}

TEST_F(ExtSettings, LocaleChangesTheServicesLanguageAndIsAnnouncedAsGiven) {
  install_ok();
  const auto language_before = i18n::current_locale();
  struct Case {
    std::string call;
    std::string sent;      // the event's locale
    std::string language;  // the service's language afterwards
  };
  // The event carries the argument exactly as given: untrimmed, and the number 5 as the text "5".
  // The language is mapped separately. A blank tag keeps the language from the case before it, so
  // the order of these cases matters.
  const Case cases[] = {
      {"ext.set_locale('zh_Hans')", "zh_Hans", "zh-CN"},
      {"ext.set_locale(' en ')", " en ", "en-US"},
      {"ext.set_locale('   ')", "   ", "en-US"},  // a blank tag leaves the language
      {"ext.set_locale('de_DE')", "de_DE", "de-DE"},
      {"ext.set_locale(5)", "5", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Each call must broadcast exactly one event.
    const auto events_before = broadcaster->events().size();
    ASSERT_TRUE(run(c.call).has_value());
    const auto events = broadcaster->events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back(), (event::test_support::EmittedEvent{"locale-changed", {{"locale", c.sent}}}));
    EXPECT_EQ(i18n::current_locale(), c.language);
  }
  // A missing argument, a table or nil fails to convert before any event is sent.
  for (const std::string call : {"ext.set_locale()", "ext.set_locale({})", "ext.set_locale(nil)"}) {
    EXPECT_TRUE(error_of(call).starts_with("bad argument #1: error converting Lua ")) << call;
  }
  // A sink that refuses the event: its text, the language changed all the same.
  broadcaster->fail_with("no listeners today");
  EXPECT_EQ(error_of("ext.set_locale('fr')"), "no listeners today");
  // The language changes even though the event failed, so it is set before the event is sent.
  EXPECT_EQ(i18n::current_locale(), "fr");
  // The locale is process-wide, so the test restores it for the tests that follow.
  i18n::set_current_locale(language_before);
}

TEST_F(ExtSettings, TelemetryFlagAndStartupStatusAreRead) {
  install_ok();
  telemetry::testing::set_enabled(false);
  EXPECT_EQ(eval("ext.get_telemetry_enabled()"), "false");
  telemetry::testing::set_enabled(true);
  EXPECT_EQ(eval("ext.get_telemetry_enabled()"), "true");
  // Leaves the flag off after the test.
  telemetry::testing::set_enabled(false);

  // Before anything writes it, the status equals a default-built `CoreStartupStatusInfo`.
  EXPECT_EQ(result_of("ext.get_startup_status()"), record::to_value(api::dto::CoreStartupStatusInfo{}));
  api::dto::CoreStartupStatusInfo running;
  running.plugins.state = api::dto::StartupTaskStateInfo::Complete;
  running.device_discovery.state = api::dto::StartupTaskStateInfo::Running;
  running.device_discovery.detail = "scanning";
  (void)extension->context.startup->with_lock([&](api::dto::CoreStartupStatusInfo& status) { status = running; });
  const json status = result_of("ext.get_startup_status()");
  EXPECT_EQ(status, record::to_value(running));
  // The reply uses camelCase keys and lowercase state names.
  EXPECT_EQ(status["deviceDiscovery"]["state"], "running");
}

TEST_F(ExtSettings, CaptureBudgetIsSnappedStoredAndSaved) {
  install_ok();
  struct Case {
    std::string argument;
    std::uint32_t stored;
  };
  // The odd cases sit on midpoints and go up: 1440 is halfway between 576 and 2304 and is stored
  // as 2304, and 2952 is halfway between 2304 and 3600 and becomes 3600. 1000 goes down to 576,
  // and 0 stays 0. Anything above 2073600 is capped. Strings are trimmed and parsed, and fractions
  // are truncated, so 2304.9 becomes 2304 and -0.5 becomes 0.
  const Case cases[] = {
      {"1000", 576},    {"1440", 2304},      {"2952", 3600},         {"1", 576},
      {"0", 0},         {"5000000", 2073600}, {"4294967295", 2073600}, {"'14400'", 14400},
      {"2304.9", 2304}, {"-0.5", 0},          {"' 57600 '", 57600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ::test_support::ProfileWrites writes(profile.profile());
    const json config = result_of("ext.set_capture_max_pixels(" + c.argument + ")");
    // The reply carries the frame rate unchanged beside the new budget.
    EXPECT_EQ(config, (json{{"fps", screen::CAPTURE_FPS.load()},
                            {"maxPixels", c.stored},
                            {"method", "native"},
                            {"samplingLocked", false}}));
    EXPECT_EQ(screen::CAPTURE_MAX_PIXELS.load(), c.stored);
    EXPECT_EQ(eval("ext.get_capture_max_pixels()"), std::to_string(c.stored));
    EXPECT_TRUE(writes.core_written());
    EXPECT_EQ(stored()["screenCapture"]["maxPixels"], c.stored) << stored();
  }
}

TEST_F(ExtSettings, CaptureRateIsClampedStoredAndSaved) {
  install_ok();
  struct Case {
    std::string argument;
    std::uint8_t stored;
  };
  // The rate is clamped to 1 through 60, and fractions are truncated: 0 becomes 1, 255 becomes 60,
  // and 59.9 becomes 59.
  const Case cases[] = {{"0", 1}, {"61", 60}, {"255", 60}, {"30", 30}, {"59.9", 59}, {"'45'", 45}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const json config = result_of("ext.set_capture_fps(" + c.argument + ")");
    EXPECT_EQ(config["fps"], c.stored);
    EXPECT_EQ(screen::CAPTURE_FPS.load(), c.stored);
    EXPECT_EQ(stored()["screenCapture"]["fps"], c.stored);
  }
}

TEST_F(ExtSettings, CaptureArgumentsThatDoNotReadChangeNothing) {
  install_ok();
  screen::CAPTURE_MAX_PIXELS.store(14400);
  screen::CAPTURE_FPS.store(45);
  struct Case {
    std::string call;
    std::string error;
  };
  // The conversion errors share this prefix; the target type named after it differs per case.
  const std::string u32 = "bad argument #1: error converting Lua ";
  // `2^32` is a Lua float, so its error says "number", while 4294967296 and -1 are integers. The
  // method setter accepts a string or a number, but an unknown name is refused after conversion.
  const Case cases[] = {
      {"ext.set_capture_max_pixels(-1)", u32 + "integer to u32 (out of range)"},
      {"ext.set_capture_max_pixels(2^32)", u32 + "number to u32 (out of range)"},
      {"ext.set_capture_max_pixels(4294967296)", u32 + "integer to u32 (out of range)"},
      {"ext.set_capture_max_pixels('many')", u32 + "string to u32 (expected number or string coercible to number)"},
      {"ext.set_capture_max_pixels()", u32 + "nil to u32 (expected number or string coercible to number)"},
      {"ext.set_capture_max_pixels({})", u32 + "table to u32 (expected number or string coercible to number)"},
      {"ext.set_capture_fps(256)", u32 + "integer to u8 (out of range)"},
      {"ext.set_capture_fps(-1)", u32 + "integer to u8 (out of range)"},
      {"ext.set_capture_fps(256.0)", u32 + "number to u8 (out of range)"},
      {"ext.set_capture_fps('fast')", u32 + "string to u8 (expected number or string coercible to number)"},
      {"ext.set_capture_method({})", u32 + "table to String (expected string or number)"},
      {"ext.set_capture_method()", u32 + "nil to String (expected string or number)"},
      {"ext.set_capture_method('bogus')", "unknown capture method"},
      {"ext.set_capture_method(5)", "unknown capture method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(error_of(c.call), c.error);
    EXPECT_EQ(screen::CAPTURE_MAX_PIXELS.load(), 14400u);
    EXPECT_EQ(screen::CAPTURE_FPS.load(), 45);
    // A failed call saves nothing, so the file never appears.
    EXPECT_FALSE(fs::exists(core_json()));
  }
}

TEST_F(ExtSettings, LockedSamplingRefusesTheLimitsButTheMethodIsStillSaved) {
  install_ok();
  auto file = api::dto::CoreConfigDto::default_for_platform();
  file.screen_capture.max_pixels = 921600;
  file.screen_capture.fps = 50;
  file.screen_capture.method = "dxgi";
  ::test_support::write_file(core_json(), record::to_text(file).value());
  // From here the limit setters refuse, and the getters report the fixed values.
  screen::set_capture_sampling_config_locked(true);
  ::test_support::ProfileWrites writes(profile.profile());
  EXPECT_EQ(error_of("ext.set_capture_max_pixels(14400)"), "Screen capture sampling resolution is fixed in simple mode.");
  EXPECT_EQ(error_of("ext.set_capture_fps(45)"), "Screen capture sampling frame rate is fixed in simple mode.");
  // The argument is read first.
  EXPECT_TRUE(error_of("ext.set_capture_max_pixels(-1)").ends_with("(out of range)"));
  EXPECT_EQ(screen::CAPTURE_MAX_PIXELS.load(), 2304u);
  EXPECT_EQ(screen::CAPTURE_FPS.load(), 30);
  // Neither refused call wrote the file.
  EXPECT_FALSE(writes.core_written());

  // Any known name in any letter case; the reply and the file carry the platform's method.
  const json locked = {{"fps", 30}, {"maxPixels", 2304}, {"method", "native"}, {"samplingLocked", true}};
  for (const std::string name : {"'NATIVE'", "'Gdi'"}) {
    SCOPED_TRACE(name);
    // Resets the write tracking, so each name is checked for its own save.
    writes.mark();
    EXPECT_EQ(result_of("ext.set_capture_method(" + name + ")"), locked);
    EXPECT_TRUE(writes.core_written());
  }
  // While locked the saved limits are those the file held.
  auto after = file;
  after.screen_capture.method = "native";
  EXPECT_EQ(stored(), record::to_value(after));
}

// A capture save writes the bindings the file holds, not the ones in force in the controller.
TEST_F(ExtSettings, ACaptureSaveKeepsTheFilesShortcutBindings) {
  kit::FakeShortcutTray tray;
  install_with_tray(tray);
  auto file = api::dto::CoreConfigDto::default_for_platform();
  file.shortcuts.bindings[0].accelerator = "Alt+F1";
  ::test_support::write_file(core_json(), record::to_text(file).value());
  // Bindings in force that the file does not hold.
  ASSERT_TRUE(tray.controller()->update_config({{{api::dto::ShortcutAction::TurnAllLightsOn, "Alt+F2"}}}));
  ASSERT_TRUE(run("ext.set_capture_max_pixels(57600)").has_value());
  auto after = file;
  after.screen_capture.max_pixels = 57600;
  // The frame rate saved is the one in effect when the save runs.
  after.screen_capture.fps = screen::CAPTURE_FPS.load();
  EXPECT_EQ(stored(), record::to_value(after));
}

}  // namespace
}  // namespace lua_extension::test
