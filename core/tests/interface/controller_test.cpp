/*
 * Checks the defaults of the Controller base class through FakeController, SharedController's lock
 * poisoning, the output LED-count check and the device-config parameter helpers. FakeController's
 * public fields set up each case and also record what the defaults did: `asked` logs getter calls
 * and `frames` logs every frame sent. So tests can read the frames back after clear() and the
 * getter order after identity(). Each test builds its own controller, so no state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "interface/controller.h"
#include "kit/fake_controller.h"

namespace interface {
namespace {

using test_support::FakeController;
using test_support::fake_output;

// Only the three identity getters are set, and every other hook keeps its default. The defaults
// are expected to report no conflict metadata, config params or input events. They refuse output
// updates with one fixed message, with or without a matrix map, and let disconnect succeed.
TEST(ControllerDefaults, AControllerThatKeepsThemReportsNothingExtra) {
  FakeController controller;
  controller.manufacturer_text = " Acme Lights, Inc. ";
  controller.model_text = "LED--Strip 60";
  controller.serial_text = "";

  EXPECT_EQ(controller.conflict_metadata(), DeviceConflictMetadata{});
  EXPECT_TRUE(controller.device_config_params().empty());
  EXPECT_TRUE(controller.drain_device_input_events().empty());
  EXPECT_EQ(controller.controller_name(), "acme.strip");
  // device_id() normalizes each part and joins them with dashes. " Acme Lights, Inc. " is trimmed,
  // each run of spaces and punctuation becomes one underscore, and the trailing one is dropped,
  // giving "Acme_Lights_Inc". The empty serial becomes "unknown".
  EXPECT_EQ(controller.device_id(), "Acme_Lights_Inc-LED_Strip_60-unknown");
  // Unlike device_id(), identity() keeps the getter strings raw, spaces included.
  EXPECT_EQ(controller.identity(), (DeviceIdentity{" Acme Lights, Inc. ", "LED--Strip 60", ""}));
  EXPECT_EQ(controller.update_output("main", 10, std::nullopt).error(), "Controller does not support output updates");
  EXPECT_EQ(controller.update_output("main", 4, MatrixMap{2, 2, {0, 1, 2, 3}}).error(),
            "Controller does not support output updates");
  EXPECT_TRUE(controller.disconnect().has_value());
  EXPECT_TRUE(controller.frames.empty());
}

TEST(ControllerDefaults, IdentityAndDeviceIdAskTheGettersInOrder) {
  FakeController controller;
  controller.identity();
  controller.device_id();
  // identity() and device_id() each ask all three getters, in manufacturer, model, serial order.
  // Two calls log six entries.
  EXPECT_EQ(controller.asked, (std::vector<std::string>{"manufacturer", "model", "serial_id", "manufacturer", "model",
                                                         "serial_id"}));
}

TEST(ControllerDefaults, UpdateDeviceConfigAcceptsAnyMap) {
  FakeController controller;
  EXPECT_TRUE(controller.update_device_config({}).has_value());
  // The default ignores content, so an empty map and string, floating-point and null values are
  // all accepted.
  EXPECT_TRUE(controller.update_device_config({{"button", "device.power.toggle"}, {"level", 3.5}, {"x", nullptr}})
                  .has_value());
}

// clear() sends one DeviceFrame holding one OutputFrame per output, in definition order, each
// filled with leds_count default Colors. A zero-LED output still gets an empty entry. A controller
// with no outputs still sends one frame, with no outputs in it.
TEST(ControllerDefaults, ClearSendsOneBlackFrameForEveryOutput) {
  FakeController controller;
  controller.output_defs = {fake_output("a", 3), fake_output("b", 0)};
  ASSERT_TRUE(controller.clear().has_value());
  ASSERT_EQ(controller.frames.size(), 1u);
  EXPECT_EQ(controller.frames[0],
            (DeviceFrame{{OutputFrame{"a", {Color{}, Color{}, Color{}}}, OutputFrame{"b", {}}}}));

  FakeController empty;
  ASSERT_TRUE(empty.clear().has_value());
  ASSERT_EQ(empty.frames.size(), 1u);
  EXPECT_TRUE(empty.frames[0].outputs.empty());
}

TEST(ControllerDefaults, ClearPassesOnTheUpdateError) {
  FakeController controller;
  controller.output_defs = {fake_output("a", 1)};
  controller.update_error = "serial write failed";
  // The update's error string comes back unchanged.
  EXPECT_EQ(controller.clear().error(), "serial write failed");
}

TEST(ControllerDefaults, ClearRefusesALedCountNoFrameCanHold) {
  FakeController controller;
  // Counts are checked before anything is sent. "a" is fine, but 2^64-1 LEDs cannot fit in a
  // frame, so clear() fails naming "huge" and its count, and frames stays empty.
  controller.output_defs = {fake_output("a", 2), fake_output("huge", std::numeric_limits<std::uint64_t>::max())};
  auto cleared = controller.clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), "Output 'huge' has too many LEDs to clear: 18446744073709551615");
  EXPECT_TRUE(controller.frames.empty());
}

// with_lock runs the callback on the locked controller. A throw inside the callback poisons the
// lock: that call's error adds text after the "Controller lock poisoned" prefix. A later call that
// would not throw still fails with the bare prefix.
TEST(SharedController, AThrowingCallPoisonsTheControllerLock) {
  auto owned = std::make_unique<FakeController>();
  FakeController* fake = owned.get();
  SharedController shared = make_shared_controller(std::move(owned));

  auto name = shared->with_lock([](std::unique_ptr<Controller>& c) { return c->controller_name(); });
  EXPECT_EQ(name, "acme.strip");

  fake->throw_in_update = true;
  auto failed = shared->with_lock([](std::unique_ptr<Controller>& c) { return c->update({}); });
  EXPECT_EQ(failed.error(), "Controller lock poisoned: plug-in blew up");

  auto later = shared->with_lock([](std::unique_ptr<Controller>& c) {
    return c->set_output_leds_count("a", 1);
  });
  EXPECT_EQ(later.error(), "Controller lock poisoned");
}

// On success the result is the index of the named output ("ranged" 1, "listed" 2). Checks run in a
// fixed order: exact case-sensitive name lookup, then the editable flag, then the [min, max]
// range, then the allowed list. So 200 on "listed" fails on range, not on the list. The wording
// only changes the not-in-list message; ListAllowed spells out the set.
TEST(OutputLedsCount, ChecksInTheRuntimesOrder) {
  OutputCapabilities fixed{false, 10, 10, std::nullopt};
  OutputCapabilities ranged{true, 10, 100, std::nullopt};
  OutputCapabilities listed{true, 10, 100, std::vector<std::uint64_t>{30, 60}};
  const std::vector<OutputPortDefinition> outputs = {fake_output("fixed", 10, fixed),
                                                     fake_output("ranged", 20, ranged),
                                                     fake_output("listed", 30, listed)};
  struct Case {
    std::string_view output;
    std::uint64_t count;
    AllowedCountsWording wording;
    std::expected<std::size_t, std::string> expected;
  };
  const Case cases[] = {
      {"missing", 10, AllowedCountsWording::Plain, std::unexpected("Output 'missing' not found")},
      {"Ranged", 20, AllowedCountsWording::Plain, std::unexpected("Output 'Ranged' not found")},
      {"fixed", 10, AllowedCountsWording::Plain, std::unexpected("Output 'fixed' does not allow editing LED count")},
      {"ranged", 9, AllowedCountsWording::Plain, std::unexpected("LED count 9 out of range [10, 100]")},
      {"ranged", 101, AllowedCountsWording::Plain, std::unexpected("LED count 101 out of range [10, 100]")},
      {"ranged", 10, AllowedCountsWording::Plain, 1u},
      {"ranged", 100, AllowedCountsWording::Plain, 1u},
      {"listed", 200, AllowedCountsWording::Plain, std::unexpected("LED count 200 out of range [10, 100]")},
      {"listed", 45, AllowedCountsWording::Plain, std::unexpected("LED count 45 is not allowed")},
      {"listed", 45, AllowedCountsWording::ListAllowed, std::unexpected("LED count 45 is not in allowed set: [30, 60]")},
      {"listed", 60, AllowedCountsWording::ListAllowed, 2u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.output << " " << c.count);
    EXPECT_EQ(check_output_leds_count(outputs, c.output, c.count, c.wording), c.expected);
  }
}

// A rejected count, here 5 below the minimum of 10, leaves the earlier accepted 50 in place.
TEST(OutputLedsCount, AControllerUsingTheCheckTakesOnlyAllowedCounts) {
  FakeController controller;
  controller.output_defs = {fake_output("a", 30, OutputCapabilities{true, 10, 100, std::nullopt})};
  EXPECT_TRUE(controller.set_output_leds_count("a", 50).has_value());
  EXPECT_EQ(controller.outputs()[0].leds_count, 50u);
  EXPECT_FALSE(controller.set_output_leds_count("a", 5).has_value());
  EXPECT_EQ(controller.outputs()[0].leds_count, 50u);
}

// Matching ignores case ("Slider", "SWITCH") but nothing else. Unknown words, the empty word and "
// slider" with its leading space all fall back to Select.
TEST(DeviceConfigParams, KindWordsMapAsPluginsSpellThem) {
  struct Case {
    std::string_view word;
    ConfigParamKindName kind;
  };
  const Case cases[] = {
      {"select", ConfigParamKindName::Select},   {"slider", ConfigParamKindName::Slider},
      {"Slider", ConfigParamKindName::Slider},   {"toggle", ConfigParamKindName::Toggle},
      {"SWITCH", ConfigParamKindName::Toggle},   {"color", ConfigParamKindName::Color},
      {"colour", ConfigParamKindName::Select},   {"number", ConfigParamKindName::Select},
      {"bool", ConfigParamKindName::Select},     {"", ConfigParamKindName::Select},
      {" slider", ConfigParamKindName::Select},  {"dropdown", ConfigParamKindName::Select},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(config_param_kind_from_word(c.word), c.kind);
  }
}

TEST(DeviceConfigParams, MissingValuesTakeTheFillInDefaults) {
  // Absent slider values fill in as 0, 100 and 1, and the last value copies the first when the
  // first is given: from_declared(5.0, ...) gives {5, 100, 1, 5}.
  EXPECT_EQ(SliderParamKind::from_declared({}, {}, {}, {}), (SliderParamKind{0.0, 100.0, 1.0, 0.0}));
  EXPECT_EQ(SliderParamKind::from_declared(5.0, {}, {}, {}), (SliderParamKind{5.0, 100.0, 1.0, 5.0}));
  // Declared values are kept as given, even when they make no sense together.
  EXPECT_EQ(SliderParamKind::from_declared(50.0, 10.0, -1.0, 500.0), (SliderParamKind{50.0, 10.0, -1.0, 500.0}));
  // Absent defaults become false, "#ffffff" and JSON null. Declared defaults pass through as
  // given, even "red".
  EXPECT_FALSE(ToggleParamKind::from_declared({}).default_value);
  EXPECT_TRUE(ToggleParamKind::from_declared(true).default_value);
  EXPECT_EQ(ColorParamKind::from_declared({}).default_value, "#ffffff");
  EXPECT_EQ(ColorParamKind::from_declared("red").default_value, "red");
  EXPECT_TRUE(SelectParamKind::from_declared({}, {}).default_value.is_null());
  EXPECT_EQ(SelectParamKind::from_declared({}, nlohmann::json(3)).default_value, 3);
}

// declare sets action_set only for a select whose options are a SoftwareActionSet, copying its
// name. Fixed option lists and non-select kinds leave it empty.
TEST(DeviceConfigParams, ActionSetFollowsTheOptions) {
  const auto power = ControllerDeviceConfigParam::declare(
      "button", "Button", "Buttons", SelectParamKind::from_declared(SoftwareActionSet{"device_power"}, {}));
  EXPECT_EQ(power.action_set, "device_power");
  EXPECT_EQ(power.group, "Buttons");

  const std::vector<ControllerConfigSelectOption> fixed = {{"One", 1}, {"Two", "two"}};
  const auto listed =
      ControllerDeviceConfigParam::declare("mode", "Mode", std::nullopt, SelectParamKind::from_declared(fixed, {}));
  EXPECT_FALSE(listed.action_set.has_value());
  EXPECT_EQ(std::get<SelectParamKind>(listed.kind).options, ControllerConfigSelectOptions(fixed));

  const auto toggle = ControllerDeviceConfigParam::declare("t", "T", std::nullopt, ToggleParamKind{});
  EXPECT_FALSE(toggle.action_set.has_value());
}

TEST(DeviceConfigParams, SoftwareActionSets) {
  // Set names match exactly, so different case, an unknown name or empty text yields no actions.
  EXPECT_EQ(software_actions("device_power"), std::vector<std::string>{"device.power.toggle"});
  EXPECT_TRUE(software_actions("Device_Power").empty());
  EXPECT_TRUE(software_actions("lights").empty());
  EXPECT_TRUE(software_actions("").empty());

  // The word test is looser. It accepts both "software_actions" and "software action set"
  // spellings, with case and '-' or '_' ignored, but not a space separator or the singular
  // "software_action".
  EXPECT_TRUE(is_software_action_set_word("software_actions"));
  EXPECT_TRUE(is_software_action_set_word("Software-Action-Set"));
  EXPECT_FALSE(is_software_action_set_word("software actions"));
  EXPECT_FALSE(is_software_action_set_word("software_action"));
  EXPECT_FALSE(is_software_action_set_word(""));
}

}  // namespace
}  // namespace interface
