/*
 * Tests the mode-policy functions that move the STRAND controller's settings map between software
 * mode, hardware mode and a dark hardware state used for power off. The table test feeds
 * apply_power_transition_for_config with before and after maps built by the helpers. dark() stores
 * a snapshot of the previous settings under a restore key, and switching on merges that snapshot
 * back. Other tests cover loop-effect parsing, detecting the dark state, adding the hardware flag
 * to patches, snapshots and set_setting. A fixture test pushes software mode to a fake device and
 * reads what its script recorded.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kit/strand_hid_controller.h"
#include "kit/temp_profile.h"
#include "manager/mode_policy/mode_policy.h"
#include "manager/runner_lifecycle.h"

namespace mode_policy {
namespace {

using interface::test_support::strand_hid_controller;
using interface::test_support::strand_hid_settings;
using nlohmann::json;

// Only this controller id, with hardware_enabled among its declared params, is ever changed by the
// policy; OtherControllersAreNeverChanged checks the other side.
constexpr std::string_view STRAND = "corvane_strand_hid";

// One row of the power state table: the map before, whether power is switched off, the expected
// map after, and whether the call should report a change.
struct PowerCase {
  const char* name;
  Settings before;
  bool off;
  Settings after;
  bool changed;
};

// Hardware mode showing one effect on channel "1"; the loop effect is the value a dark phase must
// store and later restore.
Settings hardware_on(int loop_effect) {
  return {{"hardware_enabled", true}, {"effect_scope", "single"}, {"target_channel", "1"}, {"loop_effect", loop_effect}};
}

// Lays the overrides over a copy before taking the snapshot, so a test can predict a stash whose
// values differ from the stored map, such as loop effect 4 in place of 0.
json stash_of(const Settings& settings, Settings overrides = {}) {
  Settings merged = settings;
  for (auto& [key, value] : overrides) merged[key] = value;
  return current_offline_settings_snapshot(merged);
}

// The expected dark map: hardware mode, loop scope, all channels, loop effect 0, restore mode
// "hardware_offline", and a snapshot of the settings from before power off.
Settings dark(const Settings& stashed_from) {
  return {{"hardware_enabled", true},
          {"effect_scope", "loop"},
          {"target_channel", "all"},
          {"loop_effect", 0},
          {"__corvane_power_restore_mode", "hardware_offline"},
          {"__corvane_power_restore_settings", current_offline_settings_snapshot(stashed_from)}};
}

TEST(ModePolicyTest, PowerTransitionsFollowTheStateTable) {
  const auto params = strand_hid_settings();
  const Settings on7 = hardware_on(7);
  const Settings dark7 = dark(on7);
  // Switching on from dark is expected to overwrite the dark map with the stashed values; the
  // restore keys stay, because the snapshot does not contain them.
  Settings restored7 = dark7;
  const json stash7 = current_offline_settings_snapshot(on7);
  for (auto& [key, value] : stash7.items()) restored7[key] = value;

  // A dark map without a stash. Switching it on is expected to apply a snapshot of the current map
  // with loop effect 4, which is the fallback read_loop_effect gives when nothing usable is
  // stored.
  Settings without_stash = {{"hardware_enabled", true}, {"loop_effect", 0}, {"__corvane_power_restore_mode", "hardware_offline"}};
  Settings restored_without_stash = without_stash;
  const json stash_without = stash_of(without_stash, {{"loop_effect", 4}});
  for (auto& [key, value] : stash_without.items()) restored_without_stash[key] = value;

  // Software-mode rows only record or keep the "software_online" restore mode and leave
  // hardware_enabled false. Switching a dark map off again, or switching on an already-on software
  // map, reports no change. A hardware map with no restore mode, switched on, falls to software
  // mode.
  const PowerCase cases[] = {
      {"software on, switched off", {{"hardware_enabled", false}}, true,
       {{"hardware_enabled", false}, {"__corvane_power_restore_mode", "software_online"}}, true},
      {"software off, switched on", {{"__corvane_power_restore_mode", "software_online"}}, false,
       {{"__corvane_power_restore_mode", "software_online"}, {"hardware_enabled", false}}, true},
      {"software on, switched on again", {{"hardware_enabled", false}}, false, {{"hardware_enabled", false}}, false},
      {"hardware on, switched off", on7, true, dark7, true},
      {"dark, switched on", dark7, false, restored7, true},
      {"dark, switched off again keeps the stash", dark7, true, dark7, false},
      {"dark without a stash, switched on", without_stash, false, restored_without_stash, true},
      {"hardware without a recorded mode, switched on", on7, false,
       [&] { Settings s = on7; s["hardware_enabled"] = false; return s; }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::DeviceConfig config;
    config.controller_settings = c.before;
    // The returned change flag and the resulting map are checked separately, because a call can
    // rewrite keys yet report false only when the map stays equal.
    EXPECT_EQ(apply_power_transition_for_config(STRAND, params, config, c.off), c.changed);
    EXPECT_EQ(config.controller_settings, c.after);
  }
  // Round trip: the loop effect 7 comes back after a dark phase.
  config::DeviceConfig config;
  config.controller_settings = on7;
  apply_power_transition_for_config(STRAND, params, config, true);
  EXPECT_EQ(config.controller_settings.at("loop_effect"), 0);
  EXPECT_EQ(config.controller_settings.at("__corvane_power_restore_settings").at("loop_effect"), 7);
  apply_power_transition_for_config(STRAND, params, config, false);
  EXPECT_EQ(config.controller_settings.at("loop_effect"), 7);
  EXPECT_EQ(config.controller_settings.at("hardware_enabled"), true);
}

TEST(ModePolicyTest, OtherControllersAreNeverChanged) {
  auto without_switch = strand_hid_settings();
  // Without a hardware_enabled param, the controller counts as having no hardware switch, even
  // though its id matches STRAND.
  std::erase_if(without_switch, [](const auto& p) { return p.key == "hardware_enabled"; });
  const struct {
    const char* name;
    std::string_view id;
    std::vector<interface::ControllerDeviceConfigParam> params;
  } cases[] = {
      {"another id", "acme.strip", strand_hid_settings()},
      {"no hardware switch declared", STRAND, without_switch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::DeviceConfig config;
    config.controller_settings = hardware_on(0);
    const Settings before = config.controller_settings;
    // For both rows, every policy entry point must be a no-op: no change is reported, the dark
    // check gives nullopt, the patch is left alone and the map stays equal to its copy.
    EXPECT_FALSE(apply_power_transition_for_config(c.id, c.params, config, true));
    EXPECT_FALSE(apply_power_transition_for_config(c.id, c.params, config, false));
    EXPECT_FALSE(set_software_online_in_settings(c.id, c.params, config.controller_settings));
    EXPECT_EQ(hardware_mode_power_off(c.id, c.params, config.controller_settings), std::nullopt);
    json patch = {{"brightness", 10}};
    complete_settings_patch_for_hardware_mode(c.id, c.params, patch);
    EXPECT_EQ(patch, (json{{"brightness", 10}}));
    EXPECT_EQ(config.controller_settings, before);
  }
}

// read_loop_effect: integers in int64 range pass through. Floats truncate toward zero and
// saturate, so 1e30 gives INT64_MAX. Decimal text with an optional sign parses in full, and
// "-9223372036854775808" gives INT64_MIN. Anything else falls back to 4: absence, unsigned values
// above INT64_MAX, hex, empty or blank-led text, a lone sign, overflowing text, bool and null.
TEST(ModePolicyTest, LoopEffectReading) {
  const struct {
    const char* name;
    std::optional<json> value;
    std::int64_t expected;
  } cases[] = {
      {"missing", std::nullopt, 4},
      {"integer", 12, 12},
      {"negative integer", -3, -3},
      {"unsigned beyond 64-bit signed", json(std::numeric_limits<std::uint64_t>::max()), 4},
      {"float truncated", -3.9, -3},
      {"float saturated", 1e30, std::numeric_limits<std::int64_t>::max()},
      {"text", "12", 12},
      {"plus zero", "+0", 0},
      {"minus zero", "-0", 0},
      {"hexadecimal", "0x0", 4},
      {"empty text", "", 4},
      {"lone sign", "-", 4},
      {"blank inside", " 1", 4},
      {"overflowing text", "9223372036854775808", 4},
      {"smallest text", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"bool", true, 4},
      {"null", nullptr, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    // The "missing" case leaves the key absent, which is different from the "null" case that
    // stores a JSON null.
    if (c.value) settings["loop_effect"] = *c.value;
    EXPECT_EQ(read_loop_effect(settings), c.expected);
  }
}

// hardware_mode_power_off gives nullopt unless hardware_enabled is the boolean true; text "true"
// does not count. Otherwise it is true only when the loop effect reads as 0 ("+0" included) and
// the scope is not "single". An absent scope, channel or non-text scope counts as dark.
TEST(ModePolicyTest, DarkStateNeedsHardwareModeLoopScopeAllChannelsAndEffectZero) {
  const auto params = strand_hid_settings();
  const struct {
    const char* name;
    Settings settings;
    std::optional<bool> expected;
  } cases[] = {
      {"empty map", {}, std::nullopt},
      {"software mode", {{"hardware_enabled", false}, {"loop_effect", 0}}, std::nullopt},
      {"hardware flag as text", {{"hardware_enabled", "true"}, {"loop_effect", 0}}, std::nullopt},
      {"defaults for scope and channel", {{"hardware_enabled", true}, {"loop_effect", "+0"}}, true},
      {"another loop effect", {{"hardware_enabled", true}, {"loop_effect", 3}}, false},
      {"single scope", {{"hardware_enabled", true}, {"loop_effect", 0}, {"effect_scope", "single"}}, false},
      {"scope that is no text", {{"hardware_enabled", true}, {"loop_effect", 0}, {"effect_scope", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hardware_mode_power_off(STRAND, params, c.settings), c.expected);
  }
}

// A patch that touches a firmware setting such as brightness gains hardware_enabled true, unless
// the patch sets hardware_enabled itself. Patches with no firmware setting, including the empty
// object, stay as given.
TEST(ModePolicyTest, PatchesThatTouchTheFirmwareEffectSwitchToHardwareMode) {
  const auto params = strand_hid_settings();
  const struct {
    const char* name;
    json patch;
    json expected;
  } cases[] = {
      {"brightness only", {{"brightness", 10}}, {{"brightness", 10}, {"hardware_enabled", true}}},
      {"explicit mode wins", {{"brightness", 10}, {"hardware_enabled", false}},
       {{"brightness", 10}, {"hardware_enabled", false}}},
      {"no firmware setting", {{"nickname", "x"}}, {{"nickname", "x"}}},
      {"empty", json::object(), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json patch = c.patch;
    complete_settings_patch_for_hardware_mode(STRAND, params, patch);
    EXPECT_EQ(patch, c.expected);
  }
}

// The snapshot always has 15 keys and copies stored values as they are (text "7" stays text). It
// fills defaults for keys that are absent, keeps brightness as an integer, and leaves out keys
// outside its set.
TEST(ModePolicyTest, SnapshotAndSetSetting) {
  const Settings settings = {{"loop_effect", "7"}, {"palette_blend", true}, {"unrelated", 1}};
  const json snapshot = current_offline_settings_snapshot(settings);
  EXPECT_EQ(snapshot.size(), 15u);
  EXPECT_EQ(snapshot.at("hardware_enabled"), true);
  EXPECT_EQ(snapshot.at("loop_effect"), "7");  // copied as stored
  EXPECT_EQ(snapshot.at("palette_blend"), true);
  EXPECT_EQ(snapshot.at("color_preset"), "web_default");
  EXPECT_EQ(snapshot.at("brightness"), 100);
  EXPECT_TRUE(snapshot.at("brightness").is_number_integer());
  EXPECT_FALSE(snapshot.contains("unrelated"));

  Settings map;
  // set_setting returns whether the stored value changed. Comparison uses JSON equality, so 1.0
  // matches a stored 1 but "1" does not.
  EXPECT_TRUE(set_setting(map, "a", 1));
  EXPECT_FALSE(set_setting(map, "a", 1));
  EXPECT_FALSE(set_setting(map, "a", 1.0));  // JSON equality
  EXPECT_TRUE(set_setting(map, "a", "1"));
}

class ModePolicyDeviceTest : public ::testing::Test {
 protected:
  // Runs fn on the device under the device table lock and returns whatever that lock call returns,
  // so callers compare a wrapped result rather than fn's raw value.
  template <class F>
  auto with_device(const std::string& port, F&& fn) {
    return profile.manager()->devices->with_lock([&](manager::DeviceTable& table) { return fn(table.at(port)); });
  }
  test_support::TempProfile profile;
};

// Software mode is pushed once: the first apply changes the map and sends it, and the second finds
// nothing to change and returns false. The one recorded update carries hardware_enabled false and
// keeps loop effect 3.
TEST_F(ModePolicyDeviceTest, SoftwareOnlinePushesTheSettingsOnlyWhenTheyChanged) {
  auto controller = strand_hid_controller({interface::test_support::fake_output("main", 4)});
  auto script = controller->script;
  const std::string port = profile.add_device(std::move(controller));
  (void)with_device(port, [](manager::ManagedDevice& d) {
    (void)d.config->with_lock([](config::DeviceConfig& c) { c.controller_settings = hardware_on(3); });
  });

  EXPECT_EQ(with_device(port, [](manager::ManagedDevice& d) { return set_software_online_for_device_and_apply(d); }), true);
  EXPECT_EQ(with_device(port, [](manager::ManagedDevice& d) { return set_software_online_for_device_and_apply(d); }), false);
  script->with([](auto& s) {
    ASSERT_EQ(s.settings_updates.size(), 1u);
    EXPECT_EQ(s.settings_updates[0].at("hardware_enabled"), false);
    EXPECT_EQ(s.settings_updates[0].at("loop_effect"), 3);
  });

  // Only the configuration: no push.
  (void)with_device(port, [](manager::ManagedDevice& d) {
    (void)d.config->with_lock([](config::DeviceConfig& c) { c.controller_settings["hardware_enabled"] = true; });
  });
  // The config-only variant changes the map back to software mode and reports true, but the script
  // still holds just the one earlier update.
  EXPECT_EQ(with_device(port, [](manager::ManagedDevice& d) { return set_software_online_for_device_config(d); }), true);
  EXPECT_EQ(script->with([](auto& s) { return s.settings_updates.size(); }), 1u);

  // A refused push is the error; the map keeps software mode.
  (void)with_device(port, [](manager::ManagedDevice& d) {
    (void)d.config->with_lock([](config::DeviceConfig& c) { c.controller_settings["hardware_enabled"] = true; });
  });
  // The script's settings_error makes the push fail. The call returns that text as its error, and
  // the stored map still reads hardware_enabled false afterwards.
  script->with([](auto& s) { s.settings_error = "device busy"; });
  EXPECT_EQ(with_device(port, [](manager::ManagedDevice& d) { return set_software_online_for_device_and_apply(d); }),
            std::unexpected(std::string("device busy")));
  EXPECT_EQ(with_device(port, [](manager::ManagedDevice& d) {
              return d.config->with_lock([](config::DeviceConfig& c) { return c.controller_settings.at("hardware_enabled"); }).value();
            }),
            json(false));
}

}  // namespace
}  // namespace mode_policy
