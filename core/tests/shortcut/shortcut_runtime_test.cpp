/*
 * Drives ShortcutRuntime against a kit::FakeHotKeyDesktop that records which key combinations it
 * holds, and checks what each apply_config leaves behind: the desktop's held ids, the runtime's
 * registered() list and the shared routes table. SetUp hands the runtime a callback that looks
 * each event's id up in that same table through route_hotkey_event and appends any action to
 * fired. A press therefore goes from the desktop, through the runtime's callback, to the table.
 * Every failure case first applies a config so there is a previous state to compare against, then
 * checks that parse errors, conflicts, unregister failures and register failures keep that state
 * or report why they could not.
 */
#include "shortcut/shortcut_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/fake_hotkey_facility.h"

namespace {

using api::dto::ShortcutAction;
using api::dto::ShortcutConfigDto;
using shortcut::HotKey;
using shortcut::parse_accelerator;

// The parse result is dereferenced unchecked, so only texts that parse may be passed. Keys are
// compared by id(), which is why "Shift+Control+Alt+ArrowDown" reaches the same action as the
// default "Control+Alt+Shift+ArrowDown".
HotKey key(const char* text) { return *parse_accelerator(text); }

// Binds just one action; every other action keeps its default combination, as the conflict case
// with the F9 default shows.
ShortcutConfigDto config_with(ShortcutAction action, std::string accelerator) {
  ShortcutConfigDto config;
  config.bindings.push_back({action, std::move(accelerator)});
  return config;
}

// Returns a set, so the order of the texts does not matter and duplicates collapse.
std::set<std::uint32_t> ids_of(std::initializer_list<const char*> texts) {
  std::set<std::uint32_t> ids;
  for (const char* text : texts) ids.insert(key(text).id());
  return ids;
}

// The default combinations, one per action. Only their ids are compared, as a set, so their order
// here carries no meaning.
const std::initializer_list<const char*> DEFAULTS = {"Control+Alt+Shift+F9", "Control+Alt+Shift+F10",
                                                     "Control+Alt+Shift+F8", "Control+Alt+Shift+ArrowUp",
                                                     "Control+Alt+Shift+ArrowDown"};

class ShortcutRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback reaches the table through the shared pointer, so it sees the routes written by
    // every later apply_config. Release events add nothing, because route_hotkey_event answers
    // only presses.
    auto created = shortcut::ShortcutRuntime::create(routes, desktop.factory(), [this](std::uint32_t id, auto state) {
      if (auto action = shortcut::route_hotkey_event(*routes, id, state)) fired.push_back(*action);
    });
    // If creation fails, the ASSERT ends the test here, before runtime is used.
    ASSERT_TRUE(created) << created.error();
    runtime = std::move(*created);
  }

  // Copies the table while the lock is held, so later comparisons do not hold the lock. The
  // dereference assumes with_lock succeeded.
  std::map<std::uint32_t, ShortcutAction> route_map() {
    return *routes->with_lock([](const auto& table) { return std::map<std::uint32_t, ShortcutAction>(table.begin(), table.end()); });
  }

  // This is the runtime's own list, which can differ from desktop.held(): after a failed restore
  // it still names the previous set while the desktop holds nothing.
  std::set<std::uint32_t> registered_ids() const {
    std::set<std::uint32_t> ids;
    for (const auto& [hotkey, action] : runtime->registered()) ids.insert(hotkey.id());
    return ids;
  }

  kit::FakeHotKeyDesktop desktop;
  std::shared_ptr<shortcut::RoutesTable> routes = shortcut::make_routes_table();
  std::unique_ptr<shortcut::ShortcutRuntime> runtime;
  std::vector<ShortcutAction> fired;
};

