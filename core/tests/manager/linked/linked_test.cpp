/*
 * Tests linked control, in which one shared root (effect mode, brightness, screen index, audio
 * device and processing settings) drives every device of a LightingManager. Each test builds a
 * TempProfile whose fake catalog knows Rainbow and monochrome, adds fake strips through add_strip
 * and edits their configs with profile.configure. It reads results back through config_of and
 * root, which copy state out under the manager's locks. The tests cover snapshots of a device
 * scope and seeding the root from them, and pushing the root into every device config. They also
 * cover restore and export through core.json, the setters with their revision bumps, the readers
 * that answer from the root only while linked control is on, and switching linked control on and
 * off with its seeding and power rules.
 */
#include <gtest/gtest.h>

#include "kit/compiled_effect.h"
#include "kit/files.h"
#include "kit/recording_broadcaster.h"
#include "kit/strand_hid_controller.h"
#include "kit/temp_profile.h"
#include "manager/config_support.h"
#include "logging/logging.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/linked/linked.h"
#include "manager/linked/switching/switching.h"
#include "manager/device_settings/device_settings.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"
#include "manager/store/store.h"
#include "record/record.h"
#include "resource/audio/processing.h"

namespace manager {
namespace {

using interface::test_support::FakeController;
using interface::test_support::fake_output;
using nlohmann::json;
using dto::ScopeRef;

using test_support::editable;

// Shorthand for a segment config with the given id and LED count.
config::SegmentConfig segment(std::string id, std::uint64_t leds) { return test_support::segment_config(std::move(id), leds); }

using AudioLock = test_support::LockedAudio;

class LinkedControlTest : public ::testing::Test {
 protected:
  // Rainbow defaults to speed 3 and monochrome to a colour; later checks compare effective params
  // against these defaults.
  LinkedControlTest() { profile.catalog->add("Rainbow", {{"speed", 3}}).add("monochrome", {{"color", "#ff0000"}}); }
  LightingManager& m() { return *profile.manager(); }

  // The path doubles as port suffix, path and serial, so strips with different paths stay
  // distinct; the string add_device returns is used as the port everywhere below.
  std::string add_strip(std::string path, std::vector<interface::OutputPortDefinition> outputs) {
    auto c = std::make_unique<FakeController>();
    c->port = "serial:" + path;
    c->path = path;
    c->serial_text = path;
    c->output_defs = std::move(outputs);
    return profile.add_device(std::move(c));
  }

  // Copies the config out while holding the table lock and then the device's own config lock;
  // table.at throws for an unknown port.
  config::DeviceConfig config_of(const std::string& port) {
    return m().devices->with_lock([&](DeviceTable& table) {
      return table.at(port).config->with_lock([](const config::DeviceConfig& c) { return c; });
    }).value();
  }
  bool is_off(const std::string& port) { return device_settings::device_power_is_off(config_of(port)); }
  // Returns a copy, so later setter calls do not change a root value already read.
  LinkedControlRoot root() { return m().linked_root->with_lock([](const LinkedControlRoot& r) { return r; }).value(); }
  void select(config::ScopeValues& scope, std::string_view effect) {
    // Selection needs the catalog to know the effect; the ASSERT ends the test if it does not.
    ASSERT_TRUE(scope.mode.set_effect(*profile.catalog, effect, state::Clock::now()));
  }

