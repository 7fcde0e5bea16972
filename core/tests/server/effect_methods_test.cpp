// The effect, linked-control and LED edit preview methods over a loopback connection.

#include <gtest/gtest.h>

#include "kit/eventually.h"
#include "manager/operations/device_records.h"
#include "server/method_fixture.h"

namespace server::testing {
namespace {

// EffectMethodsTest adds helpers on top of MethodTest that read the frames a device's fake
// controller was sent and the effect the manager records for a device.
class EffectMethodsTest : public MethodTest {
 protected:
  // The first LED of the newest frame the device's controller was sent.
  std::optional<interface::Color> last_colour(const std::string& port) {
    // The lambda runs on the port's FakeControllerScript, and its optional colour is what the call
    // returns.
    return script(port)->with([](interface::test_support::FakeControllerScript& s) -> std::optional<interface::Color> {
      // Each level is checked before it is indexed. A device that has not been sent a frame yet, a
      // frame with no outputs, or an output with no colours gives nullopt instead of an
      // out-of-range read.
      if (s.frames.empty() || s.frames.back().frame.outputs.empty() || s.frames.back().frame.outputs[0].colors.empty()) {
        return std::nullopt;
      }
      // Only the newest frame's first output and first LED are compared. That is enough because
      // the fake rainbow paints every LED one colour; for example, {200, 100, 50} at brightness 50
      // shows here as {100, 50, 25}.
      return s.frames.back().frame.outputs[0].colors[0];
    });
  }
  // Frames reach the fake controller on their own schedule, so shows polls last_colour until it
  // matches, for up to 20 seconds. It returns false on timeout so the caller's EXPECT_TRUE reports
  // it.
  bool shows(const std::string& port, interface::Color colour) {
    return test_support::eventually([&] { return last_colour(port) == colour; }, std::chrono::seconds(20));
  }
  // This reads the effective effect id of the device's first output from the manager's record. The
  // port must name a known device, because get_device's result is dereferenced directly, and at(0)
  // throws if the device has no outputs.
  std::optional<std::string> effect_of(const std::string& port) {
    return manager::get_device(m(), port)->outputs.at(0).mode.effective_effect_id;
  }
};

// The catalogue keeps the order Rainbow, monochrome, mirror, and the turn-off entry is not listed.
// Mirror, at index 2, carries the screen:capture permission.
TEST_F(EffectMethodsTest, GetEffectsListsTheCatalogueWithoutTurnOff) {
  const auto effects = json::parse(call("get_effects"));
  std::vector<std::string> ids;
  // Each id converts implicitly from the JSON string into std::string.
  for (const auto& effect : effects) ids.push_back(effect["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"Rainbow", "monochrome", "mirror"}));
  EXPECT_EQ(effects[2]["permissions"], json::array({"screen:capture"}));
}

// As these rows use them, a row's fourth field lists the events announced and its fifth lists the
// files saved: "A" and "B" are the device files and "core.json" is the core settings.
TEST_F(EffectMethodsTest, RowsOfTheNormalRoute) {
  const std::string& a = port_a;
  // With linked control off, each change is saved only to the named device's file. Rows that fail
  // validation or name an unknown port save nothing. A non-boolean paused ("yes") is still
  // accepted and saved.
  run({
      {"set_effect", {{"effectId", "Rainbow"}}, "Missing param: port"},
      {"set_effect", {{"port", a}}, "Missing param: effectId"},
      {"set_effect", {{"port", "nope"}, {"effectId", "Rainbow"}}, "Device not found"},
      {"set_effect", {{"port", a}, {"effectId", "Rainbow"}}, "null", {}, {"A"}},
      {"set_scope_effect", {{"port", port_b}, {"outputId", "main"}, {"effectId", "monochrome"}}, "null", {}, {"B"}},
      {"update_effect_params", {{"port", a}, {"params", 5}}, "Params must be a JSON object"},
      {"update_effect_params", {{"port", a}, {"params", {{"speed", 7}}}}, "null", {}, {"A"}},
      {"update_scope_effect_params", {{"params", json::object()}}, "Missing param: port"},
      {"update_scope_effect_params", {{"port", a}, {"segmentId", "s"}}, "Invalid scope: segment_id requires output_id"},
      {"set_scope_mode_paused", {{"port", a}, {"paused", true}}, "null", {}, {"A"}},
      {"set_scope_mode_paused", {{"port", a}, {"paused", "yes"}}, "null", {}, {"A"}},
      {"reset_scope_effect_params", {{"port", "nope"}}, "Device not found"},
      {"get_linked_control", {}, R"({"enabled":false})"},
      {"set_scope_effect", {{"port", port_b}, {"outputId", "main"}}, "null", {}, {"B"}},
  });
  // A keeps Rainbow from the set_effect row, because changing its params and pausing leave the
  // effect id alone.
  EXPECT_EQ(effect_of(port_a), "Rainbow");
  // B's monochrome was cleared by the last row, a set_scope_effect call without an effectId.
  EXPECT_EQ(effect_of(port_b), std::nullopt);
  // No row on this route saved the core settings; get_linked_control only reads them.
  EXPECT_EQ(core_json(), nullptr);
}

TEST_F(EffectMethodsTest, TheLinkedRouteChangesTheRootAndEveryDevice) {
  // Every device is switched off first, so the test can show later that a linked set_effect powers
  // them back on.
  EXPECT_EQ(call("set_all_devices_power", {{"off", true}}), "null");
  // Linked control is stored directly in the manager, so no set_linked_control save or event comes
  // before the rows.
  m().linked_control.store(true);
  // On this route a port is still required, but its value is not looked up ("any" works), and
  // every change goes to core.json. Pausing fails while the root has no effect selected.
  run({
      {"set_scope_effect", {{"effectId", "Rainbow"}}, "Missing param: port"},
      {"update_scope_effect_params", {{"params", json::object()}}, "Missing param: port"},
      {"set_scope_mode_paused", {{"port", "any"}, {"paused", true}}, "No active linked-control effect"},
      {"set_scope_effect", {{"port", "any"}}, "null", {}, {"core.json"}},
      {"set_effect", {{"port", "any"}, {"effectId", "Rainbow"}}, "null", {}, {"core.json"}},
      {"update_effect_params", {{"port", "any"}, {"params", 5}}, "Params must be a JSON object"},
      {"update_scope_effect_params", {{"port", "any"}, {"params", {{"speed", 2}}}}, "null", {}, {"core.json"}},
      {"reset_scope_effect_params", {{"port", "any"}}, "null", {}, {"core.json"}},
      {"set_scope_mode_paused", {{"port", "any"}, {"paused", false}}, "null", {}, {"core.json"}},
  });
  EXPECT_EQ(core_json()["linkedControl"], true);
  EXPECT_EQ(core_json()["linkedControlState"]["selected"], "Rainbow");
  // Every device follows the root's selected effect and is powered on again.
  for (const auto& port : {port_a, port_b}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(effect_of(port), "Rainbow");
    EXPECT_FALSE(manager::get_device(m(), port)->power.effective_is_off);
  }
  // Without an effect id the root is cleared and the devices' power stays as it is.
  EXPECT_EQ(call("set_all_devices_power", {{"off", true}}), "null");
  EXPECT_EQ(call("set_scope_effect", {{"port", "any"}}), "null");
  // A stays off, which shows that clearing the root does not switch power on.
  EXPECT_TRUE(manager::get_device(m(), port_a)->power.effective_is_off);
}

// Every switch saves the core settings and announces the devices; only JSON true switches on.
TEST_F(EffectMethodsTest, LinkedControlSwitchesSaveAndAnnounce) {
  // This is the one event that every set_linked_control row must announce.
  const std::vector<std::string> changed = {"devices-changed"};
  // "yes" is not JSON true, so linked control stays off, yet the call still saves and announces.
  // An unknown sourcePort does not make the call fail.
  run({
      {"set_linked_control", {{"enabled", "yes"}}, "null", changed, {"core.json"}},
      {"get_linked_control", {}, R"({"enabled":false})"},
      {"set_linked_control", {{"enabled", true}, {"sourcePort", "nope"}}, "null", changed, {"core.json"}},
      {"get_linked_control", {}, R"({"enabled":true})"},
  });
  EXPECT_EQ(core_json()["linkedControl"], true);
  // With an empty params object, enabled is absent, and that switches linked control off.
  EXPECT_EQ(call("set_linked_control", json::object()), "null");
  EXPECT_EQ(core_json()["linkedControl"], false);
}

// Brightness by both routes, seen in the frames the controllers were sent.
TEST_F(EffectMethodsTest, BrightnessReachesTheDevicesByTheirRoute) {
  // The fake rainbow paints this colour, so brightness scaling can be read straight from the first
  // LED.
  rainbow->paint = {200, 100, 50};
  EXPECT_EQ(call("set_effect", {{"port", port_a}, {"effectId", "Rainbow"}}), "null");
  EXPECT_EQ(call("set_effect", {{"port", port_b}, {"effectId", "Rainbow"}}), "null");
  EXPECT_TRUE(shows(port_a, {200, 100, 50}));
  // With linked control on and A as the source, the next set_effect and set_brightness calls
  // change the root, not A.
  EXPECT_EQ(call("set_linked_control", {{"enabled", true}, {"sourcePort", port_a}}), "null");
  EXPECT_EQ(call("set_effect", {{"port", port_a}, {"effectId", "Rainbow"}}), "null");
  // Brightness 50 on the linked route is saved only to core.json and halves each channel on both
  // devices: {200, 100, 50} becomes {100, 50, 25}.
  EXPECT_EQ(call("set_brightness", {{"port", port_a}, {"brightness", 50}}), "null");
  EXPECT_EQ(last_written, std::set<std::string>{"core.json"});
  EXPECT_TRUE(shows(port_a, {100, 50, 25}));
  EXPECT_TRUE(shows(port_b, {100, 50, 25}));
  // Off again, the devices keep the root's setup; A gets its own effect back and then full brightness.
  EXPECT_EQ(call("set_linked_control", {{"enabled", false}}), "null");
  EXPECT_EQ(call("set_effect", {{"port", port_a}, {"effectId", "Rainbow"}}), "null");
  // Brightness 300 gives the unscaled colour, the same as full brightness. Now that linked control
  // is off, the change is saved to A's file alone.
  EXPECT_EQ(call("set_brightness", {{"port", port_a}, {"brightness", 300}}), "null");
  EXPECT_EQ(last_written, std::set<std::string>{"A"});
  EXPECT_TRUE(shows(port_a, {200, 100, 50}));
  // B keeps the halved colour it took from the root.
  EXPECT_TRUE(shows(port_b, {100, 50, 25}));
}

// "mirror" captures the screen, so its switch answers only once it is ready; one that never gets
// ready fails and leaves the device as it was: the device goes back to its configuration before the
// switch, which is saved again unchanged and announced.
TEST_F(EffectMethodsTest, ACaptureEffectIsSwitchedOnlyOnceReady) {
  EXPECT_EQ(call("set_effect", {{"port", port_a}, {"effectId", "Rainbow"}}), "null");
  // This is A's file with Rainbow, captured before the failing switch so the rollback can be
  // compared byte for byte.
  const json stored = device_file(port_a);
  // A ready_after_ticks of nullopt means the mirror effect never becomes ready.
  mirror->with([](test_support::FakeEffectRecord& r) { r.ready_after_ticks = std::nullopt; });
  // The call waits for readiness and gives up with the 5-second timeout message.
  EXPECT_EQ(call("set_effect", {{"port", port_a}, {"effectId", "mirror"}}), "Effect switch timeout (5s)");
  // The rollback rewrites A's file with its earlier content, announces devices-changed, and
  // restores Rainbow as the effect.
  EXPECT_EQ(last_written, std::set<std::string>{"A"});
  EXPECT_EQ(device_file(port_a), stored);
  EXPECT_EQ(event_names(), std::vector<std::string>{"devices-changed"});
  EXPECT_EQ(effect_of(port_a), "Rainbow");
  // A ready_after_ticks of 0 means mirror is ready at once, so the scope switch on output main
  // answers null.
  mirror->with([](test_support::FakeEffectRecord& r) { r.ready_after_ticks = 0; });
  EXPECT_EQ(call("set_scope_effect", {{"port", port_a}, {"outputId", "main"}, {"effectId", "mirror"}}), "null");
  EXPECT_EQ(last_written, std::set<std::string>{"A"});
  EXPECT_EQ(effect_of(port_a), "mirror");
}

TEST_F(EffectMethodsTest, PreviewRowsAndLimits) {
  const std::string& a = port_a;
  // target builds the three required params and then merges extra over them, so extra can add keys
  // or replace one, as the sessionId "s2" row does.
  auto target = [&](json extra = json::object()) {
    json params = {{"port", a}, {"outputId", "main"}, {"sessionId", "s1"}};
    params.update(extra);
    return params;
  };
  // Each required param is reported when it is absent. The offset is checked before colours, so an
  // offset of 65537 fails even without colours. Colours must be [r, g, b] arrays or {r, g, b}
  // objects with channels up to 255, and at most 65536 of them. An offset of -1 is accepted. An
  // offset of 65536 passes the maximum but lies outside the preview range. After
  // end_led_edit_preview the session no longer exists.
  run({
      {"begin_led_edit_preview", {{"port", a}}, "Missing param: outputId"},
      {"begin_led_edit_preview", {{"port", a}, {"outputId", "main"}}, "Missing param: sessionId"},
      {"begin_led_edit_preview", {{"outputId", "main"}, {"sessionId", "s1"}}, "Missing param: port"},
      {"begin_led_edit_preview", target(), "null"},
      {"update_led_edit_preview", target({{"offset", 65537}, {"colors", json::array()}}),
       "offset 65537 exceeds maximum 65536"},
      {"update_led_edit_preview", target({{"offset", 65537}}), "offset 65537 exceeds maximum 65536"},
      {"update_led_edit_preview", target(), "Missing param: colors"},
      {"update_led_edit_preview", target({{"colors", nullptr}}), "Invalid colors: *"},
      {"update_led_edit_preview", target({{"colors", {{256, 0, 0}}}}), "Invalid colors: *"},
      {"update_led_edit_preview", target({{"colors", json::array({json::array({1, 2, 3}), 5})}}), "Invalid colors: *"},
      {"update_led_edit_preview", target({{"colors", std::vector<json>(65537, json::array({0, 0, 0}))}}),
       "colors length 65537 exceeds maximum 65536"},
      {"update_led_edit_preview",
       target({{"offset", -1}, {"colors", json::array({json::array({255, 0, 0}), {{"r", 0}, {"g", 255}, {"b", 0}}})}}),
       "null"},
      {"update_led_edit_preview", target({{"offset", 65536}, {"colors", json::array({json::array({1, 1, 1})})}}),
       "LED edit preview offset exceeds preview range"},
      {"keepalive_led_edit_preview", target({{"sessionId", "s2"}}), "LED edit preview session id mismatch"},
      {"keepalive_led_edit_preview", target(), "null"},
      {"end_led_edit_preview", target(), "null"},
      {"keepalive_led_edit_preview", target(), "LED edit preview session not found"},
  });
}

}  // namespace
}  // namespace server::testing