// The whitespace-only accelerator for ToggleAllLights falls back to its default,
// Control+Alt+Shift+F8, so the held set is exactly the five defaults.
TEST_F(ShortcutRuntimeTest, AppliesTheEffectiveBindingsAndRoutesPresses) {
  // A blank accelerator takes the default.
  ASSERT_TRUE(runtime->apply_config(config_with(ShortcutAction::ToggleAllLights, "  ")));
  EXPECT_EQ(desktop.held(), ids_of(DEFAULTS));
  EXPECT_EQ(registered_ids(), ids_of(DEFAULTS));
  EXPECT_EQ(route_map().at(key("Control+Alt+Shift+F8").id()), ShortcutAction::ToggleAllLights);

  // Press, release, press: fired gets exactly two actions, because the release routes to nothing.
  desktop.press(key("Control+Alt+Shift+F9"));
  desktop.release(key("Control+Alt+Shift+F9"));
  desktop.press(key("Shift+Control+Alt+ArrowDown"));
  EXPECT_EQ(fired, (std::vector{ShortcutAction::TurnAllLightsOn, ShortcutAction::DecreaseAllBrightness}));

  // A new binding replaces the old combination; the old one no longer reaches an action.
  ASSERT_TRUE(runtime->apply_config(config_with(ShortcutAction::TurnAllLightsOn, "Super+L")));
  // Only TurnAllLightsOn's combination changes; the other four defaults stay held alongside
  // Super+L.
  EXPECT_TRUE(desktop.held().contains(key("Super+L").id()));
  EXPECT_FALSE(desktop.held().contains(key("Control+Alt+Shift+F9").id()));
  EXPECT_FALSE(shortcut::route_hotkey_event(*routes, key("Control+Alt+Shift+F9").id(), shortcut::HotKeyState::Pressed));
  EXPECT_EQ(shortcut::route_hotkey_event(*routes, key("Super+L").id(), shortcut::HotKeyState::Pressed),
            ShortcutAction::TurnAllLightsOn);
}

TEST_F(ShortcutRuntimeTest, ParseFailuresAndConflictsChangeNothing) {
  // An empty config yields the defaults, which every failing case below must leave intact.
  ASSERT_TRUE(runtime->apply_config({}));
  const auto routes_before = route_map();

  struct Case {
    ShortcutConfigDto config;
    std::string error;
  };
  // "Ctrl+Alt+F9" and "  control + alt + f9 " parse to the same combination, because the parser
  // accepts the Ctrl alias, ignores case and drops the spaces. The error quotes the later binding
  // with its outer spaces trimmed and its inner ones kept.
  ShortcutConfigDto conflict;
  conflict.bindings = {{ShortcutAction::TurnAllLightsOn, "Ctrl+Alt+F9"},
                       {ShortcutAction::ToggleAllLights, "  control + alt + f9 "}};
  const Case cases[] = {
      {config_with(ShortcutAction::IncreaseAllBrightness, "Control+F99"),
       "Invalid shortcut for 'increase_all_brightness': unknown key `F99`"},
      {config_with(ShortcutAction::TurnAllLightsOff, "Control+A+B"),
       "Invalid shortcut for 'turn_all_lights_off': accelerator `Control+A+B` has `B` after its key `A`"},
      {conflict, "Shortcut 'control + alt + f9' conflicts with 'turn_all_lights_on'"},
      // The default of another action counts too.
      {config_with(ShortcutAction::DecreaseAllBrightness, "Ctrl+Shift+Alt+F9"),
       "Shortcut 'Ctrl+Shift+Alt+F9' conflicts with 'turn_all_lights_on'"},
  };
  // Each failure is checked against the defaults, so a case that released or re-registered
  // anything would show up in held(), registered() or the routes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto applied = runtime->apply_config(c.config);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(desktop.held(), ids_of(DEFAULTS));
    EXPECT_EQ(registered_ids(), ids_of(DEFAULTS));
    EXPECT_EQ(route_map(), routes_before);
  }
}

TEST_F(ShortcutRuntimeTest, UnregisterFailureLeavesListAndRoutesUntouched) {
  ASSERT_TRUE(runtime->apply_config({}));
  const auto routes_before = route_map();
  // Only the next unregister call fails; the message given here becomes the tail of the error.
  desktop.fail_next_unregister("grab lost");
  auto applied = runtime->apply_config(config_with(ShortcutAction::TurnAllLightsOn, "Super+L"));
  ASSERT_FALSE(applied);
  // The unregister failure comes before anything new is claimed, so the registered list and the
  // routes are unchanged.
  EXPECT_EQ(applied.error(), "Failed to unregister existing global shortcuts: grab lost");
  EXPECT_EQ(registered_ids(), ids_of(DEFAULTS));
  EXPECT_EQ(route_map(), routes_before);
}