  test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> events =
      std::make_shared<event::test_support::RecordingBroadcaster>();
};

TEST_F(LinkedControlTest, SnapshotResolvesTheScopeAndAnUnknownEffectIsDroppedWhole) {
  const std::string port = add_strip("/dev/ttyACM0", {fake_output("main", 10, editable(10)), fake_output("aux", 4)});
  profile.configure(port, [&](config::DeviceConfig& c) {
    select(c, "Rainbow");
    c.brightness = 60;
    c.screen_index = 2;
    c.mode.paused = true;
    auto& main = *c.output_mut("main");
    main.segments = {segment("left", 6), segment("right", 4)};
  });

  // Asking for a segment without naming its output yields nothing, and so does an unknown port.
  EXPECT_EQ(snapshot_linked_control(m(), port, std::nullopt, "left"), std::nullopt);
  EXPECT_EQ(snapshot_linked_control(m(), "nowhere", std::nullopt, std::nullopt), std::nullopt);
  const auto snapshot = snapshot_linked_control(m(), port, "main", "left");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->effect_id, "Rainbow");
  // The params come from the catalog defaults for Rainbow, since none were set on the device.
  EXPECT_EQ(snapshot->params, json({{"speed", 3}}));
  EXPECT_EQ(snapshot->brightness, 60);
  EXPECT_EQ(snapshot->screen_index, 2u);
  EXPECT_TRUE(snapshot->paused);
  // The aux output has no brightness of its own, so it reports the device's 60.
  EXPECT_EQ(snapshot_linked_brightness(m(), port, "aux", std::nullopt), std::optional<std::uint8_t>(60));

  // Seeding copies the snapshot's effect, pause, brightness and screen into the root, while the
  // audio device index stays at its default of 0.
  apply_linked_control_snapshot(m(), *snapshot);
  auto seeded = root();
  ASSERT_TRUE(seeded.mode.selected_effect);
  EXPECT_EQ(seeded.mode.selected_effect->effect_id, "Rainbow");
  EXPECT_TRUE(seeded.mode.paused);
  EXPECT_EQ(seeded.brightness, 60);
  EXPECT_EQ(seeded.screen_index, 2u);
  EXPECT_EQ(seeded.audio_device_index, 0u);
  // Selection, the pause and the snapshot itself: three bumps.
  EXPECT_EQ(seeded.mode.revision, 3u);

  // A snapshot naming an effect the catalog lacks is dropped whole: even its brightness of 5 is
  // not applied, so the root still equals the earlier copy.
  auto unknown = *snapshot;
  unknown.effect_id = "gone";
  unknown.brightness = 5;
  apply_linked_control_snapshot(m(), unknown);
  EXPECT_EQ(root(), seeded);

  // Without pause mode the snapshot is not paused.
  m().set_pause_mode_enabled(false);
  // Pause mode is read when the snapshot is taken, so the same device, still stored as paused, now
  // reports false.
  EXPECT_FALSE(snapshot_linked_control(m(), port, std::nullopt, std::nullopt)->paused);
}

TEST_F(LinkedControlTest, ThePushCopiesTheRootIntoEveryDeviceAndLeavesPowerAlone) {
  const std::string a = add_strip("/dev/ttyACM0", {fake_output("main", 10, editable(10)), fake_output("aux", 4)});
  const std::string b = add_strip("/dev/ttyACM1", {fake_output("main", 8)});
  profile.configure(a, [&](config::DeviceConfig& c) {
    // Five bumps raise the device's revision above the root's, so the push below shows the
    // revision being overwritten rather than the higher one being kept.
    for (int i = 0; i < 5; ++i) c.mode.bump_revision();
    auto& main = *c.output_mut("main");
    main.segments = {segment("left", 6), segment("right", 4)};
    select(main, "monochrome");
    select(main.segments[0], "monochrome");
    main.brightness = 30;
    // Turning aux off lets the test show that the push leaves per-output power untouched.
    c.output_mut("aux")->power.set_off(true);
  });
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  set_linked_brightness(m(), 250);
  set_linked_screen_index(m(), 1);
  const auto linked = root();

  // Returns the ports it wrote with no promised order, hence the sort before comparing.
  auto ports = apply_linked_root_to_device_configs(m());
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{a, b}));

  const auto first = config_of(a);
  EXPECT_EQ(first.mode, linked.mode);  // the revision follows the root's, lower than before
  EXPECT_EQ(first.brightness, 100);    // stored within 0..100
  EXPECT_EQ(first.screen_index, 1u);
  // Every output and segment selection is cleared, so all of them follow the device-level effect
  // copied from the root.
  for (const auto& output : first.outputs) {
    EXPECT_FALSE(output.mode.selected_effect) << output.id;
    for (const auto& s : output.segments) EXPECT_FALSE(s.mode.selected_effect) << s.id;
  }
  EXPECT_EQ(first.output("main")->brightness, 30);  // children's own values stay
  EXPECT_TRUE(first.output("aux")->power.off);      // power untouched
  EXPECT_EQ(config_of(b).mode, linked.mode);
  EXPECT_EQ(root().brightness, 250);  // the root keeps its value
}

