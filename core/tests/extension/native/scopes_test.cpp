// The scope methods of native extensions: where each change lands with linked control off and on,
// which files it rewrites and how often the devices are announced; the argument rules of the
// native binding; the failure paths that still save what the manager changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/files.h"
#include "kit/scope_devices.h"
#include "manager/store/store.h"
#include "resource/audio/processing.h"
#include "shortcut/shortcut_controller.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using Observed = ::test_support::ScopeDevices::Observed;
using test_support::Services;

// "$A" and "$B" in a text stand for the ports of the two devices.
std::string with_ports(std::string text, const ::test_support::ScopeDevices& devices) {
  // "$A" is replaced everywhere before "$B". Each search resumes just past the inserted port, so a
  // port that itself contains the mark is not replaced again.
  for (const auto& [mark, port] : {std::pair{std::string("$A"), devices.port_a}, std::pair{std::string("$B"), devices.port_b}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + port.size())) {
      text.replace(at, mark.size(), port);
    }
  }
  return text;
}

// A host over the services, with a shortcut controller whose bindings are in force.
std::unique_ptr<NativeExtensionHost> host_with_shortcuts(Services& services,
                                                        std::shared_ptr<shortcut::ShortcutController> shortcuts) {
  // The host is built straight from a context rather than on an extension thread. event_tx and
  // stop_tx are not kept. The context takes the receivers, both frame ends, the manager,
  // broadcaster, locks and the given shortcut controller.
  auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(4);
  auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
  auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
  catalog::ExtensionPluginMetadata plugin;
  plugin.common.id = "ext.native";
  ExtensionThreadContext context{std::move(plugin),    std::move(event_rx), std::move(stop_rx),
                                 std::move(frame_tx),  std::move(frame_rx), services.profile.manager(),
                                 services.broadcaster, services.locks(),    std::move(shortcuts),
                                 nullptr,              {},                  false};
  // The handle tables start empty.
  return std::make_unique<NativeExtensionHost>(context, HandleTables{});
}

// One scene: the services, the two devices, linked control as asked, a host.
struct Scene {
  // services is declared before devices and so is built first, which the devices' constructor
  // needs. The shortcut binding is set before the host is made, and mark() comes last so
  // observations count only what the call under test does.
  explicit Scene(bool linked) : devices(services.profile, services.broadcaster, linked) {
    shortcuts->set_initial_config({{{api::dto::ShortcutAction::ToggleAllLights, "Control+F7"}}});
    host = host_with_shortcuts(services, shortcuts);
    devices.mark();
  }
  // Each Scene owns its services and releases the profile's devices when it ends.
  ~Scene() { services.profile.release_devices(); }

  std::expected<json, std::string> call(const std::string& method, const std::string& args) {
    // The host's reply or error text is returned as it stands, and the checks compare it exactly.
    return host->call_json(method, json::parse(with_ports(args, devices)));
  }

  Services services;
  ::test_support::ScopeDevices devices;
  std::shared_ptr<shortcut::ShortcutController> shortcuts = std::make_shared<shortcut::ShortcutController>();
  std::unique_ptr<NativeExtensionHost> host;
};

// The arguments, in order, are: the files written since mark(), the number of device
// announcements, and whether A, B and the root configuration changed.
Observed obs(std::set<std::string> written, std::size_t events, bool a, bool b, bool root) {
  return {std::move(written), events, a, b, root};
}

// SCOPE_A means only A's file and one announcement. RESEED_FROM_A means that, with linked control
// on, a change made on A also rewrites core.json and changes B and the root. ROOT means the change
// goes to core.json alone, though A and B both count as changed.
const Observed SCOPE_A = obs({"A"}, 1, true, false, false);
const Observed RESEED_FROM_A = obs({"A", "core.json"}, 1, true, true, true);
const Observed ROOT = obs({"core.json"}, 1, true, true, true);

struct PersistRow {
  const char* method;
  const char* args;
  Observed off;
  Observed on;
  const char* error = nullptr;  // the call fails with this text and changes nothing
};

