/*
 * Tests for the scope setters, which change a device, output or segment scope of a configured
 * device and then finish with a closing step. A fixture builds a temporary profile holding one
 * strand HID controller in hardware mode. It reads back a copy of the device configuration,
 * whether a runner exists, and how many settings pushes the fake controller script recorded. Each
 * test calls the free setter functions directly and compares their std::expected results against
 * exact error strings. It then checks the stored configuration, the script's recorded pushes and
 * LED-count changes, and the runner state. Checks run in a fixed order: scope shape first, then
 * the device, then whether the scope follows its parent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kit/compiled_effect.h"
#include "kit/recording_broadcaster.h"
#include "kit/strand_hid_controller.h"
#include "kit/temp_profile.h"
#include "manager/config_support.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/operations/scope_setters.h"
#include "manager/runner_lifecycle.h"
#include "resource/audio/processing.h"

namespace manager {
namespace {

using interface::test_support::FakeControllerScript;
using interface::test_support::fake_output;
using nlohmann::json;
using Result = std::expected<void, std::string>;

using test_support::editable;

// Builds a segment config through the shared test helper, moving the id in so callers can pass
// temporaries.
config::SegmentConfig segment(std::string id, std::uint64_t leds) { return test_support::segment_config(std::move(id), leds); }

using AudioLock = test_support::LockedAudio;

// Every setter that takes a segment id without an output id returns this before looking the device
// up, so even the unknown device "nowhere" produces it.
const std::string INVALID_SCOPE = "Invalid scope: segment_id requires output_id";

// A hardware-mode device of the strand family with outputs "main" (10 LEDs, segments "left" 6 and
// "right" 4, Rainbow on the device) and "aux" (4 LEDs, not editable), so that every closing step
// shows: apply pushes software mode to the controller, config + runner starts the render thread.
class ScopeSettersTest : public ::testing::Test {
 protected:
  // The catalogue entries are added before select runs, because set_effect looks the effect up in
  // that catalogue.
  ScopeSettersTest() {
    profile.catalog->add("Rainbow", {{"speed", 3}}).add("monochrome", {{"color", "#ff0000"}});
    auto controller = interface::test_support::strand_hid_controller({fake_output("main", 10, editable(20)), fake_output("aux", 4)});
    // The script handle is copied out before the controller is moved into the profile, so tests
    // can still read and script the fake's pushes afterwards.
    script = controller->script;
    port = profile.add_device(std::move(controller));
    profile.configure(port, [&](config::DeviceConfig& c) {
      select(c, "Rainbow");
      c.output_mut("main")->segments = {segment("left", 6), segment("right", 4)};
      // Starting in hardware mode makes a setter's switch to software mode visible as a change.
      c.controller_settings["hardware_enabled"] = true;
    });
  }
  LightingManager& m() { return *profile.manager(); }
  // Copies the configuration while holding both the table lock and the config lock, so later
  // checks read a snapshot without holding either lock; .value() and at(port) assume the lock
  // succeeded and the device exists.
  config::DeviceConfig config() {
    return m().devices->with_lock([&](DeviceTable& table) {
      return table.at(port).config->with_lock([](const config::DeviceConfig& c) { return c; });
    }).value();
  }
  bool has_runner() {
    return m().devices->with_lock([&](DeviceTable& t) { return t.at(port).runner.has_value(); }).value();
  }
  // Counts the settings updates the fake controller has received; tests compare this count before
  // and after a call.
  std::size_t pushes() { return script->with([](FakeControllerScript& s) { return s.settings_updates.size(); }); }
  // ASSERT_TRUE inside a void helper returns only from this helper on failure, so the calling test
  // keeps running.
  void select(config::ScopeValues& scope, std::string_view effect) {
    ASSERT_TRUE(scope.mode.set_effect(*profile.catalog, effect, state::Clock::now()));
  }

  test_support::TempProfile profile;
  std::shared_ptr<FakeControllerScript> script;
  std::string port;
  // The recording broadcaster is handed to the setters that take one: screen index, audio device
  // index and pause.
  event::SharedEventBroadcaster events = std::make_shared<event::test_support::RecordingBroadcaster>();
};

// Which follow-up step a successful device-scope call should trigger: nothing, one settings push
// to the controller, or a config write plus a runner.
enum class Closing { None, Apply, ConfigAndRunner };

// Table-driven test: each row names a setter, its expected closing step, and the error it gives on
// output "aux", which has no effect of its own.
TEST_F(ScopeSettersTest, EverySetterChecksInOrderAndClosesWithItsStep) {
  using Call = std::function<Result(LightingManager&, const std::string&, const OptionalId&, const OptionalId&)>;
  const struct {
    const char* name;
    Call call;
    Closing closing;
    std::optional<std::string> follower_error;  // on output "aux", which follows the device
  } setters[] = {
      {"brightness", [](auto& m, auto& p, auto& o, auto& s) { return set_scope_brightness(m, p, o, s, 50); },
       Closing::Apply, "Brightness is following parent mode at this scope"},
      {"screen region",
       [](auto& m, auto& p, auto& o, auto& s) {
         // A Left screen region with its second field left empty.
         return set_scope_screen_region(m, p, o, s, api::dto::ScreenRegion{api::dto::ScreenRegion::Kind::Left, {}});
       },
       Closing::Apply, std::nullopt},
      {"reset params", [](auto& m, auto& p, auto& o, auto& s) { return reset_scope_effect_params(m, p, o, s); },
       Closing::Apply, "Current scope is following parent mode"},
      {"audio settings",
       [](auto& m, auto& p, auto& o, auto& s) { return set_scope_audio_processing_settings(m, p, o, s, {}); },
       Closing::Apply, "Audio settings are following parent mode at this scope"},
      {"reset audio settings",
       [](auto& m, auto& p, auto& o, auto& s) { return reset_scope_audio_processing_settings(m, p, o, s); },
       Closing::Apply, "Audio settings are following parent mode at this scope"},
      {"screen index",
       [this](auto& m, auto& p, auto& o, auto& s) { return set_scope_screen_index(m, p, o, s, 1, events); },
       Closing::ConfigAndRunner, std::nullopt},
      {"audio device",
       [this](auto& m, auto& p, auto& o, auto& s) { return set_scope_audio_device_index(m, p, o, s, 1, events); },
       Closing::ConfigAndRunner, std::nullopt},
      {"pause", [this](auto& m, auto& p, auto& o, auto& s) { return set_scope_mode_paused(m, p, o, s, true, events); },
       Closing::ConfigAndRunner, std::nullopt},
      {"params", [](auto& m, auto& p, auto& o, auto& s) { return update_scope_effect_params(m, p, o, s, json::object()); },
       Closing::Apply, std::nullopt},
      {"flip", [](auto& m, auto& p, auto& o, auto& s) { return flip_scope_layout(m, p, o, s, true); }, Closing::None,
       std::nullopt},
  };
  // Keeps a compiled Rainbow registered for the whole loop, since the device's selected effect is
  // Rainbow.
  inventory::ScopedCompiledEffects compiled;
  compiled.add(test_support::compiled_effect("Rainbow"));
  for (const auto& setter : setters) {
    // Failure messages inside this iteration carry the setter's name.
    SCOPED_TRACE(setter.name);
    // The scope shape is checked first, then the device.
    EXPECT_EQ(setter.call(m(), "nowhere", std::nullopt, "left"), std::unexpected(INVALID_SCOPE));
    // With no segment the shape is valid, so the unknown device is what gets reported.
    EXPECT_EQ(setter.call(m(), "nowhere", std::nullopt, std::nullopt), std::unexpected(std::string("Device not found")));
    // Rows whose follower_error is empty, such as screen region and screen index, are not checked
    // on "aux" here.
    if (setter.follower_error) {
      EXPECT_EQ(setter.call(m(), port, "aux", std::nullopt), std::unexpected(*setter.follower_error));
    }

    // Hardware mode is turned back on each round, because an earlier setter's switch to software
    // mode would otherwise hide this setter's own switch.
    profile.configure(port, [](config::DeviceConfig& c) { c.controller_settings["hardware_enabled"] = true; });
    const auto pushed = pushes();
    ASSERT_EQ(setter.call(m(), port, std::nullopt, std::nullopt), Result{});
    // The setter counts as having moved the device to software mode when the stored
    // hardware_enabled flag is false.
    const bool software = config().controller_settings.at("hardware_enabled") == false;
    switch (setter.closing) {
      // Flip changes only the layout: hardware mode stays on, nothing is pushed and no runner
      // starts.
      case Closing::None:
        EXPECT_FALSE(software);
        EXPECT_EQ(pushes(), pushed);
        EXPECT_FALSE(has_runner());
        break;
      // Apply switches to software mode with exactly one settings push, and does not start a
      // runner.
      case Closing::Apply:
        EXPECT_TRUE(software);
        EXPECT_EQ(pushes(), pushed + 1);
        EXPECT_FALSE(has_runner());
        break;
      // The runner is dropped and released runners are awaited, so the next row starts without one
      // and its has_runner check is not skewed by this row.
      case Closing::ConfigAndRunner:
        EXPECT_TRUE(software);
        EXPECT_TRUE(has_runner());
        (void)m().devices->with_lock([&](DeviceTable& t) { t.at(port).runner.reset(); });
        wait_for_released_runners();
        break;
    }
  }
}

// The controller is made to refuse the push, and the test checks which changes survive that
// refusal.
TEST_F(ScopeSettersTest, AFailingClosingStepKeepsTheChange) {
  script->with([](FakeControllerScript& s) { s.settings_error = "device busy"; });
  // The controller's message is returned unchanged as the setter's error.
  EXPECT_EQ(set_scope_brightness(m(), port, std::nullopt, std::nullopt, 30), std::unexpected(std::string("device busy")));
  // Both the new brightness and the switch to software mode stay stored despite the failed push,
  // so the config write comes before the push.
  EXPECT_EQ(config().brightness, 30);
  EXPECT_EQ(config().controller_settings.at("hardware_enabled"), false);
  // Nothing to switch any more: the next change does not ask the controller.
  script->with([](FakeControllerScript& s) { s.settings_error.reset(); });
  const auto pushed = pushes();
  // Because the stored flag already reads software mode, this call succeeds without another push.
  EXPECT_TRUE(set_scope_brightness(m(), port, std::nullopt, std::nullopt, 40));
  EXPECT_EQ(pushes(), pushed);
}

TEST_F(ScopeSettersTest, BrightnessFollowsTheScopesOwnEffect) {
  EXPECT_TRUE(set_scope_brightness(m(), port, std::nullopt, std::nullopt, 250));
  // 250 is stored as 100.
  EXPECT_EQ(config().brightness, 100);  // a configuration holds 0..100
  // An unknown output is reported by name.
  EXPECT_EQ(set_scope_brightness(m(), port, "x", std::nullopt, 5), std::unexpected(std::string("Output 'x' not found")));
  // Giving "aux" its own effect stops it following the device, so its brightness can be set.
  profile.configure(port, [&](config::DeviceConfig& c) { select(*c.output_mut("aux"), "monochrome"); });
  EXPECT_TRUE(set_scope_brightness(m(), port, "aux", std::nullopt, 5));
  EXPECT_EQ(config().output("aux")->brightness, 5);

  // One output and no effect anywhere: the device scope is that output, which follows.
  auto single = std::make_unique<interface::test_support::FakeController>();
  // A second fake controller with a different path and a single 3-LED output, registered without
  // any effect.
  single->path = "/dev/ttyACM5";
  single->output_defs = {fake_output("only", 3)};
  const std::string lone = profile.add_device(std::move(single));
  // The device scope of a one-output device resolves to that output; with no effect anywhere it
  // follows, so brightness is refused.
  EXPECT_EQ(set_scope_brightness(m(), lone, std::nullopt, std::nullopt, 5),
            std::unexpected(std::string("Brightness is following parent mode at this scope")));
}

TEST_F(ScopeSettersTest, ResetParamsNeedsAnEffectOfTheScopesOwn) {
  // Clearing the device's selection leaves the device scope with no effect of its own.
  profile.configure(port, [](config::DeviceConfig& c) { c.mode.clear_selection(); });
  const std::string following = "Current scope is following parent mode";
  EXPECT_EQ(reset_scope_effect_params(m(), port, std::nullopt, std::nullopt), std::unexpected(following));
  // Unknown output "x" yields the following error here, not "Output 'x' not found".
  EXPECT_EQ(reset_scope_effect_params(m(), port, "x", std::nullopt), std::unexpected(following));
  profile.configure(port, [&](config::DeviceConfig& c) {
    select(c, "Rainbow");
    c.mode.params["Rainbow"] = {{"speed", 9}};
  });
  EXPECT_TRUE(reset_scope_effect_params(m(), port, std::nullopt, std::nullopt));
  // Reset removes the params entry for the effect rather than writing defaults into it.
  EXPECT_FALSE(config().mode.params.contains("Rainbow"));
}

// average_size 0 is raised to 1, a non-finite decay becomes 80, and 1000 is lowered to 256.
TEST_F(ScopeSettersTest, AudioSettingsAreNormalisedAndFixedInSimpleMode) {
  processing::AudioProcessingSettings settings;
  settings.average_size = 0;
  settings.decay = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(set_scope_audio_processing_settings(m(), port, std::nullopt, std::nullopt, settings));
  EXPECT_EQ(config().audio_settings.average_size, 1u);
  EXPECT_EQ(config().audio_settings.decay, 80.0f);
  settings.average_size = 1000;
  EXPECT_TRUE(set_scope_audio_processing_settings(m(), port, std::nullopt, std::nullopt, settings));
  EXPECT_EQ(config().audio_settings.average_size, 256u);
  EXPECT_TRUE(reset_scope_audio_processing_settings(m(), port, std::nullopt, std::nullopt));
  // Reset restores every field to a default-constructed AudioProcessingSettings.
  EXPECT_EQ(config().audio_settings, processing::AudioProcessingSettings{});

  // While this lock lives, both audio setters refuse with the simple-mode message.
  AudioLock lock;
  const std::string fixed = "Audio preprocessing settings are fixed in simple mode.";
  // The simple-mode refusal comes before the scope-shape check, since this invalid shape would
  // otherwise give INVALID_SCOPE.
  EXPECT_EQ(set_scope_audio_processing_settings(m(), "nowhere", std::nullopt, "left", settings), std::unexpected(fixed));
  EXPECT_EQ(reset_scope_audio_processing_settings(m(), port, std::nullopt, std::nullopt), std::unexpected(fixed));
}

// Checks that source settings can be replaced and cleared: passing nullopt clears a screen index,
// and nullopt for a region stores a default ScreenRegion.
TEST_F(ScopeSettersTest, SourcesAreReplacedAndRemoved) {
  EXPECT_TRUE(set_scope_screen_index(m(), port, "main", "left", 2, events));
  EXPECT_EQ(config().output("main")->segment("left")->screen_index, 2u);
  EXPECT_TRUE(set_scope_screen_index(m(), port, "main", "left", std::nullopt, events));
  EXPECT_EQ(config().output("main")->segment("left")->screen_index, std::nullopt);
  EXPECT_TRUE(set_scope_audio_device_index(m(), port, "aux", std::nullopt, 3, events));
  EXPECT_EQ(config().output("aux")->audio_device_index, 3u);
  const auto top = api::dto::ScreenRegion{api::dto::ScreenRegion::Kind::Top, {}};
  EXPECT_TRUE(set_scope_screen_region(m(), port, "aux", std::nullopt, top));
  EXPECT_EQ(config().output("aux")->screen_region, top);
  EXPECT_TRUE(set_scope_screen_region(m(), port, "aux", std::nullopt, std::nullopt));
  EXPECT_EQ(config().output("aux")->screen_region, api::dto::ScreenRegion{});
  // A segment id unknown within a known output is reported by name.
  EXPECT_EQ(set_scope_screen_index(m(), port, "main", "x", 1, events), std::unexpected(std::string("Segment 'x' not found")));
}

// Segment "left" has no effect of its own and inherits Rainbow from the device, so the pause flag
// lands on the device's mode, not the segment's.
TEST_F(ScopeSettersTest, PauseActsOnTheScopeTheEffectComesFrom) {
  const auto revision = config().mode.revision;
  EXPECT_TRUE(set_scope_mode_paused(m(), port, "main", "left", true, events));
  EXPECT_TRUE(config().mode.paused);
  EXPECT_FALSE(config().output("main")->segment("left")->mode.paused);
  // Changing the flag bumps the device mode's revision by exactly one.
  EXPECT_EQ(config().mode.revision, revision + 1);
  EXPECT_TRUE(set_scope_mode_paused(m(), port, "main", "left", true, events));
  EXPECT_EQ(config().mode.revision, revision + 1);  // unchanged flag, no bump

  // Without pause mode a pause request clears the flag, and the runner is still refreshed.
  m().set_pause_mode_enabled(false);
  (void)m().devices->with_lock([&](DeviceTable& t) { t.at(port).runner.reset(); });
  // With pause mode disabled, the request stores paused as false, and a runner exists again after
  // the call even though it was just dropped.
  EXPECT_TRUE(set_scope_mode_paused(m(), port, "main", "left", true, events));
  EXPECT_FALSE(config().mode.paused);
  EXPECT_TRUE(has_runner());

  // With no selection on the device, "aux" has no effect anywhere up its chain, so pause is
  // refused.
  profile.configure(port, [](config::DeviceConfig& c) { c.mode.clear_selection(); });
  EXPECT_EQ(set_scope_mode_paused(m(), port, "aux", std::nullopt, true, events),
            std::unexpected(std::string("No active effect in this scope hierarchy")));
}

// A params update on segment "left", whose output has Rainbow, copies that effect onto the segment
// before applying the patch.
TEST_F(ScopeSettersTest, ParameterUpdatesAdoptTheParentsEffect) {
  inventory::ScopedCompiledEffects compiled;
  compiled.add(test_support::compiled_effect("Rainbow", {{"speed", {0, 10, 1, 3}}, {"size", {0, 10, 1, 1}}}));
  profile.configure(port, [&](config::DeviceConfig& c) {
    auto& main = *c.output_mut("main");
    select(main, "Rainbow");
    main.mode.params["Rainbow"] = {{"speed", 7}, {"size", 4}};
  });
  const auto output_before = *config().output("main");

  // The scope-shape error comes before the check that params is a JSON object.
  EXPECT_EQ(update_scope_effect_params(m(), port, std::nullopt, "left", json::array()), std::unexpected(INVALID_SCOPE));
  EXPECT_EQ(update_scope_effect_params(m(), port, "main", "left", json::array()),
            std::unexpected(std::string("Params must be a JSON object")));
  // Speed 20 is sent; it is stored as 10.0 on the segment, and the output's size of 4 is not
  // carried over.
  EXPECT_TRUE(update_scope_effect_params(m(), port, "main", "left", json{{"speed", 20}}));

  const auto after = config();
  const auto& left = *after.output("main")->segment("left");
  ASSERT_TRUE(left.mode.selected_effect);
  EXPECT_EQ(left.mode.selected_effect->effect_id, "Rainbow");
  // The adopted selection keeps the output's selected_at instead of taking a new time.
  EXPECT_EQ(left.mode.selected_effect->selected_at, output_before.mode.selected_effect->selected_at);
  // The segment's own entry comes from the catalogue defaults, not from the output.
  EXPECT_EQ(left.mode.params.at("Rainbow"), json({{"speed", 10.0}}));
  // The output's own mode, params included, is left untouched.
  EXPECT_EQ(after.output("main")->mode, output_before.mode);

  // A refused patch keeps the adoption.
  EXPECT_EQ(update_scope_effect_params(m(), port, "main", "right", json{{"speed", "fast"}}),
            std::unexpected(std::string("Param 'speed' must be a number")));
  EXPECT_TRUE(config().output("main")->segment("right")->mode.selected_effect);
}

// Flipping the output scope with a false argument leaves both of its segments horizontally
// flipped.
TEST_F(ScopeSettersTest, FlipReachesEveryScopeBelow) {
  EXPECT_TRUE(flip_scope_layout(m(), port, "main", std::nullopt, false));
  const auto flipped = config();
  EXPECT_TRUE(flipped.output("main")->segment("left")->transform.flip_horizontal);
  EXPECT_TRUE(flipped.output("main")->segment("right")->transform.flip_horizontal);
  EXPECT_EQ(flip_scope_layout(m(), port, "x", std::nullopt, false), std::unexpected(std::string("Output 'x' not found")));
}

// A 65-character name is rejected even for an unknown device, so length is checked before the
// device lookup.
TEST_F(ScopeSettersTest, Nicknames) {
  const std::string long_name(65, 'n');
  const std::string too_long = "Nickname must be at most 64 characters";
  EXPECT_EQ(set_device_nickname(m(), "nowhere", long_name), std::unexpected(too_long));
  EXPECT_EQ(set_output_nickname(m(), "nowhere", "main", long_name), std::unexpected(too_long));
  EXPECT_EQ(set_device_nickname(m(), "nowhere", "Desk"), std::unexpected(std::string("Device not found")));
  // Surrounding spaces are trimmed before the name is stored; nullopt clears it.
  EXPECT_TRUE(set_device_nickname(m(), port, "  Desk "));
  EXPECT_EQ(config().nickname, "Desk");
  EXPECT_TRUE(set_device_nickname(m(), port, std::nullopt));
  EXPECT_EQ(config().nickname, std::nullopt);
  // Output nicknames use a different not-found message that does not include the id.
  EXPECT_EQ(set_output_nickname(m(), port, "x", "Left"), std::unexpected(std::string("Output not found")));
  EXPECT_TRUE(set_output_nickname(m(), port, "aux", "Back"));
  EXPECT_EQ(config().output("aux")->nickname, "Back");
}

TEST_F(ScopeSettersTest, OutputSegmentsChangeTheControllersCountOrRestoreEverything) {
  // Builds linear segment definitions from (id, LED count) pairs, using each id as the name too.
  auto defs = [](std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
    std::vector<interface::SegmentDefinition> out;
    for (const auto& [id, leds] : list) {
      interface::SegmentDefinition def;
      def.id = id;
      def.name = id;
      def.segment_type = interface::SegmentType::Linear;
      def.leds_count = leds;
      out.push_back(def);
    }
    return out;
  };
  // The editable check comes before the change, so "aux" cannot be resegmented.
  EXPECT_EQ(set_output_segments(m(), port, "aux", defs({{"a", 4}})), std::unexpected(std::string("Output 'aux' is not editable")));
  EXPECT_EQ(set_output_segments(m(), port, "x", defs({{"a", 4}})), std::unexpected(std::string("Output 'x' not found")));

  // The same total: the controller is not asked.
  EXPECT_TRUE(set_output_segments(m(), port, "main", defs({{"a", 5}, {"b", 5}})));
  EXPECT_TRUE(script->with([](FakeControllerScript& s) { return s.led_count_changes.empty(); }));

  // 8 + 7 = 15 differs from 10, so the output's leds_count becomes 15 and the controller gets
  // exactly one ("main", 15) change.
  EXPECT_TRUE(set_output_segments(m(), port, "main", defs({{"a", 8}, {"b", 7}})));
  EXPECT_EQ(config().output("main")->leds_count, 15u);
  EXPECT_EQ(script->with([](FakeControllerScript& s) { return s.led_count_changes; }),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"main", 15}}));

  // Beyond what the controller allows: the whole configuration comes back.
  const auto before = config();
  // A total of 25 is refused by the controller, and the whole configuration matches the earlier
  // snapshot again.
  EXPECT_FALSE(set_output_segments(m(), port, "main", defs({{"a", 20}, {"b", 5}})));
  EXPECT_EQ(config(), before);
}

TEST_F(ScopeSettersTest, DeviceSettingsAreCheckedMergedAndPushed) {
  // A non-object is refused before the device is looked up.
  EXPECT_EQ(update_device_settings(m(), port, json::array()), std::unexpected(std::string("Settings must be a JSON object")));
  EXPECT_EQ(update_device_settings(m(), "nowhere", json::object()), std::unexpected(std::string("Device not found")));
  const auto before = config();
  // An option outside the allowed list is refused and nothing is stored.
  EXPECT_EQ(update_device_settings(m(), port, json{{"effect_scope", "everything"}}),
            std::unexpected(std::string("Device setting 'effect_scope' value is not one of the allowed options")));
  EXPECT_EQ(config(), before);

  // Back in software mode, a firmware setting switches to hardware mode, and a dark firmware
  // powers the device off.
  profile.configure(port, [](config::DeviceConfig& c) {
    // Software mode with an unrelated key, to see what the merge keeps.
    c.controller_settings = {{"hardware_enabled", false}, {"kept", 1}};
  });
  // Setting loop_effect switches hardware_enabled to true, keeps "kept", and stores the number as
  // 0.0; a value of 0 also powers off "aux" and segment "left".
  EXPECT_TRUE(update_device_settings(m(), port, json{{"loop_effect", 0}}));
  const auto after = config();
  EXPECT_EQ(after.controller_settings,
            (std::map<std::string, json>{{"hardware_enabled", true}, {"kept", 1}, {"loop_effect", 0.0}}));
  EXPECT_TRUE(after.output("aux")->power.off);
  EXPECT_TRUE(after.output("main")->segment("left")->power.off);
  // The push sends the whole merged settings map, not only the patch.
  EXPECT_EQ(script->with([](FakeControllerScript& s) { return s.settings_updates.back(); }), after.controller_settings);

  // A nonzero loop_effect turns "aux" back on.
  EXPECT_TRUE(update_device_settings(m(), port, json{{"loop_effect", 3}}));
  EXPECT_FALSE(config().output("aux")->power.off);

  // The controller's refusal is the error; the merge stays.
  script->with([](FakeControllerScript& s) { s.settings_error = "device busy"; });
  // As with the scope setters, the controller's refusal becomes the error while the merged value,
  // 10.0, stays stored.
  EXPECT_EQ(update_device_settings(m(), port, json{{"brightness", 10}}), std::unexpected(std::string("device busy")));
  EXPECT_EQ(config().controller_settings.at("brightness"), 10.0);
}

}  // namespace
}  // namespace manager