TEST_F(LinkedControlTest, ThePushSwitchesAHardwareModeDeviceBackToSoftware) {
  // The second device carries the same settings through a scripted controller, so only the
  // controller kind differs between the two.
  auto strand = interface::test_support::strand_hid_controller({fake_output("main", 4)});
  const std::string port = profile.add_device(std::move(strand));
  auto other = std::make_unique<interface::test_support::ScriptedController>();
  other->path = "/dev/hidraw9";
  other->script->settings = interface::test_support::strand_hid_settings();
  const std::string plain = profile.add_device(std::move(other));
  profile.configure(port, [](config::DeviceConfig& c) { c.controller_settings["hardware_enabled"] = true; });
  profile.configure(plain, [](config::DeviceConfig& c) { c.controller_settings["hardware_enabled"] = true; });

  // Only the strand device has hardware_enabled turned back off; the other device keeps true.
  apply_linked_root_to_device_configs(m());
  EXPECT_EQ(config_of(port).controller_settings.at("hardware_enabled"), false);
  EXPECT_EQ(config_of(plain).controller_settings.at("hardware_enabled"), true);
}

TEST_F(LinkedControlTest, ApplyingTheRootPushesOnlyWhileLinkedControlIsOn) {
  const std::string port = add_strip("/dev/ttyACM0", {fake_output("main", 10), fake_output("aux", 4)});
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  // Linked control starts off, so this call changes nothing.
  apply_linked_root_to_devices(m(), events);  // off: nothing
  EXPECT_FALSE(config_of(port).mode.selected_effect);

  m().linked_control.store(true);
  apply_linked_root_to_devices(m(), events);
  EXPECT_EQ(config_of(port).mode.selected_effect->effect_id, "Rainbow");
  // Pushing while linked control is on also leaves the device with a runner.
  EXPECT_TRUE(m().devices->with_lock([&](DeviceTable& t) { return t.at(port).runner.has_value(); }).value());

  // A port without a device is skipped.
  refresh_device_runners_for_ports(m(), {"nowhere", port}, events);
}