// Each row runs once with linked control off and once on. Power and flips stay on A even when
// linked, and set_all_devices_power writes both device files but not core.json. The failing row
// writes and announces nothing in either mode.
const std::vector<PersistRow> PERSIST_ROWS = {
    {"set_scope_effect", R"({"port":"$A","effect_id":"monochrome"})", SCOPE_A, RESEED_FROM_A},
    {"set_effect", R"({"scope":{"port":"$A"},"effect":"monochrome"})", SCOPE_A, RESEED_FROM_A},
    // The patch lands on the scope and reaches the root only through the re-seed.
    {"update_scope_effect_params", R"({"port":"$A","params":{"speed":5}})", SCOPE_A, RESEED_FROM_A},
    {"update_effect_params", R"({"port":"$A","params":{"speed":5}})", SCOPE_A, RESEED_FROM_A},
    {"reset_scope_effect_params", R"({"port":"$A"})", SCOPE_A, RESEED_FROM_A},
    // An output follows its device, whose setup is the root's: it has no effect of its own to reset.
    {"reset_scope_effect_params", R"({"port":"$A","output_id":"main"})", obs({}, 0, false, false, false),
     obs({}, 0, false, false, false), "Current scope is following parent mode"},
    {"set_scope_mode_paused", R"({"port":"$A","paused":true})", SCOPE_A, ROOT},
    {"set_scope_power", R"({"port":"$A","is_off":true})", SCOPE_A, SCOPE_A},
    {"set_all_devices_power", R"({"off":true})", obs({"A", "B"}, 1, true, true, false),
     obs({"A", "B"}, 1, true, true, false)},
    {"set_scope_brightness", R"({"port":"$A","brightness":40})", SCOPE_A, ROOT},
    {"set_brightness", R"({"port":"$A","brightness":40})", SCOPE_A, ROOT},
    {"flip_scope_layout", R"({"port":"$A","axis":"horizontal"})", SCOPE_A, SCOPE_A},
    {"set_scope_screen_index", R"({"port":"$A","screen_index":1})", SCOPE_A, ROOT},
    {"set_scope_screen_region", R"({"port":"$A","region":{"kind":"top"}})", SCOPE_A, ROOT},
    {"set_scope_audio_device_index", R"({"port":"$A","audioDeviceIndex":2})", SCOPE_A, ROOT},
    {"set_scope_audio_processing_settings",
     R"({"port":"$A","settings":{"amplitude":60,"averageMode":"binning","averageSize":8,"windowMode":"none",)"
     R"("decay":80,"filterConstant":1,"normalizationOffset":0.04,"normalizationScale":0.5}})",
     SCOPE_A, ROOT},
    {"reset_scope_audio_processing_settings", R"({"port":"$A"})", SCOPE_A, ROOT},
};

TEST(NativeScopesPersist, EachChangeLandsWhereTheTableSays) {
  for (const auto& row : PERSIST_ROWS) {
    for (const bool linked : {false, true}) {
      // The trace names the method and mode, since one loop runs every row twice.
      SCOPED_TRACE(std::string(row.method) + (linked ? " linked" : " unlinked"));
      // A fresh Scene per row and mode keeps any change from carrying into the next run.
      Scene scene(linked);
      auto reply = scene.call(row.method, row.args);
      if (row.error != nullptr) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), row.error);
      } else {
        ASSERT_TRUE(reply.has_value()) << reply.error();
      }
      // The row's on column applies only when the Scene was built with linked control.
      const auto expected = linked ? row.on : row.off;
      const auto seen = scene.devices.observed();
      EXPECT_EQ(seen.written, expected.written);
      EXPECT_EQ(seen.devices_changed, expected.devices_changed);
      EXPECT_EQ(seen.a_changed, expected.a_changed);
      EXPECT_EQ(seen.b_changed, expected.b_changed);
      EXPECT_EQ(seen.root_changed, expected.root_changed);
      // Whenever core.json was written, the stored shortcuts must equal the controller's snapshot,
      // which holds the Scene's Control+F7 binding.
      if (expected.written.contains("core.json")) {
        // The native binding writes the shortcut bindings in force.
        EXPECT_EQ(store::load_core_config(scene.services.profile.profile())->shortcuts, scene.shortcuts->snapshot());
      }
    }
  }
}

TEST(NativeScopesPersist, LinkedControlSwitchesSaveTheCoreSettingsAndAnnounce) {
  Scene scene(false);
  // The source port is trimmed, so "  $B  " becomes B's port. The root state is seeded from B,
  // whose selection is monochrome here.
  auto on = scene.call("set_linked_control", R"({"enabled":true,"sourcePort":"  $B  "})");
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["state"]["selected"], "monochrome");
  EXPECT_EQ(scene.devices.observed(), obs({"core.json"}, 1, true, true, true));
  // get_linked_control must then give back exactly the reply of the switch, and the stored core
  // settings must agree with it.
  EXPECT_EQ(*scene.call("get_linked_control", "null"), *on);
  const auto stored = store::load_core_config(scene.services.profile.profile()).value();
  EXPECT_TRUE(stored.linked_control);
  EXPECT_EQ(stored.linked_control_state.selected, "monochrome");
  EXPECT_EQ(stored.shortcuts, scene.shortcuts->snapshot());

  // Marking again limits the next observation to the switch-off. That rewrites core.json and
  // announces once but changes neither device nor the root.
  scene.devices.mark();
  auto off = scene.call("set_linked_control", R"({"enabled":false})");
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(scene.devices.observed(), obs({"core.json"}, 1, false, false, false));
  EXPECT_FALSE(store::load_core_config(scene.services.profile.profile())->linked_control);
}

