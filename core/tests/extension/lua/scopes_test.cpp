// The scope group of `ext`: where each change lands with linked control off and on, which files
// it rewrites and how often the devices are announced; the argument rules of the Lua binding; the
// failure paths that still save what the manager changed.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extension/lua/ext_support.h"
#include "extension/lua/groups.h"
#include "kit/scope_devices.h"
#include "resource/audio/processing.h"

namespace lua_extension::test {
namespace {

using Observed = ::test_support::ScopeDevices::Observed;

// Two kit devices, "A" and "B" (globals A and B hold their ports), and `ext`.
class ExtScopes : public ExtTest {
 public:
  using ExtTest::eval;

  void prepare(bool linked) {
    install_ok();
    devices.emplace(profile, broadcaster, linked);
    ASSERT_TRUE(run("A = '" + devices->port_a + "' B = '" + devices->port_b + "'").has_value());
    devices->mark();
  }
  ~ExtScopes() override { profile.release_devices(); }

  std::optional<::test_support::ScopeDevices> devices;
};

struct PersistRow {
  const char* call;
  Observed off;  // with linked control off
  Observed on;   // with linked control on, seeded from A
};

// Files written, "devices-changed" sent, then whether A, B and the linked-control root changed.
Observed obs(std::set<std::string> written, std::size_t events, bool a, bool b, bool root) {
  return {std::move(written), events, a, b, root};
}

const Observed SCOPE_A = obs({"A"}, 1, true, false, false);
const Observed RESEED_FROM_A = obs({"A", "core.json"}, 1, true, true, true);
const Observed ROOT = obs({"core.json"}, 1, true, true, true);

const std::vector<PersistRow> PERSIST_ROWS = {
    {"ext.set_scope_effect({port = A}, 'monochrome')", SCOPE_A, RESEED_FROM_A},
    {"ext.set_effect(A, nil, 'monochrome')", SCOPE_A, RESEED_FROM_A},
    {"ext.update_scope_effect_params({port = A}, {speed = 5})", SCOPE_A, ROOT},
    {"ext.update_effect_params(A, {speed = 5})", SCOPE_A, ROOT},
    {"ext.reset_scope_effect_params({port = A})", SCOPE_A, ROOT},
    {"ext.set_scope_mode_paused({port = A}, true)", SCOPE_A, ROOT},
    {"ext.set_scope_power({port = A}, true)", SCOPE_A, SCOPE_A},
    {"ext.set_all_devices_power(true)", obs({"A", "B"}, 1, true, true, false), obs({"A", "B"}, 1, true, true, false)},
    {"ext.set_scope_brightness({port = A}, 40)", SCOPE_A, ROOT},
    {"ext.set_brightness(A, 40)", SCOPE_A, ROOT},
    {"ext.flip_scope_layout({port = A}, 'horizontal')", SCOPE_A, SCOPE_A},
    {"ext.set_scope_screen_index({port = A}, 1)", SCOPE_A, ROOT},
    {"ext.set_scope_screen_region({port = A}, {kind = 'top'})", SCOPE_A, ROOT},
    {"ext.set_scope_audio_device_index({port = A}, 2)", SCOPE_A, ROOT},
    {"ext.set_scope_audio_processing_settings({port = A}, {amplitude = 60, averageMode = 'binning', averageSize = 8,"
     " windowMode = 'none', decay = 80, filterConstant = 1, normalizationOffset = 0.04, normalizationScale = 0.5})",
     SCOPE_A, ROOT},
    {"ext.reset_scope_audio_processing_settings({port = A})", SCOPE_A, ROOT},
    // Switching: on from B with linked control off, off with it on.
    {"ext.set_linked_control(not ext.get_linked_control().enabled, {port = B})", obs({"core.json"}, 1, true, true, true),
     obs({"core.json"}, 1, false, false, false)},
};

class ExtScopesPersist : public ExtScopes, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(ExtScopesPersist, EachChangeLandsWhereTheTableSays) {
  const auto& [index, linked] = GetParam();
  const auto& row = PERSIST_ROWS[index];
  prepare(linked);
  auto ran = run(row.call);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const auto expected = linked ? row.on : row.off;
  const auto seen = devices->observed();
  EXPECT_EQ(seen.written, expected.written);
  EXPECT_EQ(seen.devices_changed, expected.devices_changed);
  EXPECT_EQ(seen.a_changed, expected.a_changed);
  EXPECT_EQ(seen.b_changed, expected.b_changed);
  EXPECT_EQ(seen.root_changed, expected.root_changed);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, ExtScopesPersist,
                         ::testing::Combine(::testing::Range<std::size_t>(0, PERSIST_ROWS.size()), ::testing::Bool()),
                         [](const auto& info) {
                           std::string call = PERSIST_ROWS[std::get<0>(info.param)].call;
                           std::string name = call.substr(4, call.find('(') - 4);
                           return std::to_string(std::get<0>(info.param)) + "_" + name +
                                  (std::get<1>(info.param) ? "_linked" : "_unlinked");
                         });

// The group installs its functions in its fixed order: seen through a table that records each new
// key as it is set.
TEST_F(ExtScopes, TheGroupIsInstalledInItsOrder) {
  ASSERT_TRUE(run("names = {} proxy = setmetatable({}, {__newindex = function(t, k, v) "
                  "names[#names + 1] = k rawset(t, k, v) end})"));
  lua_getglobal(L(), "proxy");
  lua_pushnil(L());  // the context: the functions are installed, not called
  const Installer into(L(), -2, -1);
  ASSERT_TRUE(register_scopes(into).has_value());
  lua_settop(L(), 0);
  EXPECT_EQ(eval("table.concat(names, ' ')"),
            "get_scope_screen_state get_scope_audio_device_state get_scope_audio_device_index "
            "get_scope_audio_processing_settings get_linked_control set_linked_control set_all_devices_power "
            "flip_scope_layout set_scope_screen_index set_scope_screen_region set_scope_audio_device_index "
            "set_scope_audio_processing_settings reset_scope_audio_processing_settings set_scope_effect "
            "update_scope_effect_params update_effect_params reset_scope_effect_params set_scope_mode_paused "
            "set_scope_power set_scope_brightness set_brightness set_effect");
  // The two names of the audio device state are two functions.
  EXPECT_EQ(eval("proxy.get_scope_audio_device_state ~= proxy.get_scope_audio_device_index"), "true");
}

// ---- argument rules ----------------------------------------------------------------------------------

using Probe = std::function<std::string(ExtScopes&)>;

struct ArgRow {
  const char* code;
  std::string error;  // "" when the call succeeds; a trailing "*" matches the beginning only
  Probe probe = nullptr;
  std::string probed = {};  // what the probe gives afterwards
  bool linked = false;
  bool audio_locked = false;
};

Probe lua(std::string expression) {
  return [expression = std::move(expression)](ExtScopes& t) { return t.eval(expression); };
}
Probe brightness_of_a() {
  return [](ExtScopes& t) { return std::to_string(t.devices->config(t.devices->port_a).brightness); };
}
Probe effect_of_a(bool output) {
  return [output](ExtScopes& t) {
    const auto config = t.devices->config(t.devices->port_a);
    const auto& mode = output ? config.outputs.at(0).mode : config.mode;
    return mode.selected_effect ? mode.selected_effect->effect_id : std::string("none");
  };
}
Probe power_of_a() {
  // Power lives on the scopes that render: the outputs.
  return [](ExtScopes& t) {
    return std::string(t.devices->config(t.devices->port_a).outputs.at(0).power.off ? "off" : "on");
  };
}
Probe root_brightness() {
  return [](ExtScopes& t) { return std::to_string(t.devices->root().brightness); };
}

const std::vector<ArgRow> ARG_ROWS = {
    // Brightness: a whole number 0 to 255, stored as at most 100.
    {"ext.set_scope_brightness({port = A}, 150)", "", brightness_of_a(), "100"},
    {"ext.set_scope_brightness({port = A}, 42.9)", "", brightness_of_a(), "42"},
    {"ext.set_scope_brightness({port = A}, 300)", "bad argument #2*", brightness_of_a(), "100"},
    {"ext.set_scope_brightness({port = A}, -5)", "bad argument #2*", brightness_of_a(), "100"},
    {"ext.set_scope_brightness('A', 5)", "bad argument #1*", brightness_of_a(), "100"},
    {"ext.set_brightness(A, 7)", "", brightness_of_a(), "7"},
    // Power: the truth of the second argument; none switches on.
    {"ext.set_scope_power({port = A}, 'yes')", "", power_of_a(), "off"},
    {"ext.set_scope_power({port = A}, true) ext.set_scope_power({port = A})", "", power_of_a(), "on"},
    {"ext.set_scope_power({port = A}, true, {skip_transition = 1})", "", power_of_a(), "off"},
    {"ext.set_scope_power({port = A}, true, 5)", "bad argument #3*", power_of_a(), "on"},
    {"assert(#ext.set_all_devices_power() == 2)", "", power_of_a(), "on"},
    {"assert(#ext.set_all_devices_power('off') == 2)", "", power_of_a(), "off"},
    // Flips: the scope first, then the exact axis.
    {"ext.flip_scope_layout({port = A}, 'Vertical')", "invalid axis: Vertical"},
    {"ext.flip_scope_layout({port = A, segment_id = 's'}, 'Vertical')",
     "segment_id requires output_id in extension scope"},
    {"ext.flip_scope_layout({port = A}, ' horizontal')", "invalid axis:  horizontal"},
    // Sources: a negative index fails before the scope table is read.
    {"ext.set_scope_screen_index({port = A, segment_id = 's'}, -1)", "screen_index must be >= 0"},
    {"ext.set_scope_audio_device_index({port = A}, -1)", "audio_device_index must be >= 0"},
    {"ext.set_scope_screen_index({port = A}, 2)", "", lua("ext.get_scope_screen_state({port = A}).selected_index"), "2"},
    {"ext.set_scope_audio_device_index({port = A, output_id = 'main'}, 3) "
     "ext.set_scope_audio_device_index({port = A, output_id = 'main'}, nil)",
     "", lua("ext.get_scope_audio_device_state({port = A, output_id = 'main'}).selected_index"), "nil"},
    {"ext.set_scope_screen_region({port = A}, {kind = 'top'})", "",
     lua("ext.get_scope_screen_state({port = A}).selected_region.kind"), "top"},
    {"ext.set_scope_screen_region({port = A}, {kind = 'diagonal'})", "invalid screen region: *"},
    {"ext.set_scope_screen_region({port = A, segment_id = 's'}, 5)", "invalid screen region: *"},
    {"ext.set_scope_audio_processing_settings({port = A}, 5)", "invalid audio settings: *"},
    {"ext.set_scope_audio_processing_settings({port = A}, {amplitude = 0/0})", "non-finite float"},
    {"ext.reset_scope_audio_processing_settings({port = A})", "",
     lua("ext.get_scope_audio_processing_settings({port = A}).value.amplitude"), "100.0"},
    {"ext.get_scope_audio_device_state({port = 'nowhere'})", "Device not found"},
    {"ext.get_scope_audio_device_state({port = A})", "",
     lua("ext.json_encode(ext.get_scope_audio_device_state({port = A})) == "
         "ext.json_encode(ext.get_scope_audio_device_index({port = A}))"),
     "true"},
    // Effects.
    {"ext.set_scope_effect({port = A, segment_id = 's'}, 'monochrome')",
     "segment_id requires output_id in extension scope", effect_of_a(false), "Rainbow"},
    {"ext.set_scope_effect({port = A}, 'monochrome', nil, {immediate = true})", "", effect_of_a(false), "monochrome"},
    {"ext.set_scope_effect({port = A}, 'monochrome', nil, {skip_transition = setmetatable({}, {})}, 1)", "",
     effect_of_a(false), "monochrome"},
    {"ext.set_scope_effect({port = A}, 'nope')", "Effect 'nope' not found", effect_of_a(false), "Rainbow"},
    {"ext.set_effect(A, nil, nil)", "bad argument #3*", effect_of_a(false), "Rainbow"},
    {"ext.set_effect(A, '  ', 'monochrome')", "", effect_of_a(false), "monochrome"},
    {"ext.set_scope_effect({port = A, output_id = 'main'}, 'monochrome') "
     "ext.set_scope_effect({port = A, output_id = 'main'}, nil)",
     "", effect_of_a(true), "none"},
    {"ext.update_scope_effect_params({port = A}, 3)", "Params must be a JSON object"},
    {"ext.update_scope_effect_params({port = A})", "Params must be a JSON object"},
    {"ext.set_scope_mode_paused({port = A}, true) ext.set_scope_mode_paused({port = A})", "",
     [](ExtScopes& t) { return std::to_string(t.devices->config(t.devices->port_a).mode.paused); }, "0"},
    // Linked control: the truth of the first argument, a source table read as a scope.
    {"ext.set_linked_control('no')", "", lua("ext.get_linked_control().enabled"), "true"},
    {"ext.set_linked_control(true, {port = A, segment_id = 's'})", "segment_id requires output_id in extension scope",
     lua("ext.get_linked_control().enabled"), "false"},
    {"ext.set_linked_control(true, 5)", "bad argument #2*", lua("ext.get_linked_control().enabled"), "false"},
    {"ext.set_linked_control(true, {port = A})", "", lua("ext.get_linked_control().state.selected"), "Rainbow"},
    // With linked control on the scope table of most changes is not read.
    {"ext.update_scope_effect_params({port = 'nowhere'}, {speed = 9})", "",
     lua("ext.get_linked_control().state.params.Rainbow.speed"), "9.0", true},
    {"ext.update_effect_params('nowhere', {speed = 9})", "", lua("ext.get_linked_control().state.params.Rainbow.speed"),
     "9.0", true},
    {"ext.reset_scope_effect_params({port = A, segment_id = 's'})", "segment_id requires output_id in extension scope",
     nullptr, "", true},
    {"ext.reset_scope_audio_processing_settings({port = 'nowhere'})", "", nullptr, "", true},
    {"ext.set_scope_brightness({port = 'nowhere'}, 30)", "", root_brightness(), "30", true},
    {"ext.set_brightness('nowhere', 130)", "", root_brightness(), "100", true},
    {"ext.set_scope_mode_paused({port = 'nowhere'}, true)", "", nullptr, "", true},
    {"ext.set_scope_screen_index({port = A, segment_id = 's'}, 1)", "", nullptr, "", true},
    {"ext.set_scope_power({port = A, segment_id = 's'}, true)", "segment_id requires output_id in extension scope",
     nullptr, "", true},
    // The simple profile's audio lock: after the argument types, before anything else; reads stay.
    {"ext.set_scope_audio_processing_settings({port = 'nowhere', segment_id = 's'}, 5)",
     "Audio preprocessing settings are fixed in simple mode.", nullptr, "", false, true},
    {"ext.reset_scope_audio_processing_settings({port = A})", "Audio preprocessing settings are fixed in simple mode.",
     [](ExtScopes& t) { return std::to_string(t.devices->config(t.devices->port_a).audio_settings.amplitude); },
     "50.000000", false, true},
    {"assert(ext.get_scope_audio_processing_settings({port = A}).value)", "", nullptr, "", false, true},
    {"ext.reset_scope_audio_processing_settings(5)", "bad argument #1*", nullptr, "", false, true},
    {"ext.reset_scope_audio_processing_settings({port = 'nowhere'})",
     "Audio preprocessing settings are fixed in simple mode.", nullptr, "", true, true},
};

class ExtScopesArguments : public ExtScopes, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ~ExtScopesArguments() override { processing::set_audio_processing_config_locked(false); }
};

TEST_P(ExtScopesArguments, EachBindingRuleInItsOrder) {
  const auto& row = ARG_ROWS[GetParam()];
  SCOPED_TRACE(row.code);
  prepare(row.linked);
  processing::set_audio_processing_config_locked(row.audio_locked);
  auto ran = run(row.code);
  const std::string error = ran ? std::string() : ran.error();
  if (row.error.ends_with('*')) {
    EXPECT_TRUE(error.starts_with(row.error.substr(0, row.error.size() - 1))) << error;
  } else {
    EXPECT_EQ(error, row.error);
  }
  // A refused call saves and announces nothing.
  if (!row.error.empty()) {
    EXPECT_EQ(devices->observed().devices_changed, 0u);
  }
  if (row.probe) {
    EXPECT_EQ(row.probe(*this), row.probed);
  }
}

// A change the manager made is saved and announced even when the operation then fails; a failure
// before any change saves and announces nothing.
TEST_F(ExtScopes, WhatTheManagerChangedIsSavedAndAnnounced) {
  prepare(false);
  // "params" is converted and checked before the switch.
  EXPECT_EQ(error_of("ext.set_scope_effect({port = A}, 'monochrome', 5)"), "Params must be a JSON object");
  EXPECT_EQ(error_of("ext.set_effect(A, nil, 'monochrome', 'fast')"), "Params must be a JSON object");
  EXPECT_EQ(error_of("ext.set_scope_effect({port = A}, 'monochrome', {speed = 0/0})"), "non-finite float");
  EXPECT_EQ(devices->observed(), obs({}, 0, false, false, false));
  EXPECT_EQ(effect_of_a(false)(*this), "Rainbow");
  // Cleared, then nothing to tune: the cleared selection is saved and announced.
  EXPECT_EQ(error_of("ext.set_scope_effect({port = A}, nil, {speed = 5})"), "No active effect in this scope hierarchy");
  EXPECT_EQ(devices->observed(), SCOPE_A);
  EXPECT_EQ(effect_of_a(false)(*this), "none");
}

// With real render threads: the kit controllers' frames show what the extension chose.
TEST_F(ExtScopes, FramesShowTheChosenEffectAndBrightness) {
  using ::test_support::ScopeDevices;
  prepare(false);
  ASSERT_TRUE(run("ext.set_scope_effect({port = A}, 'monochrome') ext.set_scope_brightness({port = A}, 40)"));
  EXPECT_TRUE(ScopeDevices::frames_show(*devices->script_a, ScopeDevices::dimmed(::test_support::MONOCHROME_PAINT, 40)));
  EXPECT_TRUE(ScopeDevices::frames_show(*devices->script_b, ::test_support::MONOCHROME_PAINT));
  // Linked control on from A: every device follows the root.
  ASSERT_TRUE(run("ext.set_linked_control(true, {port = A}) ext.set_scope_effect({port = B}, 'Rainbow')"
                  " ext.set_brightness(B, 40)"));
  const auto rainbow = ScopeDevices::dimmed(::test_support::RAINBOW_PAINT, 40);
  EXPECT_TRUE(ScopeDevices::frames_show(*devices->script_a, rainbow));
  EXPECT_TRUE(ScopeDevices::frames_show(*devices->script_b, rainbow));
}

INSTANTIATE_TEST_SUITE_P(Lua, ExtScopesArguments, ::testing::Range<std::size_t>(0, ARG_ROWS.size()));

}  // namespace
}  // namespace lua_extension::test