TEST_F(LinkedControlTest, RestoreAndExportThroughCoreJson) {
  // Each case lists the effects the catalog knows, the id stored as selected, the effect expected
  // to run after restore, and the id expected on export.
  const struct {
    const char* name;
    std::vector<std::string> known;
    std::optional<std::string> selected;
    std::optional<std::string> running;
    std::optional<std::string> exported;
  } cases[] = {
      {"known effect", {"Rainbow", "monochrome"}, "monochrome", "monochrome", "monochrome"},
      {"unknown effect, fallback Rainbow", {"Rainbow", "monochrome"}, "aurora", "Rainbow", "aurora"},
      {"unknown effect, fallback monochrome", {"monochrome"}, "aurora", "monochrome", "aurora"},
      {"unknown effect, no fallback", {"plasma"}, "aurora", std::nullopt, "aurora"},
      {"nothing selected", {"Rainbow"}, std::nullopt, std::nullopt, std::nullopt},
  };
  // Per the cases, an unknown stored effect runs Rainbow, or else monochrome, or nothing when
  // neither is known; export keeps the stored id either way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case, so the catalog holds only that case's effects.
    test_support::TempProfile local;
    for (const auto& id : c.known) local.catalog->add(id, {{"speed", 1}});
    // An averageSize of 0 is outside the accepted range, and the restore raises it to 1.
    json state = {{"params", {{"aurora", {{"speed", 9}}}, {"monochrome", {{"color", "#00ff00"}}}}},
                  {"brightness", 40},
                  {"screenIndex", 1},
                  {"audioDeviceIndex", 2},
                  {"audioSettings", {{"averageSize", 0}}}};
    if (c.selected) state["selected"] = *c.selected;
    // Starts from a default core config so that only the linked-control fields differ, then loads
    // it back through the real loader.
    json core_json = record::to_value(api::dto::CoreConfigDto{});
    core_json["linkedControl"] = true;
    core_json["linkedControlState"] = state;
    test_support::write_file(local.profile() / "core.json", core_json.dump(2));
    const auto core = store::load_core_config(local.profile());
    ASSERT_TRUE(core) << core.error();
    auto& manager = *local.manager();
    {
      AudioLock lock;  // the restore ignores the lock
      apply_linked_control_config(manager, core->linked_control_state);
    }
    // The enabled flag is applied separately from the restored state.
    manager.linked_control.store(core->linked_control);
    const auto restored = manager.linked_root->with_lock([](const LinkedControlRoot& r) { return r; }).value();
    EXPECT_EQ(restored.mode.selected_effect ? std::optional(restored.mode.selected_effect->effect_id) : std::nullopt,
              c.running);
    EXPECT_EQ(restored.mode.params.at("aurora"), json({{"speed", 9}}));
    EXPECT_EQ(restored.brightness, 40);
    EXPECT_EQ(restored.audio_settings.average_size, 1u);  // normalised

    const auto exported = linked_control_config(manager);
    EXPECT_EQ(exported.selected, c.exported);
    EXPECT_EQ(exported.params.at("aurora"), json({{"speed", 9}}));
    EXPECT_EQ(exported.screen_index, 1u);
    EXPECT_EQ(exported.audio_device_index, 2u);
    // With nothing running, pausing fails even though an unknown id may still be kept for export.
    if (!c.running) {
      EXPECT_EQ(set_linked_mode_paused(manager, true), std::unexpected(std::string("No active linked-control effect")));
    }
  }
}

TEST_F(LinkedControlTest, RestoreLogsWhatItDid) {
  logging::CaptureSink sink(logging::Level::Info);
  api::dto::LinkedControlConfigDto stored;
  stored.selected = "aurora";
  // Restoring an unknown id logs both that it is kept for persistence and that a fallback was
  // applied.
  apply_linked_control_config(m(), stored);
  const auto records = sink.records();
  std::vector<std::string> messages;
  for (const auto& r : records) messages.push_back(r.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "linked-control effect is unavailable; preserving it for persistence"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "applied runtime fallback for unavailable linked effect"),
            messages.end());
}