// ---- argument rules ----------------------------------------------------------------------------------

using Probe = std::function<std::string(Scene&)>;

// The probe runs after the call and its text is compared with probed. linked picks the Scene's
// mode, and audio_locked sets the simple-mode audio lock for the call alone.
struct ArgRow {
  const char* method;
  const char* args;
  std::string error;  // "" when the call succeeds; a trailing "*" matches the beginning only
  Probe probe = nullptr;
  std::string probed = {};
  bool linked = false;
  bool audio_locked = false;
};

// Returns A's configuration as the kit reports it after the call.
config::DeviceConfig config_a(Scene& s) { return s.devices.config(s.devices.port_a); }
Probe brightness_of_a() {
  return [](Scene& s) { return std::to_string(config_a(s).brightness); };
}
// output reads the first output's mode instead of the device's own, and "none" means nothing is
// selected.
Probe effect_of_a(bool output) {
  return [output](Scene& s) {
    const auto config = config_a(s);
    const auto& mode = output ? config.outputs.at(0).mode : config.mode;
    return mode.selected_effect ? mode.selected_effect->effect_id : std::string("none");
  };
}
Probe power_of_a() {
  return [](Scene& s) { return std::string(config_a(s).outputs.at(0).power.off ? "off" : "on"); };
}
Probe screen_index_of_a() {
  return [](Scene& s) {
    const auto index = config_a(s).screen_index;
    return index ? std::to_string(*index) : std::string("none");
  };
}
// The value is dumped as JSON, so strings keep their quotes, as in "\"monochrome\"", and booleans
// read false or true.
Probe root_json(std::string pointer) {
  return [pointer = std::move(pointer)](Scene& s) {
    return s.call("get_linked_control", "null")->at(json::json_pointer(pointer)).dump();
  };
}

