/*
 * Tests shortcut::ShortcutController. create returns the controller and a receiver for the
 * requests a tray thread answers. update_config sends the effective form of a config and waits, up
 * to create's time-out, for the tray's reply. snapshot changes only when that reply is a success.
 * set_initial_config stores a config without sending anything. answer_one plays the tray for a
 * single request, and each test joins it before checking results.
 */
#include "shortcut/shortcut_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using api::dto::ShortcutAction;
using api::dto::ShortcutConfigDto;

// Only one action is bound. effective() fills in the defaults of the others.
ShortcutConfigDto one_binding(ShortcutAction action, std::string accelerator) {
  ShortcutConfigDto config;
  config.bindings.push_back({action, std::move(accelerator)});
  return config;
}

// Answers one request the way the tray thread would, after looking at it.
template <class Answer>
std::thread answer_one(util::channel::Receiver<shortcut::ShortcutRuntimeRequest>& requests, Answer answer) {
  // Captures the receiver by reference, so the caller must join the thread while the receiver is
  // still alive. A failed ASSERT ends only this lambda.
  return std::thread([&requests, answer] {
    auto request = requests.recv();
    ASSERT_TRUE(request);
    answer(std::move(*request));
  });
}

TEST(ShortcutController, StartsWithTheDefaultsAndStoresInitialConfigInEffectiveForm) {
  auto [controller, requests] = shortcut::ShortcutController::create();
  EXPECT_EQ(controller->snapshot(), ShortcutConfigDto{}.effective());
  // The accelerator is trimmed on storing. Its binding lands at index 2 of the five-binding
  // effective form, and index 0 keeps its default.
  controller->set_initial_config(one_binding(ShortcutAction::ToggleAllLights, "  Super+T "));
  const auto stored = controller->snapshot();
  ASSERT_EQ(stored.bindings.size(), 5u);
  EXPECT_EQ(stored.bindings[2].accelerator, "Super+T");
  EXPECT_EQ(stored.bindings[0].accelerator, "Control+Alt+Shift+F9");
  EXPECT_EQ(requests.try_recv(), std::unexpected(util::channel::TryRecvError::Empty));  // nothing sent
}

TEST(ShortcutController, AnUpdateAppliedByTheTrayIsStoredAndReturned) {
  auto [controller, requests] = shortcut::ShortcutController::create();
  std::optional<ShortcutConfigDto> seen;
  auto tray = answer_one(requests, [&](shortcut::ShortcutRuntimeRequest request) {
    seen = request.config;
    ASSERT_TRUE(std::move(request.reply).send({}));
  });
  // Blocks until the tray replies. The thread is joined before the result is checked.
  auto updated = controller->update_config(one_binding(ShortcutAction::TurnAllLightsOff, " Super+O"));
  tray.join();
  ASSERT_TRUE(updated) << updated.error();
  const auto expected = one_binding(ShortcutAction::TurnAllLightsOff, "Super+O").effective();
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(seen, expected);  // the tray got the effective form
  EXPECT_EQ(controller->snapshot(), expected);
}

TEST(ShortcutController, FailuresKeepTheStoredBindings) {
  struct Case {
    const char* name;
    std::function<void(shortcut::ShortcutRuntimeRequest)> tray;  // none: nobody answers
    std::string error;
    // Only the time-out case waits briefly; the others must never reach their time-out, however
    // slowly a loaded machine starts the tray's thread.
    std::chrono::milliseconds wait = 30s;
  };
  std::optional<shortcut::ShortcutRuntimeRequest> kept;  // a request the tray holds but never answers
  const Case cases[] = {
      {"error reply",
       [](shortcut::ShortcutRuntimeRequest request) {
         // The tray's error text is passed back to the caller verbatim.
         ASSERT_TRUE(std::move(request.reply).send(std::unexpected(std::string("Failed to register global shortcuts: x"))));
       },
       "Failed to register global shortcuts: x"},
      {"dropped unanswered", [](shortcut::ShortcutRuntimeRequest) {}, "Global shortcut runtime is unavailable"},
      {"time-out", [&](shortcut::ShortcutRuntimeRequest request) { kept = std::move(request); },
       "Timed out while applying global shortcut update", 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [controller, requests] = shortcut::ShortcutController::create(c.wait);
    const auto before = controller->snapshot();
    auto tray = answer_one(requests, c.tray);
    auto updated = controller->update_config(one_binding(ShortcutAction::TurnAllLightsOn, "Super+1"));
    tray.join();
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), c.error);
    // Whatever the failure, the stored bindings are those from before the update.
    EXPECT_EQ(controller->snapshot(), before);
  }
  // The timed-out request was not withdrawn: the tray may still answer it, to nobody.
  ASSERT_TRUE(kept);
  // send returns false, since the controller stopped waiting for the reply.
  EXPECT_FALSE(std::move(kept->reply).send({}));
}

TEST(ShortcutController, WithoutATrayUpdatesFailToQueue) {
  const auto expected_error = "Failed to queue shortcut update: sending on a closed channel";
  {
    auto [controller, requests] = shortcut::ShortcutController::create();
    { auto gone = std::move(requests); }
    auto updated = controller->update_config({});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), expected_error);
    EXPECT_EQ(controller->snapshot(), ShortcutConfigDto{}.effective());
  }
  {
    // A default-built controller has no tray either, and fails with the same error.
    shortcut::ShortcutController controller;
    auto updated = controller.update_config({});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), expected_error);
  }
}

}  // namespace