TEST_F(LinkedControlTest, Setters) {
  // Brightness is stored as given and does not bump.
  set_linked_brightness(m(), 250);
  EXPECT_EQ(root().brightness, 250);
  EXPECT_EQ(root().mode.revision, 0u);

  // Screen index, screen region and audio device index each bump the revision once, taking it from
  // 0 to 3.
  set_linked_screen_index(m(), 3);
  set_linked_screen_region(m(), api::dto::ScreenRegion{api::dto::ScreenRegion::Kind::Top, {}});
  set_linked_audio_device_index(m(), std::nullopt);
  EXPECT_EQ(root().mode.revision, 3u);
  {
    // While the audio lock is held, the processing settings change is ignored: the settings stay
    // default and the revision stays at 3.
    AudioLock lock;
    processing::AudioProcessingSettings loud;
    loud.amplitude = 500;
    set_linked_audio_processing_settings(m(), loud);
    EXPECT_EQ(root().audio_settings, processing::AudioProcessingSettings{});
    EXPECT_EQ(root().mode.revision, 3u);
  }
  processing::AudioProcessingSettings wide;
  wide.average_size = 1000;
  // An average_size of 1000 is clamped to 256, and the change bumps the revision to 4.
  set_linked_audio_processing_settings(m(), wide);
  EXPECT_EQ(root().audio_settings.average_size, 256u);
  EXPECT_EQ(root().mode.revision, 4u);

  // With no effect selected, every mode setter fails and none of them bumps. The object check on
  // params runs before the effect check, so an array gets its own error while an empty object gets
  // the no-effect one.
  const std::string no_effect = "No active linked-control effect";
  EXPECT_EQ(set_linked_mode_paused(m(), true), std::unexpected(no_effect));
  EXPECT_EQ(reset_linked_effect_params(m()), std::unexpected(no_effect));
  EXPECT_EQ(update_linked_effect_params(m(), json::array()), std::unexpected(std::string("Params must be a JSON object")));
  EXPECT_EQ(update_linked_effect_params(m(), json::object()), std::unexpected(no_effect));
  EXPECT_EQ(set_linked_scope_effect(m(), "gone"), std::unexpected(std::string("Effect 'gone' not found")));
  EXPECT_EQ(root().mode.revision, 4u);

  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  const auto selected_at = root().mode.selected_effect->selected_at;
  EXPECT_TRUE(set_linked_mode_paused(m(), true));
  EXPECT_TRUE(root().mode.paused);
  const auto before = root().mode.revision;
  // Reselecting the current effect keeps its selected_at, clears the pause and bumps once.
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  EXPECT_EQ(root().mode.selected_effect->selected_at, selected_at);  // the same selection keeps its instant
  EXPECT_FALSE(root().mode.paused);
  EXPECT_EQ(root().mode.revision, before + 1);

  // With pause mode disabled, the pause request still succeeds but leaves the root unpaused.
  m().set_pause_mode_enabled(false);
  EXPECT_TRUE(set_linked_mode_paused(m(), true));
  EXPECT_FALSE(root().mode.paused);
  m().set_pause_mode_enabled(true);

  // Clearing while only a retained id is present bumps once and forgets it.
  (void)m().linked_root->with_lock([](LinkedControlRoot& r) {
    r.mode.selected_effect.reset();
    r.mode.retained_effect_id = "aurora";
  });
  const auto revision = root().mode.revision;
  ASSERT_TRUE(set_linked_scope_effect(m(), std::nullopt));
  EXPECT_EQ(root().mode.revision, revision + 1);
  // The retained id is forgotten as well, so export reports nothing selected.
  EXPECT_EQ(linked_control_config(m()).selected, std::nullopt);
}

TEST_F(LinkedControlTest, ParameterSettersGoThroughTheEffectSanitiser) {
  // Registers a compiled Rainbow for this scope, so params now pass through its sanitiser instead
  // of being stored as given.
  inventory::ScopedCompiledEffects compiled;
  compiled.add(test_support::compiled_effect("Rainbow", {{"speed", {0, 10, 1, 3}}}));
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  // The out-of-range 25 is clamped to the top of the speed range and stored as 10.0.
  EXPECT_TRUE(update_linked_effect_params(m(), json{{"speed", 25}}));
  EXPECT_EQ(root().mode.params.at("Rainbow"), json({{"speed", 10.0}}));
  // Unknown parameter names are rejected rather than silently dropped.
  EXPECT_EQ(update_linked_effect_params(m(), json{{"size", 1}}),
            std::unexpected(std::string("Effect 'Rainbow' has no parameter 'size'")));
  // Reset removes the effect's params entry entirely rather than writing defaults.
  EXPECT_TRUE(reset_linked_effect_params(m()));
  EXPECT_FALSE(root().mode.params.contains("Rainbow"));
}

