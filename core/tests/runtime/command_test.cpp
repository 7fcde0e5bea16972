/*
 * Checks the text that runtime::describe gives for each RuntimeCommand kind, with a shortcut's
 * action in snake case inside parentheses. It also checks that two shortcut commands with
 * different actions compare unequal.
 */
#include "runtime/command.h"

#include <gtest/gtest.h>

namespace {

TEST(RuntimeCommand, DescribesEachKind) {
  EXPECT_EQ(runtime::describe(runtime::OpenUi{}), "open_ui");
  EXPECT_EQ(runtime::describe(runtime::Shortcut{api::dto::ShortcutAction::DecreaseAllBrightness}),
            "shortcut(decrease_all_brightness)");
  EXPECT_EQ(runtime::describe(runtime::Shutdown{}), "shutdown");
  EXPECT_NE(runtime::RuntimeCommand(runtime::Shortcut{api::dto::ShortcutAction::TurnAllLightsOn}),
            runtime::RuntimeCommand(runtime::Shortcut{api::dto::ShortcutAction::TurnAllLightsOff}));
}

}  // namespace
