// The X11 facility under a private X server: key combinations are typed with libxdo, the way a
// user's keyboard would send them, and a second X client competes for a combination.

#include "shortcut/x11_facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kit/scoped_env.h"
#include "kit/xvfb.h"
#include "shortcut/shortcut_runtime.h"
#include "util/channel.h"

// X headers last: they define macros that clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
extern "C" {
#include <xdo.h>
}

// libxdo keeps the keyboard map it reads (through XkbGetMap, which nothing else here calls) for as
// long as the process runs; under LeakSanitizer that is libxdo's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

namespace {

using namespace std::chrono_literals;
using api::dto::ShortcutAction;
using api::dto::ShortcutConfigDto;

class X11FacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
    xdo = xdo_new(xvfb.display().c_str());
    ASSERT_NE(xdo, nullptr);
    auto [tx, rx] = util::channel::unbounded<ShortcutAction>();
    actions = std::move(rx);
    auto created = shortcut::ShortcutRuntime::create(
        routes, shortcut::x11_facility_factory(xvfb.display()),
        [routes = routes, tx = std::move(tx)](std::uint32_t id, shortcut::HotKeyState state) {
          if (auto action = shortcut::route_hotkey_event(*routes, id, state)) (void)tx.send(*action);
        });
    ASSERT_TRUE(created) << created.error();
    runtime = std::move(*created);
  }

  void TearDown() override {
    runtime.reset();
    if (xdo != nullptr) xdo_free(xdo);
  }

  void press(const char* keys) { ASSERT_EQ(xdo_send_keysequence_window_down(xdo, CURRENTWINDOW, keys, 0), 0); }
  void release(const char* keys) { ASSERT_EQ(xdo_send_keysequence_window_up(xdo, CURRENTWINDOW, keys, 0), 0); }
  void type(const char* keys) {
    press(keys);
    release(keys);
  }

  // The next action that a key press produced.
  std::expected<ShortcutAction, util::channel::RecvTimeoutError> next_action() { return actions->recv_timeout(5s); }

  kit::Xvfb xvfb{"640x480x24"};
  xdo_t* xdo = nullptr;
  std::shared_ptr<shortcut::RoutesTable> routes = shortcut::make_routes_table();
  std::optional<util::channel::Receiver<ShortcutAction>> actions;
  std::unique_ptr<shortcut::ShortcutRuntime> runtime;
};

TEST_F(X11FacilityTest, DefaultsFireOncePerPressAlsoWithNumLockOn) {
  ASSERT_TRUE(runtime->apply_config({}));

  press("ctrl+alt+shift+F9");
  EXPECT_EQ(next_action(), ShortcutAction::TurnAllLightsOn);
  release("ctrl+alt+shift+F9");
  // Events arrive in order: the next one after the release is the next press, so the release
  // queued nothing.
  type("ctrl+alt+shift+Down");
  EXPECT_EQ(next_action(), ShortcutAction::DecreaseAllBrightness);

  type("Num_Lock");
  type("ctrl+alt+shift+F9");
  EXPECT_EQ(next_action(), ShortcutAction::TurnAllLightsOn);
  type("ctrl+alt+F9");  // not a registered combination
  type("ctrl+alt+shift+F10");
  EXPECT_EQ(next_action(), ShortcutAction::TurnAllLightsOff);
  EXPECT_EQ(actions->recv_timeout(100ms), std::unexpected(util::channel::RecvTimeoutError::Timeout));
}

TEST_F(X11FacilityTest, ACombinationHeldByAnotherClientFailsTheUpdateAndTheOldOnesStillFire) {
  ASSERT_TRUE(runtime->apply_config({}));

  Display* other = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode l = XKeysymToKeycode(other, XK_l);
  XGrabKey(other, l, Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  ShortcutConfigDto config;
  config.bindings.push_back({ShortcutAction::ToggleAllLights, "Super+L"});
  auto applied = runtime->apply_config(config);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Failed to register global shortcuts: Super+KeyL is already grabbed by another program");

  type("ctrl+alt+shift+F8");
  EXPECT_EQ(next_action(), ShortcutAction::ToggleAllLights);
  type("ctrl+alt+shift+Up");
  EXPECT_EQ(next_action(), ShortcutAction::IncreaseAllBrightness);

  // Once the other client lets go, the same update succeeds and the new combination fires.
  XCloseDisplay(other);
  ASSERT_TRUE(runtime->apply_config(config));
  type("super+l");
  EXPECT_EQ(next_action(), ShortcutAction::ToggleAllLights);
}

TEST(X11Facility, WithoutADisplayCreationFails) {
  {
    kit::ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    auto created = shortcut::ShortcutRuntime::create(shortcut::make_routes_table(), shortcut::x11_facility_factory(),
                                                     nullptr);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Failed to initialize global hotkey manager: no X11 display (DISPLAY is not set)");
  }
  auto created = shortcut::ShortcutRuntime::create(shortcut::make_routes_table(),
                                                   shortcut::x11_facility_factory(":999999"), nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to initialize global hotkey manager: cannot open X11 display `:999999`");
}

}  // namespace