TEST_F(LinkedControlTest, ReadersAnswerFromTheRootOnlyWhileLinkedControlIsOn) {
  const std::string port = add_strip("/dev/ttyACM0", {fake_output("main", 10), fake_output("aux", 4)});
  profile.configure(port, [&](config::DeviceConfig& c) {
    select(c, "monochrome");
    c.brightness = 20;
  });
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  set_linked_brightness(m(), 250);
  set_linked_screen_index(m(), 4);
  // The root now differs from the device in effect, brightness, screen and pause, so each read
  // shows which side answered.
  ASSERT_TRUE(set_linked_mode_paused(m(), true));

  // Off: nothing, and the records come from the device.
  EXPECT_EQ(linked_mode_state_for_scope(m(), port, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(get_device(m(), port)->mode.effective_effect_id, "monochrome");
  EXPECT_EQ(get_scope_screen_state(m(), port, "main", std::nullopt)->effective_index, 0u);

  m().linked_control.store(true);
  // With linked control on, a segment named without its output is still refused.
  EXPECT_EQ(linked_mode_state_for_scope(m(), port, std::nullopt, "s1"), std::nullopt);
  // A port with no device still gets the root's state, attributed to that port's device scope.
  const auto device_mode = linked_mode_state_for_scope(m(), "elsewhere", std::nullopt, std::nullopt);
  ASSERT_TRUE(device_mode);
  EXPECT_EQ(device_mode->selected_effect_id, "Rainbow");
  EXPECT_TRUE(device_mode->selected_is_paused);
  EXPECT_EQ(device_mode->effective_params, json({{"speed", 3}}));
  EXPECT_EQ(device_mode->effective_from, ScopeRef::device("elsewhere"));
  // An output reports no selection and no pause of its own, but shows the root's pause as
  // effective.
  const auto child_mode = linked_mode_state_for_scope(m(), port, "main", std::nullopt);
  EXPECT_EQ(child_mode->selected_effect_id, std::nullopt);
  EXPECT_FALSE(child_mode->selected_is_paused);
  EXPECT_TRUE(child_mode->effective_is_paused);

  // Both brightness values are the root's unclamped 250, and a device scope is not marked as
  // following.
  EXPECT_EQ(linked_brightness_state_for_scope(m(), "elsewhere", std::nullopt, std::nullopt),
            (dto::ScopeBrightnessState{250, 250, ScopeRef::device("elsewhere"), false}));
  EXPECT_TRUE(linked_brightness_state_for_scope(m(), port, "main", "s1")->is_following);

  const auto screen = linked_screen_state_for_scope(m(), port, "main", std::nullopt);
  EXPECT_EQ(screen->selected_index, std::nullopt);
  EXPECT_EQ(screen->effective_index, 4u);
  EXPECT_EQ(screen->effective_from, ScopeRef::device(port));
  const auto audio = linked_audio_state_for_scope(m(), port, std::nullopt, std::nullopt);
  EXPECT_EQ(audio, (dto::ScopeAudioDeviceState{std::nullopt, 0, std::nullopt}));
  processing::AudioProcessingSettings loud;
  loud.amplitude = 300;
  set_linked_audio_processing_settings(m(), loud);
  // The output's own value stays default while its effective amplitude follows the root's 300.
  const auto child_audio = linked_audio_processing_state_for_scope(m(), port, "aux", std::nullopt);
  EXPECT_EQ(child_audio->value, processing::AudioProcessingSettings{});
  EXPECT_EQ(child_audio->effective_value.amplitude, 300.0f);
  EXPECT_TRUE(child_audio->is_following);
  {
    // Holding the audio lock changes this read: both settings come back default.
    AudioLock lock;
    EXPECT_EQ(linked_audio_processing_state_for_scope(m(), port, std::nullopt, std::nullopt),
              (dto::ScopeAudioProcessingState{{}, {}, std::nullopt, true}));
  }

  // The device records and the scope queries answer from the root too.
  const auto record = get_devices(m()).at(0);
  // get_devices lists this one device, and its effect, brightness and output states come from the
  // root.
  EXPECT_EQ(record.mode.effective_effect_id, "Rainbow");
  EXPECT_EQ(record.brightness.value, 250);
  EXPECT_EQ(record.outputs.at(0).mode.effective_effect_id, "Rainbow");
  EXPECT_TRUE(record.outputs.at(0).brightness.is_following);
  EXPECT_EQ(get_scope_screen_state(m(), port, "main", std::nullopt)->effective_index, 4u);
  // A port without a device still gets the root's answer; a segment without an output gets the
  // query's own error.
  EXPECT_TRUE(get_scope_audio_device_index(m(), "elsewhere", std::nullopt, std::nullopt));
  EXPECT_EQ(get_scope_screen_state(m(), port, std::nullopt, "s1"),
            std::unexpected(std::string("Invalid scope: segment_id requires output_id")));
}

// ---- switching ---------------------------------------------------------------------------------

void switch_off_everything(config::DeviceConfig& c) {
  // Powers off the device scope and everything under it, failing the test if the change is
  // rejected.
  ASSERT_TRUE(c.set_power_recursive(config::CanonicalScope::device(), true));
}


TEST_F(LinkedControlTest, SwitchingOnWithASourceWithoutAnEffectKeepsTheRootsEffectAndTakesTheBrightness) {
  const std::string a = add_strip("/dev/ttyACM0", {fake_output("main", 10), fake_output("aux", 4)});
  const std::string b = add_strip("/dev/ttyACM1", {fake_output("main", 8)});
  profile.configure(a, [&](config::DeviceConfig& c) {
    c.brightness = 40;  // an output without an effect shows its device's
    switch_off_everything(c);
  });
  profile.configure(b, [&](config::DeviceConfig& c) {
    select(c, "monochrome");  // another device's effect does not seed: the root has one
    switch_off_everything(c);
  });
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));

  // The source output has no effect, so the root keeps Rainbow but takes the brightness that
  // output shows, which is the device's 40.
  set_linked_control_enabled(m(), true, a, "main", std::nullopt, events);
  EXPECT_TRUE(m().is_linked_control());
  EXPECT_EQ(root().mode.selected_effect->effect_id, "Rainbow");
  EXPECT_EQ(root().brightness, 40);
  // Both devices end with the root's mode and powered on.
  for (const auto& port : {a, b}) {
    SCOPED_TRACE(port);
    const auto config = config_of(port);
    EXPECT_EQ(config.mode, root().mode);
    EXPECT_FALSE(is_off(port));
  }
}

