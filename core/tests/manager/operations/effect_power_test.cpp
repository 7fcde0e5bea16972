/*
 * Drives effect and power changes through the manager's scope setters on devices whose render
 * threads paint into ScriptedController scripts. Each test then checks the stored config, the
 * painted frames, broadcast events, telemetry and logs. The groups are plain selections, power
 * with cross-fades and skip marks, confirmed selections that wait until the effect shows and roll
 * back on failure, and the default fallback effect for devices with nothing selected. Frame
 * helpers count frames and wait for ones planned after each call, so a colour check never reads a
 * frame painted before the change. effective() asks the config's own canonicalise-and-resolve path
 * what a scope shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <future>
#include <thread>

#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "manager/config_support.h"
#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/operations/default_effect.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"
#include "manager/operations/scope_setters.h"
#include "manager/runner_lifecycle.h"
#include "telemetry/telemetry.h"

namespace {

using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;
using interface::test_support::fake_output;
using manager::DeviceTable;
using manager::ManagedDevice;
using std::nullopt;
using Clock = std::chrono::steady_clock;

// Distinct colours, so the first LED of a frame tells which effect painted it; black is what a
// powered-off output shows.
constexpr interface::Color RAINBOW{10, 20, 30};
constexpr interface::Color MONO{200, 100, 50};
constexpr interface::Color BLACK{0, 0, 0};

using test_support::editable;

// Shorthand for a segment id and its LED count.
config::SegmentConfig segment(std::string id, std::uint64_t leds) { return test_support::segment_config(std::move(id), leds); }

// Devices with real render threads over kit controllers, on a temp profile whose catalogue the
// test fills: "Rainbow" and "monochrome" get ready at once and paint known colours, "slow" gets
// ready after 20 frames, "stuck" never, and "broken" cannot be created.
class EffectPowerTest : public ::testing::Test {
 protected:
  EffectPowerTest() {
    profile.catalog->add("Rainbow").add("monochrome").add("slow").add("stuck").add("broken");
    profile.catalog->behaviour("Rainbow").paint = RAINBOW;
    profile.catalog->behaviour("monochrome").paint = MONO;
    profile.catalog->behaviour("slow").ready_after_ticks = 20;
    profile.catalog->behaviour("stuck").ready_after_ticks = std::nullopt;
    profile.catalog->fail_creation("broken", "Effect plugin 'broken' failed to start");
  }
  manager::LightingManager& m() { return *profile.manager(); }

  // A device of the given outputs; its script records the frames.
  std::string add(std::string path, std::vector<interface::OutputPortDefinition> outputs) {
    // The script is kept by path before the controller is handed to the profile. The serial text
    // is the path, so devices on different paths get separate identities and separate device
    // files.
    auto c = std::make_unique<ScriptedController>();
    c->port = "serial:" + path;
    c->path = path;
    c->serial_text = path;
    c->output_defs = std::move(outputs);
    scripts[path] = c->script;
    return profile.add_device(std::move(c));
  }
  std::string strip(std::string path = "/dev/ttyACM0") { return add(std::move(path), {fake_output("main", 4)}); }

  // Returns a copy of the whole config, so tests can compare configs before and after a call.
  config::DeviceConfig config_of(const std::string& port) {
    return profile.configure(port, [](config::DeviceConfig& c) { return c; });
  }
  std::optional<std::string> effective(const std::string& port, std::optional<std::string> output = nullopt,
                                       std::optional<std::string> seg = nullopt) {
    // Gives nullopt when nothing resolves for the canonical scope, for example when no level has a
    // known effect.
    return profile.configure(port, [&](config::DeviceConfig& c) -> std::optional<std::string> {
      const auto scope = config::canonicalize_scope(c, !output ? config::CanonicalScope::device()
                                                       : !seg  ? config::CanonicalScope::output(*output)
                                                               : config::CanonicalScope::segment(*output, *seg));
      auto resolved = config::resolve_effect_for_scope(*profile.catalog, c, port, scope);
      return resolved ? std::optional(resolved->effect_id) : nullopt;
    });
  }

  std::expected<void, std::string> select(const std::string& port, std::optional<std::string> output,
                                          std::optional<std::string> seg, std::optional<std::string> effect,
                                          manager::SwitchOptions options = {}) {
    // Plain selection: returns once the config is changed, without waiting for the render thread
    // to show the effect.
    return manager::set_scope_effect_with_options(m(), port, output, seg, effect, events, options);
  }
  std::expected<void, std::string> confirm(const std::string& port, std::optional<std::string> output,
                                           std::optional<std::string> seg, std::optional<std::string> effect) {
    // Confirmed selection: returns only once the effect is shown, or with the error that made the
    // change roll back.
    return manager::set_scope_effect_wait_ready(m(), port, output, seg, effect, events);
  }
  std::expected<void, std::string> power(const std::string& port, std::optional<std::string> output, bool off,
                                         manager::SwitchOptions options = {}) {
    return manager::set_scope_power_with_options(m(), port, output, nullopt, off, events, options);
  }

  std::size_t frame_count(const std::string& path) {
    return scripts.at(path)->with([](FakeControllerScript& s) { return s.frames.size(); });
  }
  // The colour of the first LED in the n-th frame after now; the frame is planned after this call.
  interface::Color colour_after(const std::string& path, std::size_t frames_later = 3) {
    // Waits for frame number count plus n. The fallback colour {1, 1, 1} matches none of the test
    // colours, so a missing frame fails any comparison instead of passing.
    const auto frame = scripts.at(path)->wait_for_frame(frame_count(path) + frames_later);
    if (!frame || frame->frame.outputs.empty() || frame->frame.outputs[0].colors.empty()) return {1, 1, 1};
    return frame->frame.outputs[0].colors[0];
  }
  // The first LED of every frame from the next one on, up to the first that shows `until` (at most
  // two seconds of frames).
  std::vector<interface::Color> colours_until(const std::string& path, interface::Color until) {
    std::vector<interface::Color> colours;
    // The two-second deadline stops the loop when the target colour never arrives; a missing frame
    // ends it early.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (std::size_t n = frame_count(path) + 1; Clock::now() < deadline; ++n) {
      const auto frame = scripts.at(path)->wait_for_frame(n);
      if (!frame || frame->frame.outputs.empty() || frame->frame.outputs[0].colors.empty()) break;
      colours.push_back(frame->frame.outputs[0].colors[0]);
      if (colours.back() == until) break;
    }
    return colours;
  }
  // Whether the device's frames reach this colour within the timeout.
  bool shows(const std::string& path, interface::Color colour) {
    // Each retry looks at a newer frame, so the check keeps waiting through a fade until the
    // colour appears or the timeout expires.
    return test_support::eventually([&] { return colour_after(path, 1) == colour; });
  }

  // The data of every "devices-changed" so far (render threads send their previews too).
  std::vector<nlohmann::json> devices_changed() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : events->events()) {
      if (event.name == "devices-changed") out.push_back(event.data);
    }
    return out;
  }

  std::vector<std::string> usage_effects(const telemetry::TrackCapture& capture) {
    std::vector<std::string> out;
    for (const auto& [name, props] : capture.events()) {
      // Labels each usage report as "effect@scope/end_reason", e.g. "Rainbow@output/switch".
      if (name == "effect_usage_duration") out.push_back(props.at("effect_id").get<std::string>() + "@" +
                                                           props.at("scope").get<std::string>() + "/" +
                                                           props.at("end_reason").get<std::string>());
    }
    return out;
  }

  test_support::TempProfile profile;
  std::map<std::string, std::shared_ptr<FakeControllerScript>> scripts;
  std::shared_ptr<event::test_support::RecordingBroadcaster> events =
      std::make_shared<event::test_support::RecordingBroadcaster>();
};

// ---- plain selections ----------------------------------------------------------------------------

TEST_F(EffectPowerTest, ScopeArgumentsAreCheckedBeforeAnythingChanges) {
  const auto port = strip();
  struct Case {
    const char* name;
    std::optional<std::string> output, segment, effect;
    std::string error;
  };
  // Each bad argument must fail both the plain and the confirmed path with the same text and leave
  // the config unchanged.
  const Case cases[] = {
      {"segment without output", nullopt, "s", "Rainbow", "Invalid scope: segment_id requires output_id"},
      {"unknown output", "nope", nullopt, "Rainbow", "Output 'nope' not found"},
      {"unknown effect", nullopt, nullopt, "Nope", "Effect 'Nope' not found"},
  };
  const auto before = config_of(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select(port, c.output, c.segment, c.effect).error(), c.error);
    EXPECT_EQ(confirm(port, c.output, c.segment, c.effect).error(), c.error);
    EXPECT_EQ(config_of(port), before);
  }
  EXPECT_EQ(select("/dev/none", nullopt, nullopt, "Rainbow").error(), "Device not found");
  EXPECT_EQ(confirm("/dev/none", nullopt, nullopt, "Rainbow").error(), "Device not found");
  EXPECT_EQ(power("/dev/none", nullopt, true).error(), "Device not found");
  // The power setter checks scopes the same way, and rejects a segment given without its output.
  EXPECT_EQ(manager::set_scope_power_with_options(m(), port, nullopt, "s", true, events).error(),
            "Invalid scope: segment_id requires output_id");
}

TEST_F(EffectPowerTest, ADeviceSelectionMakesEveryScopeFollowAndSwitchesItOn) {
  const auto port = add("/dev/ttyACM0", {fake_output("main", 10, editable(10)), fake_output("aux", 4)});
  profile.configure(port, [&](config::DeviceConfig& c) {
    auto& main = *c.output_mut("main");
    main.segments = {segment("left", 6), segment("right", 4)};
    ASSERT_TRUE(main.segments[1].mode.set_effect(*profile.catalog, "monochrome", state::Clock::now()));
    main.segments[1].mode.paused = true;
    main.segments[0].power.set_off(true);
    ASSERT_TRUE(c.output_mut("aux")->mode.set_effect(*profile.catalog, "slow", state::Clock::now()));
    c.output_mut("aux")->power.set_off(true);
  });

  // A device selection clears every output's and segment's own selection, pause and power-off
  // flag, so all of them follow the device and show Rainbow.
  ASSERT_TRUE(select(port, nullopt, nullopt, "Rainbow"));
  const auto c = config_of(port);
  EXPECT_EQ(c.mode.selected_effect->effect_id, "Rainbow");
  // Outputs and segments are cast to their common ScopeValues base so one loop can check all four.
  for (const auto* scope : {static_cast<const config::ScopeValues*>(c.output("main")), static_cast<const config::ScopeValues*>(c.output("aux")),
                            static_cast<const config::ScopeValues*>(&c.output("main")->segments[0]),
                            static_cast<const config::ScopeValues*>(&c.output("main")->segments[1])}) {
    EXPECT_FALSE(scope->mode.selected_effect);
    EXPECT_FALSE(scope->mode.paused);
    EXPECT_FALSE(scope->power.off);
  }
  EXPECT_EQ(effective(port, "main", "right"), "Rainbow");
  EXPECT_TRUE(shows("/dev/ttyACM0", RAINBOW));
}

// Clearing a segment's own selection makes it follow its output, unpaused, with its power as it was.
TEST_F(EffectPowerTest, ClearingASegmentSelectionKeepsItsPower) {
  const auto port = add("/dev/ttyACM0", {fake_output("main", 10, editable(10))});
  profile.configure(port, [&](config::DeviceConfig& c) {
    auto& main = *c.output_mut("main");
    ASSERT_TRUE(main.mode.set_effect(*profile.catalog, "Rainbow", state::Clock::now()));
    main.segments = {segment("left", 6), segment("right", 4)};
    ASSERT_TRUE(main.segments[1].mode.set_effect(*profile.catalog, "monochrome", state::Clock::now()));
    main.segments[1].mode.paused = true;
    main.segments[1].power.set_off(true);
  });
  // Selecting nullopt clears the segment's selection and pause but leaves it off; it then resolves
  // to its output's Rainbow.
  ASSERT_TRUE(select(port, "main", "right", nullopt));
  const auto right = config_of(port).output("main")->segments[1];
  EXPECT_FALSE(right.mode.selected_effect);
  EXPECT_FALSE(right.mode.paused);
  EXPECT_TRUE(right.power.off);
  EXPECT_EQ(effective(port, "main", "right"), "Rainbow");
}

// Selecting what a scope already shows keeps its instant: no restart, no usage report; another
// effect ends the shown one's usage.
TEST_F(EffectPowerTest, SelectingTheShownEffectDoesNotRestartIt) {
  const auto port = add("/dev/ttyACM0", {fake_output("main", 4), fake_output("aux", 4)});
  telemetry::TrackCapture capture;
  ASSERT_TRUE(select(port, nullopt, nullopt, "Rainbow"));
  ASSERT_TRUE(shows("/dev/ttyACM0", RAINBOW));
  const auto instances = profile.catalog->created().size();
  const auto instant = config_of(port).mode.selected_effect->selected_at;

  // Selecting the effect the output already shows through the device keeps the device's selection
  // instant, and re-creates no effect instance.
  ASSERT_TRUE(select(port, "main", nullopt, "Rainbow"));
  EXPECT_EQ(config_of(port).output("main")->mode.selected_effect->selected_at, instant);
  const auto started = Clock::now();
  // The confirmed path returns well under 500 ms, because the effect is already shown.
  EXPECT_TRUE(confirm(port, "aux", nullopt, "Rainbow"));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500)) << "nothing to wait for";
  colour_after("/dev/ttyACM0", 3);
  EXPECT_EQ(profile.catalog->created().size(), instances) << "no effect was re-created";
  EXPECT_TRUE(usage_effects(capture).empty());

  // Switching the output and then the device away from Rainbow ends two usages with reason
  // "switch", output first; the device hash has 64 characters and the duration rounds to 0.
  ASSERT_TRUE(select(port, "main", nullopt, "monochrome"));
  ASSERT_TRUE(select(port, nullopt, nullopt, "monochrome"));
  EXPECT_EQ(usage_effects(capture), (std::vector<std::string>{"Rainbow@output/switch", "Rainbow@device/switch"}));
  const auto props = capture.events().back().second;
  EXPECT_EQ(props.at("device_id_hash").get<std::string>().size(), 64u);
  EXPECT_EQ(props.at("duration_secs"), 0);
}

// ---- power and cross-fades --------------------------------------------------------------------

TEST_F(EffectPowerTest, SkipMarksShowAChangeWithoutTheFade) {
  const auto port = strip();
  ASSERT_TRUE(select(port, nullopt, nullopt, "Rainbow"));
  ASSERT_TRUE(shows("/dev/ttyACM0", RAINBOW));

  // Without marks the 120 ms fade to black passes through colours in between.
  ASSERT_TRUE(power(port, nullopt, true));
  auto seen = colours_until("/dev/ttyACM0", BLACK);
  // Without skip marks, at least one frame between Rainbow and black shows an in-between colour.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](interface::Color c) { return c != RAINBOW && c != BLACK; }));
  ASSERT_TRUE(power(port, nullopt, false));
  ASSERT_TRUE(shows("/dev/ttyACM0", RAINBOW));

  // With marks each change shows at once. A frame planned just before a change may take its mark
  // while it still shows the old request (marks are consumed by the next frame of their target),
  // so a change gets a few tries.
  const auto jumps = [&](auto change, interface::Color from, interface::Color to) {
    // change(true) applies the change; change(false) undoes it and waits for the old colour again
    // before the next try. After three failed tries the check gives up.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_TRUE(change(true));
      const auto colours = colours_until("/dev/ttyACM0", to);
      if (!colours.empty() && colours.back() == to &&
          std::all_of(colours.begin(), colours.end(), [&](interface::Color c) { return c == from || c == to; })) {
        return true;
      }
      EXPECT_TRUE(change(false));
      EXPECT_TRUE(shows("/dev/ttyACM0", from));
    }
    return false;
  };
  // The second call inverts the flag, so "forward" powers the device on from black to Rainbow.
  EXPECT_TRUE(jumps([&](bool forward) { return power(port, nullopt, forward, {.skip_transition = true}).has_value(); },
                    RAINBOW, BLACK));
  EXPECT_TRUE(jumps([&](bool forward) { return power(port, nullopt, !forward, {.skip_transition = true}).has_value(); },
                    BLACK, RAINBOW));
  EXPECT_TRUE(jumps(
      [&](bool forward) {
        return select(port, nullopt, nullopt, forward ? "monochrome" : "Rainbow", {.skip_transition = true}).has_value();
      },
      RAINBOW, MONO));
}

TEST_F(EffectPowerTest, PoweringAllDevicesSavesAndAnnouncesOnce) {
  // With no devices, nothing is returned, no "devices-changed" is sent and nothing is saved.
  EXPECT_TRUE(manager::set_all_devices_power_and_persist(m(), false, events).empty());
  EXPECT_TRUE(devices_changed().empty()) << "no devices: nothing saved, nothing sent";

  const auto lit = strip("/dev/ttyACM0");
  const auto dark = strip("/dev/ttyACM1");
  ASSERT_TRUE(select(lit, nullopt, nullopt, "monochrome"));
  profile.configure(dark, [](config::DeviceConfig& c) { c.output_mut("main")->power.set_off(true); });

  // Powering every device on returns both ports. The device with no effect gets the default
  // Rainbow and its output is switched on, and one event lists both devices.
  auto ports = manager::set_all_devices_power_and_persist(m(), false, events);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{lit, dark}));
  EXPECT_EQ(effective(dark), "Rainbow") << "the device without an effect got the default one";
  EXPECT_EQ(effective(lit), "monochrome");
  EXPECT_FALSE(config_of(dark).output("main")->power.off);
  const auto changed = devices_changed();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].size(), 2u);
  std::size_t files = 0;
  // Both device configs were written, one .json file each.
  for (const auto& entry : std::filesystem::directory_iterator(profile.profile() / "devices")) {
    files += entry.path().extension() == ".json";
  }
  EXPECT_EQ(files, 2u);

  // The non-persisting variant switches both off; the lit device keeps monochrome as its
  // selection.
  EXPECT_EQ(manager::set_all_devices_power(m(), true, events).size(), 2u);
  EXPECT_TRUE(config_of(lit).output("main")->power.off);
  EXPECT_EQ(effective(lit), "monochrome") << "a device switched off keeps its selection";
}

// ---- confirmed selections --------------------------------------------------------------------

TEST_F(EffectPowerTest, AConfirmedSelectionReturnsOnceTheEffectIsShown) {
  const auto port = strip();
  ASSERT_TRUE(select(port, nullopt, nullopt, "Rainbow"));
  ASSERT_TRUE(shows("/dev/ttyACM0", RAINBOW));

  // "slow" needs 20 frames to get ready, so a count of at least 20 ticks proves the call waited
  // for readiness before it returned.
  ASSERT_TRUE(confirm(port, nullopt, nullopt, "slow"));
  const auto instance = profile.catalog->last_instance("slow");
  ASSERT_TRUE(instance);
  EXPECT_GE(instance->with([](auto& r) { return r.ticks; }), 20) << "it was ready before the answer";
  EXPECT_EQ(effective(port), "slow");
  // The receiver is back: another confirmation works.
  ASSERT_TRUE(confirm(port, nullopt, nullopt, "monochrome"));
  EXPECT_TRUE(shows("/dev/ttyACM0", MONO));
}

// The restored configuration is also what the device file holds and what clients are told
// afterwards, even when another caller saved its change during the wait.
TEST_F(EffectPowerTest, AFailedConfirmationRestoresTheWholeConfiguration) {
  const auto port = add("/dev/ttyACM0", {fake_output("main", 4), fake_output("aux", 4)});
  ASSERT_TRUE(select(port, nullopt, nullopt, "Rainbow"));
  ASSERT_TRUE(shows("/dev/ttyACM0", RAINBOW));
  manager::save_device_config(m(), port);  // as the API does after a change
  // The device file is named from the device id plus ".json" under the profile's devices folder.
  const auto file = profile.profile() / "devices" / (m().devices->with_lock([&](DeviceTable& table) {
                                                        return table.at(port).device_id;
                                                      }).value() + ".json");
  const auto stored = test_support::read_file(file);
  const auto before = config_of(port);
  // What each "devices-changed" told: the main output's effect and the device's brightness.
  const auto announced = [&] {
    // Each entry joins the effective effect of the first output with the device's effective
    // brightness, in the order the events were sent.
    std::vector<std::string> told;
    for (const auto& devices : devices_changed()) {
      const auto& device = devices.at(0);
      told.push_back(device.at("outputs").at(0).at("mode").at("effective_effect_id").get<std::string>() + " at " +
                     device.at("brightness").at("effective_value").dump());
    }
    return told;
  };

  // An effect whose creation fails returns the plugin's error, and the whole config, the frames
  // and the file are as before. Only one event ("Rainbow at 100") has been sent so far.
  EXPECT_EQ(confirm(port, "main", nullopt, "broken").error(), "Effect plugin 'broken' failed to start");
  EXPECT_EQ(config_of(port), before);
  EXPECT_TRUE(shows("/dev/ttyACM0", RAINBOW));
  EXPECT_EQ(test_support::read_file(file), stored) << "nothing changed meanwhile: the file stays as it was";
  EXPECT_EQ(announced(), (std::vector<std::string>{"Rainbow at 100"}));

  // A selection whose effect never gets ready: the render thread gives up after 5 s; changes
  // another caller made and saved meanwhile are undone with it, in the file too.
  auto waiting = std::async(std::launch::async, [&] { return confirm(port, "main", nullopt, "stuck"); });
  ASSERT_TRUE(test_support::eventually([&] { return effective(port, "main") == "stuck"; }));
  ASSERT_TRUE(select(port, "aux", nullopt, "monochrome"));
  ASSERT_TRUE(manager::set_scope_brightness(m(), port, nullopt, nullopt, 30));
  manager::save_device_config(m(), port);
  ASSERT_NE(test_support::read_file(file), stored);
  const auto started = Clock::now();
  EXPECT_EQ(waiting.get().error(), "Effect switch timeout (5s)");
  // The confirmation was started before this timer, so it must fail within 5.6 s of this point and
  // with the 5 s timeout text.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(5600));
  // The rollback restores the config from before the confirmation, so the aux selection and
  // brightness 30 made during the wait are gone, in memory and in the file.
  EXPECT_EQ(config_of(port), before);
  EXPECT_EQ(effective(port, "aux"), "Rainbow");
  EXPECT_EQ(test_support::read_file(file), stored);
  EXPECT_EQ(announced(), (std::vector<std::string>{"Rainbow at 100", "Rainbow at 100"})) << "one per rollback";
}

TEST_F(EffectPowerTest, OneConfirmationPerDeviceAtATime) {
  const auto first = add("/dev/ttyACM0", {fake_output("main", 4), fake_output("aux", 4)});
  const auto second = strip("/dev/ttyACM1");
  for (const auto& port : {first, second}) ASSERT_TRUE(select(port, nullopt, nullopt, "Rainbow"));

  // While "slow" gets ready, a second confirmation on the same device is refused. Plain selections
  // and confirmations on another device go through.
  auto waiting = std::async(std::launch::async, [&] { return confirm(first, "main", nullopt, "slow"); });
  ASSERT_TRUE(test_support::eventually([&] { return effective(first, "main") == "slow"; }));
  EXPECT_EQ(confirm(first, "aux", nullopt, "monochrome").error(), "Effect switch already in progress");
  EXPECT_TRUE(select(first, "aux", nullopt, "monochrome")) << "plain selections are not held up";
  EXPECT_TRUE(confirm(second, nullopt, nullopt, "monochrome"));
  EXPECT_TRUE(waiting.get());
}

// A powered-off segment is switched on by a selection, and the confirmation waits for its switch
// from black to the new effect. A segment without LEDs is never waited for.
TEST_F(EffectPowerTest, ConfirmationsWaitOnlyForLitTargets) {
  const auto port = add("/dev/ttyACM0", {fake_output("main", 10, editable(10))});
  profile.configure(port, [&](config::DeviceConfig& c) {
    auto& main = *c.output_mut("main");
    ASSERT_TRUE(main.mode.set_effect(*profile.catalog, "Rainbow", state::Clock::now()));
    main.segments = {segment("left", 6), segment("right", 4), segment("none", 0)};
    main.segments[1].power.set_off(true);
  });
  // Refreshes the device runtime after the direct config edit; the call is expected to succeed
  // before frames are checked.
  ASSERT_TRUE(manager::refresh_device_runtime(m(), port, events));
  ASSERT_TRUE(shows("/dev/ttyACM0", RAINBOW));

  // Confirming an effect on the off segment switches it on, and waits until "slow" is ready.
  ASSERT_TRUE(confirm(port, "main", "right", "slow"));
  EXPECT_FALSE(config_of(port).output("main")->segments[1].power.off);
  EXPECT_GE(profile.catalog->last_instance("slow")->with([](auto& r) { return r.ticks; }), 20);

  const auto started = Clock::now();
  EXPECT_TRUE(confirm(port, nullopt, nullopt, "monochrome"));
  // The zero-LED segment has nothing to render, so its confirmation does not wait for "slow" to
  // get ready; both confirmations together stay under 3 s.
  EXPECT_TRUE(confirm(port, "main", "none", "slow")) << "nothing renders the empty segment";
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
}

// ---- default effect ---------------------------------------------------------------------------

TEST_F(EffectPowerTest, EffectlessDevicesGetTheFirstKnownFallback) {
  // With Rainbow removed, "monochrome" becomes the fallback these devices get.
  profile.catalog->remove("Rainbow");
  const auto plain = strip("/dev/ttyACM0");
  const auto off = strip("/dev/ttyACM1");
  const auto off_lit = strip("/dev/ttyACM2");
  const auto segment_lit = add("/dev/ttyACM3", {fake_output("main", 10, editable(10))});
  profile.configure(off, [](config::DeviceConfig& c) { c.output_mut("main")->power.set_off(true); });
  profile.configure(off_lit, [&](config::DeviceConfig& c) {
    ASSERT_TRUE(c.output_mut("main")->mode.set_effect(*profile.catalog, "slow", state::Clock::now()));
    c.output_mut("main")->power.set_off(true);
  });
  profile.configure(segment_lit, [&](config::DeviceConfig& c) {
    auto& main = *c.output_mut("main");
    main.segments = {segment("left", 6), segment("right", 4)};
    ASSERT_TRUE(main.segments[1].mode.set_effect(*profile.catalog, "slow", state::Clock::now()));
  });
  const auto untouched = config_of(segment_lit);

  logging::CaptureSink sink;
  // Only "plain" and "off" count as effectless. off_lit and segment_lit have a selection at some
  // level, and the unknown port is ignored, so the log reports 2 targets.
  manager::apply_default_effect_to_devices(m(), {plain, off, off_lit, segment_lit, "/dev/none"}, events);
  EXPECT_EQ(effective(plain), "monochrome");
  EXPECT_EQ(effective(off), "monochrome");
  EXPECT_FALSE(config_of(off).output("main")->power.off) << "switched on before it got the effect";
  EXPECT_TRUE(config_of(off_lit).output("main")->power.off) << "off with an effect stays off";
  EXPECT_EQ(config_of(segment_lit), untouched);
  EXPECT_EQ(test_support::logged_fields(sink, "applying default fallback effect to effectless devices", "target_count"),
            (std::vector<std::string>{"2"}));
  auto applied = test_support::logged_fields(sink, "applied default fallback effect", "port");
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::string>{plain, off}));
  EXPECT_TRUE(std::filesystem::exists(profile.profile() / "devices"));

  // A second call finds nothing to do and logs nothing (the render threads may log meanwhile).
  sink.clear();
  // Both devices now have an effect and the list of the last call is empty, so neither call
  // applies or logs anything.
  manager::apply_default_effect_to_devices(m(), {plain, off}, events);
  manager::apply_default_effect_to_devices(m(), {}, events);
  EXPECT_TRUE(test_support::logged_fields(sink, "applying default fallback effect to effectless devices", "target_count")
                  .empty());
  EXPECT_TRUE(test_support::logged_fields(sink, "applied default fallback effect", "port").empty());
}

TEST_F(EffectPowerTest, WithoutAnyFallbackEffectNothingChanges) {
  for (const auto* id : {"Rainbow", "monochrome"}) profile.catalog->remove(id);
  const auto first = strip("/dev/ttyACM0");
  const auto second = strip("/dev/ttyACM1");
  const auto before = config_of(first);
  logging::CaptureSink sink;
  // With no fallback in the catalog, nothing changes and the skip is logged with both ports
  // counted. Once "test_effect" is added, it becomes the fallback.
  manager::apply_default_effect_to_new_devices(m(), {first, second}, events);
  EXPECT_EQ(config_of(first), before);
  EXPECT_EQ(test_support::logged_fields(sink, "no default fallback effect is available; skipping effectless-device recovery",
                                        "target_count"),
            (std::vector<std::string>{"2"}));
  profile.catalog->add("test_effect");
  manager::apply_default_effect_to_new_devices(m(), {first}, events);
  EXPECT_EQ(effective(first), "test_effect");
}

TEST(SelectEffectlessPortsTest, AnEffectAnywhereCountsAndRecordOrderIsKept) {
  using manager::dto::Device;
  // Builds a record with one output and one segment, each with its own effective effect, so any
  // single level can be given an effect.
  const auto device = [](std::string port, std::optional<std::string> device_effect,
                         std::optional<std::string> output_effect, std::optional<std::string> segment_effect) {
    Device d;
    d.port = std::move(port);
    d.mode.effective_effect_id = std::move(device_effect);
    manager::dto::OutputPort output;
    output.mode.effective_effect_id = std::move(output_effect);
    manager::dto::Segment segment;
    segment.mode.effective_effect_id = std::move(segment_effect);
    output.segments.push_back(segment);
    d.outputs.push_back(output);
    return d;
  };
  Device no_outputs;
  no_outputs.port = "bare";
  const std::vector<Device> devices{device("b", nullopt, nullopt, nullopt), device("dev", "x", nullopt, nullopt),
                                    device("out", nullopt, "x", nullopt),   device("seg", nullopt, nullopt, "x"),
                                    no_outputs,                            device("a", nullopt, nullopt, nullopt)};
  // A port counts as effectless when no level of its record has an effective effect; a record with
  // no outputs counts too. Ports without a record, such as "ghost", are dropped, and the result
  // follows the record order, not the request order.
  EXPECT_EQ(manager::select_effectless_device_ports(devices, {"a", "b", "dev", "out", "seg", "bare", "ghost"}),
            (std::vector<std::string>{"b", "bare", "a"}));
  EXPECT_EQ(manager::select_effectless_device_ports(devices, {"a"}), (std::vector<std::string>{"a"}));
}

}  // namespace