TEST_F(ShortcutRuntimeTest, RegisterFailureRestoresThePreviousCombinations) {
  ASSERT_TRUE(runtime->apply_config({}));
  const auto routes_before = route_map();
  // Another holder takes Super+L, so registering the new set fails partway through.
  desktop.take(key("Super+L"));
  auto applied = runtime->apply_config(config_with(ShortcutAction::ToggleAllLights, "Super+L"));
  ASSERT_FALSE(applied);
  // The error names the key in its canonical text form, "Super+KeyL", not as it was written in the
  // config.
  EXPECT_EQ(applied.error(), "Failed to register global shortcuts: Super+KeyL is held by another program");
  EXPECT_EQ(desktop.held(), ids_of(DEFAULTS));  // the partly claimed new set was released again
  EXPECT_EQ(registered_ids(), ids_of(DEFAULTS));
  EXPECT_EQ(route_map(), routes_before);
  // The restored routes are live: F8 still toggles.
  desktop.press(key("Control+Alt+Shift+F8"));
  EXPECT_EQ(fired, std::vector{ShortcutAction::ToggleAllLights});
}

TEST_F(ShortcutRuntimeTest, RegisterFailureWithFailedRestoreLeavesRoutesEmpty) {
  ASSERT_TRUE(runtime->apply_config({}));
  // Two queued failures: the first hits the new set and the second hits the restore of the old
  // set, so the error chains both messages.
  desktop.fail_next_register("server said no");
  desktop.fail_next_register("still no");
  auto applied = runtime->apply_config(config_with(ShortcutAction::ToggleAllLights, "Super+L"));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "Failed to register global shortcuts: server said no; restore failed: "
            "Failed to restore previous global shortcuts: still no");
  // With the restore failed, the routes and the desktop are empty, yet registered() keeps the
  // previous set.
  EXPECT_TRUE(route_map().empty());
  EXPECT_EQ(registered_ids(), ids_of(DEFAULTS));  // still names the previous set
  EXPECT_TRUE(desktop.held().empty());
}

TEST_F(ShortcutRuntimeTest, RegisterFailureWithNothingBeforeLeavesNothing) {
  // With nothing registered before, there is nothing to restore, so the error has no restore part.
  desktop.fail_next_register("no display grab");
  auto applied = runtime->apply_config({});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Failed to register global shortcuts: no display grab");
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_TRUE(route_map().empty());
  // A later apply still works.
  ASSERT_TRUE(runtime->apply_config({}));
  EXPECT_EQ(desktop.held(), ids_of(DEFAULTS));
}

TEST_F(ShortcutRuntimeTest, DroppingTheRuntimeReleasesEverything) {
  ASSERT_TRUE(runtime->apply_config({}));
  // Destroying the runtime releases every combination on the desktop and clears the routes table,
  // which outlives the runtime because the fixture shares it.
  runtime.reset();
  EXPECT_TRUE(desktop.held().empty());
  EXPECT_TRUE(route_map().empty());
}

TEST(ShortcutRuntimeCreate, FacilityFailureIsReported) {
  kit::FakeHotKeyDesktop desktop;
  desktop.fail_creation("no X11 display");
  // A null callback is fine here, because creation fails before any event could arrive.
  auto created = shortcut::ShortcutRuntime::create(shortcut::make_routes_table(), desktop.factory(), nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to initialize global hotkey manager: no X11 display");
}

TEST(HotKeyCallback, OnlyPressesOfRoutedCombinationsAndAPoisonedTableFindsNothing) {
  auto routes = shortcut::make_routes_table();
  // The table is filled directly with an arbitrary id, 7; with_lock's result is truthy when the
  // lambda ran.
  ASSERT_TRUE(routes->with_lock([](std::unordered_map<std::uint32_t, ShortcutAction>& table) { table[7] = ShortcutAction::IncreaseAllBrightness; }));
  using shortcut::HotKeyState;
  EXPECT_EQ(shortcut::route_hotkey_event(*routes, 7, HotKeyState::Pressed), ShortcutAction::IncreaseAllBrightness);
  EXPECT_FALSE(shortcut::route_hotkey_event(*routes, 7, HotKeyState::Released));
  EXPECT_FALSE(shortcut::route_hotkey_event(*routes, 8, HotKeyState::Pressed));
  (void)routes->with_lock([](std::unordered_map<std::uint32_t, ShortcutAction>&) -> int { throw std::runtime_error("holder failed"); });
  EXPECT_FALSE(shortcut::route_hotkey_event(*routes, 7, HotKeyState::Pressed));
}

}  // namespace