TEST_F(LinkedControlTest, SwitchingOnWithoutAnyEffectPushesTheEmptyRootAndPowersNothing) {
  const std::string port = add_strip("/dev/ttyACM0", {fake_output("main", 10, editable(10))});
  profile.configure(port, [&](config::DeviceConfig& c) {
    c.output_mut("main")->segments = {segment("left", 6), segment("right", 4)};
    switch_off_everything(c);
  });
  // Off then on, with no source and no effect anywhere, leaves the root empty; that empty mode is
  // pushed and the device stays off.
  set_linked_control_enabled(m(), false, std::nullopt, std::nullopt, std::nullopt, events);
  set_linked_control_enabled(m(), true, std::nullopt, std::nullopt, std::nullopt, events);
  EXPECT_TRUE(m().is_linked_control());
  const auto config = config_of(port);
  EXPECT_FALSE(config.mode.selected_effect);
  EXPECT_TRUE(is_off(port));
}

// The fallback seed visits, per device, the device scope, then each output before its segments.
TEST_F(LinkedControlTest, SwitchingOnWithoutASourceSeedsFromTheFirstScopeThatShowsAnEffect) {
  const std::string port =
      add_strip("/dev/ttyACM0", {fake_output("a", 10, editable(10)), fake_output("b", 4)});
  profile.configure(port, [&](config::DeviceConfig& c) {
    auto& a = *c.output_mut("a");
    a.segments = {segment("a1", 6), segment("a2", 4)};
    select(a.segments[1], "monochrome");
    a.segments[1].brightness = 20;
    select(*c.output_mut("b"), "Rainbow");
    switch_off_everything(c);
  });
  // The visit goes device, output a, a1, then a2, and reaches a2's monochrome before output b's
  // Rainbow; the brightness of 20 also comes from a2.
  set_linked_control_enabled(m(), true, std::nullopt, std::nullopt, std::nullopt, events);
  EXPECT_EQ(root().mode.selected_effect->effect_id, "monochrome");
  EXPECT_EQ(root().brightness, 20);
  const auto config = config_of(port);
  EXPECT_EQ(config.mode.selected_effect->effect_id, "monochrome");
  EXPECT_FALSE(config.output("b")->mode.selected_effect);  // children follow the device
  EXPECT_FALSE(is_off(port));  // an active effect powers every device
}