// The rows show which check runs first. A present is_off that is not a boolean fails although off
// is true, and power stays on. A brightness of 150 is stored as 100, and a scope object wins over
// port. A failed set_effect leaves A on Rainbow. With linked control on, brightness for an unknown
// port still succeeds and reaches the root state, while update_scope_effect_params on an unknown
// port fails. The audio lock is checked before the scope, so {} fails with the lock message.
const std::vector<ArgRow> ARG_ROWS = {
    // Power: "is_off" decides when present, else "off"; a boolean.
    {"set_scope_power", R"({"port":"$A"})", "missing is_off"},
    {"set_scope_power", R"({"port":"$A","is_off":"true","off":true})", "missing is_off", power_of_a(), "on"},
    {"set_scope_power", R"({"port":"$A","off":true,"options":{"immediate":1}})", "", power_of_a(), "off"},
    {"set_scope_power", R"({"port":"$A","segmentId":"s","is_off":true})", "segment_id requires output_id"},
    {"set_all_devices_power", R"({})", "missing is_off"},
    {"set_all_devices_power", R"({"is_off":true})", "", power_of_a(), "off"},
    // Brightness: a non-negative integer, stored as at most 100.
    {"set_scope_brightness", R"({"port":"$A","brightness":150})", "", brightness_of_a(), "100"},
    {"set_brightness", R"({"scope":{"port":"$A"},"port":"$B","brightness":42})", "", brightness_of_a(), "42"},
    {"set_scope_brightness", R"({"port":"$A","brightness":-5})", "missing numeric field 'brightness'"},
    {"set_scope_brightness", R"({"port":"$A","brightness":42.5})", "missing numeric field 'brightness'"},
    {"set_scope_brightness", R"({"port":"$A","brightness":"42"})", "missing numeric field 'brightness'"},
    {"set_scope_brightness", R"({"brightness":42})", "missing string field 'port'"},
    // Flips: the scope first, then "axis" as a string, then the exact text.
    {"flip_scope_layout", R"({"port":"$A","axis":"Vertical"})", "invalid axis: Vertical"},
    {"flip_scope_layout", R"({"port":"$A"})", "missing string field 'axis'"},
    {"flip_scope_layout", R"({"axis":"sideways"})", "missing string field 'port'"},
    // Sources: the index is the first key holding a non-negative integer; otherwise cleared.
    {"set_scope_screen_index", R"({"port":"$A","screen_index":"2","screenIndex":3})", "", screen_index_of_a(), "3"},
    {"set_scope_screen_index", R"({"port":"$A","screen_index":-1})", "", screen_index_of_a(), "none"},
    {"set_scope_screen_region", R"({"port":"$A"})", "missing region"},
    {"set_scope_screen_region", R"({"port":"$A","region":{"kind":"diagonal"}})", "invalid region: *"},
    {"set_scope_audio_processing_settings", R"({"port":"$A"})", "missing settings"},
    {"set_scope_audio_processing_settings", R"({"port":"$A","settings":5})", "invalid audio settings: *"},
    {"get_scope_audio_device_state", R"({"port":"nowhere"})", "Device not found"},
    // Effects: the first present effect key decides; a non-string clears.
    {"set_scope_effect", R"({"port":"$A","effectId":"monochrome","effect":"Rainbow"})", "", effect_of_a(false),
     "monochrome"},
    {"set_scope_effect", R"({"port":"$A","effect_id":7,"effectId":"monochrome"})", "", effect_of_a(false), "none"},
    {"set_effect", R"({"port":"$A","effect":"nope"})", "Effect 'nope' not found", effect_of_a(false), "Rainbow"},
    {"update_scope_effect_params", R"({"port":"$A"})", "missing params"},
    {"update_scope_effect_params", R"({"port":"$A","params":null})", "Params must be a JSON object"},
    {"set_scope_mode_paused", R"({"port":"$A"})", "missing boolean field 'paused'"},
    {"set_scope_mode_paused", R"({"port":"$A","paused":1})", "missing boolean field 'paused'"},
    // Linked control.
    {"set_linked_control", R"({"enabled":"yes"})", "missing boolean field 'enabled'", root_json("/enabled"), "false"},
    {"set_linked_control", R"({"enabled":true,"source":{"port":"p1","segment_id":"s"}})",
     "segment_id requires output_id", root_json("/enabled"), "false"},
    {"set_linked_control", R"({"enabled":true,"source_scope":{"port":"$B"},"port":"$A"})", "",
     root_json("/state/selected"), "\"monochrome\""},
    {"set_linked_control", R"({"enabled":true,"port":"$A","source_port":" "})", "", root_json("/state/selected"),
     "\"Rainbow\""},
    // With linked control on the native methods still read and check their scope.
    {"update_scope_effect_params", R"({"port":"nowhere","params":{"speed":9}})", "Device not found", nullptr, "",
     true},
    {"set_scope_brightness", R"({"port":"nowhere","brightness":30})", "", root_json("/state/brightness"), "30", true},
    {"set_scope_brightness", R"({"brightness":30})", "missing string field 'port'", nullptr, "", true},
    {"set_scope_mode_paused", R"({"port":"nowhere","paused":true})", "", nullptr, "", true},
    {"reset_scope_audio_processing_settings", R"({"port":"nowhere"})", "", nullptr, "", true},
    {"reset_scope_audio_processing_settings", R"({"port":"nowhere","segment_id":"s"})",
     "segment_id requires output_id", nullptr, "", true},
    // The simple profile's audio lock comes first.
    {"set_scope_audio_processing_settings", R"({})", "Audio preprocessing settings are fixed in simple mode.", nullptr,
     "", false, true},
    {"reset_scope_audio_processing_settings", R"({"port":"$A"})",
     "Audio preprocessing settings are fixed in simple mode.",
     [](Scene& s) { return std::to_string(config_a(s).audio_settings.amplitude); }, "50.000000", false, true},
    {"get_scope_audio_processing_settings", R"({"port":"$A"})", "", nullptr, "", false, true},
};