// A root with a retained effect from "core.json" is not re-seeded by a device.
TEST_F(LinkedControlTest, SwitchingOnKeepsARetainedEffect) {
  const std::string port = add_strip("/dev/ttyACM0", {fake_output("main", 10)});
  profile.configure(port, [&](config::DeviceConfig& c) { select(c, "monochrome"); });
  api::dto::LinkedControlConfigDto stored;
  stored.selected = "gone";
  // Removing both effects leaves "gone" with no fallback, so the root keeps only a retained id.
  // monochrome is then added back, so the device's effect could seed the root if retention did not
  // prevent it.
  profile.catalog->remove("Rainbow");
  profile.catalog->remove("monochrome");
  apply_linked_control_config(m(), stored);
  profile.catalog->add("monochrome", {{"color", "#ff0000"}});

  set_linked_control_enabled(m(), true, std::nullopt, std::nullopt, std::nullopt, events);
  EXPECT_FALSE(root().mode.selected_effect);
  EXPECT_EQ(linked_control_config(m()).selected, std::optional<std::string>("gone"));
}

TEST_F(LinkedControlTest, SwitchingOffLeavesTheLinkedSetupInEveryDevice) {
  const std::string port = add_strip("/dev/ttyACM0", {fake_output("main", 10)});
  profile.configure(port, [&](config::DeviceConfig& c) { select(c, "monochrome"); });
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  set_linked_control_enabled(m(), true, std::nullopt, std::nullopt, std::nullopt, events);
  // Switching off keeps each device's config as it was pushed.
  set_linked_control_enabled(m(), false, port, std::nullopt, std::nullopt, events);
  EXPECT_FALSE(m().is_linked_control());
  EXPECT_EQ(config_of(port).mode.selected_effect->effect_id, "Rainbow");
  EXPECT_EQ(linked_control_config(m()).selected, std::optional<std::string>("Rainbow"));
}

TEST_F(LinkedControlTest, SyncSeedsFromTheScopePushesAndPowersEveryDevice) {
  const std::string a = add_strip("/dev/ttyACM0", {fake_output("main", 10)});
  const std::string b = add_strip("/dev/ttyACM1", {fake_output("main", 8)});
  ASSERT_TRUE(set_linked_scope_effect(m(), "Rainbow"));
  profile.configure(b, [&](config::DeviceConfig& c) { switch_off_everything(c); });

  // The source output has no effect, so the sync does nothing: no push happens and b stays off.
  sync_linked_effect_with_options(m(), a, "main", std::nullopt, events);  // no effect there: nothing
  EXPECT_FALSE(config_of(a).mode.selected_effect);
  EXPECT_TRUE(is_off(b));

  profile.configure(a, [&](config::DeviceConfig& c) {
    select(*c.output_mut("main"), "monochrome");
    c.output_mut("main")->brightness = 70;
  });
  // Now the output's monochrome and its brightness of 70 seed the root, which is pushed to every
  // device and powers each one on.
  sync_linked_effect_with_options(m(), a, "main", std::nullopt, events);
  EXPECT_EQ(root().mode.selected_effect->effect_id, "monochrome");
  EXPECT_EQ(root().brightness, 70);
  for (const auto& port : {a, b}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(config_of(port).mode.selected_effect->effect_id, "monochrome");
    EXPECT_FALSE(is_off(port));
  }
}

}  // namespace
}  // namespace manager