TEST(NativeScopesArguments, EachBindingRuleInItsOrder) {
  for (const auto& row : ARG_ROWS) {
    SCOPED_TRACE(std::string(row.method) + " " + row.args);
    Scene scene(row.linked);
    // The lock is global state, so it is lifted straight after the call. Later rows, probes and
    // tests then run unlocked.
    processing::set_audio_processing_config_locked(row.audio_locked);
    const auto reply = scene.call(row.method, row.args);
    processing::set_audio_processing_config_locked(false);
    // A successful call counts as the empty error, matching rows whose error is "".
    const std::string error = reply ? std::string() : reply.error();
    // A trailing '*' makes the expectation a prefix: the star is dropped and the error must start
    // with the rest.
    if (row.error.ends_with('*')) {
      EXPECT_TRUE(error.starts_with(row.error.substr(0, row.error.size() - 1))) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
    // A failing row must announce no device change, whatever it wrote.
    if (!row.error.empty()) {
      EXPECT_EQ(scene.devices.observed().devices_changed, 0u);
    }
    // Rows without a probe check only the error text and the announcements.
    if (row.probe) {
      EXPECT_EQ(row.probe(scene), row.probed);
    }
  }
}

// A change the manager made is saved and announced even when the operation then fails; a failure
// before any change saves and announces nothing.
TEST(NativeScopesFailures, WhatTheManagerChangedIsSavedAndAnnounced) {
  // Each case calls set_scope_effect with an effect and params together. The observed files and
  // A's device-level selection afterwards tell whether the switch was saved before the params
  // failed.
  struct Case {
    const char* args;
    std::string error;
    Observed observed;
    std::string effect;  // A's own selection afterwards
  };
  const std::vector<Case> cases = {
      // "params" is checked before the switch.
      {R"({"port":"$A","effect_id":"monochrome","params":5})", "Params must be a JSON object",
       obs({}, 0, false, false, false), "Rainbow"},
      {R"({"port":"$A","effect_id":"monochrome","params":null})", "Params must be a JSON object",
       obs({}, 0, false, false, false), "Rainbow"},
      // Cleared, then nothing to tune: the cleared selection is saved and announced.
      {R"({"port":"$A","effect_id":null,"params":{"speed":5}})", "No active effect in this scope hierarchy", SCOPE_A,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Linked control stays off here, so any save lands on A's own file.
    Scene scene(false);
    const auto reply = scene.call("set_scope_effect", c.args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(scene.devices.observed(), c.observed);
    // effect_of_a(false) reads the device-level selection, which starts as Rainbow in these
    // Scenes.
    EXPECT_EQ(effect_of_a(false)(scene), c.effect);
  }
}

// With real render threads: the kit controllers' frames show what the extension chose.
TEST(NativeScopesFrames, ShowTheChosenEffectAndBrightness) {
  using ::test_support::ScopeDevices;
  // frames_show compares the kit controller's frames with the paint dimmed to the given
  // brightness.
  Scene scene(false);
  ASSERT_TRUE(scene.call("set_effect", R"({"port":"$A","effect_id":"monochrome"})"));
  ASSERT_TRUE(scene.call("set_brightness", R"({"port":"$A","brightness":40})"));
  EXPECT_TRUE(ScopeDevices::frames_show(*scene.devices.script_a,
                                        ScopeDevices::dimmed(::test_support::MONOCHROME_PAINT, 40)));
  // Linked control on from A: every device follows the root.
  ASSERT_TRUE(scene.call("set_linked_control", R"({"enabled":true,"source":{"port":"$A"}})"));
  ASSERT_TRUE(scene.call("set_scope_effect", R"({"port":"$B","effect":"Rainbow"})"));
  ASSERT_TRUE(scene.call("set_scope_brightness", R"({"port":"$B","brightness":60})"));
  // Both devices must show Rainbow at 60, the values sent to B alone.
  const auto rainbow = ScopeDevices::dimmed(::test_support::RAINBOW_PAINT, 60);
  EXPECT_TRUE(ScopeDevices::frames_show(*scene.devices.script_a, rainbow));
  EXPECT_TRUE(ScopeDevices::frames_show(*scene.devices.script_b, rainbow));
}

TEST(NativeScopesArguments, AllDevicesPowerRepliesTheSwitchedPorts) {
  Scene scene(false);
  auto reply = scene.call("set_all_devices_power", R"({"is_off":false})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The ports come back in no fixed order, so both lists are sorted before comparing.
  auto ports = (*reply)["affected_ports"].get<std::vector<std::string>>();
  std::sort(ports.begin(), ports.end());
  std::vector<std::string> expected = {scene.devices.port_a, scene.devices.port_b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ports, expected);
  // affected_ports is the reply's only member.
  EXPECT_EQ(reply->size(), 1u);
  // The two names of the audio device state are one method.
  EXPECT_EQ(*scene.call("get_scope_audio_device_state", R"({"port":"$A"})"),
            *scene.call("get_scope_audio_device_index", R"({"port":"$A"})"));
}

}  // namespace
}  // namespace plugin::extension::native
