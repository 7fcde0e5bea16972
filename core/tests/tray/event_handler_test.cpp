/*
 * Tests tray::EventHandler against kit::FakeTrayPlatform: each test calls start, feeds user events
 * through handle and reads what the handler sent on the runtime command channel. Both start and
 * handle return tray::CONTINUE while the loop should go on, or an exit status. That status is 0
 * once the runtime has stopped or can no longer be reached, and 1 when the icon cannot be created.
 * Shortcut updates carry a oneshot reply sender, and hotkeys pressed on the fake desktop reach the
 * same command channel as menu clicks. A last test checks how menu labels are picked from a locale
 * name.
 */
#include "tray/event_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/fake_tray_platform.h"
#include "logging/logging.h"
#include "tray/labels.h"

namespace {

using namespace std::chrono_literals;
using api::dto::ShortcutAction;
using runtime::RuntimeCommand;
using tray::TrayIconEvent;

class TrayEventHandlerTest : public ::testing::Test {
 protected:
  TrayEventHandlerTest() {
    // The receiver is kept in an optional so a test can reset it, which makes every later send
    // fail as if the runtime had gone.
    auto [tx, rx] = util::channel::unbounded<RuntimeCommand>();
    commands_rx.emplace(std::move(rx));
    // Only the controller is kept; the tests hand shortcut updates to the handler directly through
    // update() instead.
    auto [controller, requests] = shortcut::ShortcutController::create();
    shortcuts = controller;
    // Must run before the next line: the callback takes its own copy of tx, and the handler then
    // takes tx by move, leaving it unusable here.
    platform.handler = tray::hotkey_callback(platform.routes, tx);
    handler.emplace(std::move(tx), shortcuts, platform);
  }

  // try_recv never blocks, so the loop ends at the first Empty or Disconnected and returns only
  // what is already queued.
  std::vector<RuntimeCommand> drain() {
    std::vector<RuntimeCommand> out;
    while (auto command = commands_rx->try_recv()) out.push_back(*command);
    return out;
  }

  // Sends an update the way the shortcut bridge would and returns the reply.
  shortcut::ShortcutRuntimeReply update(api::dto::ShortcutConfigDto config) {
    auto [reply_tx, reply_rx] = util::channel::oneshot<shortcut::ShortcutRuntimeReply>();
    // The handler answers during handle itself, so the reply can be read at once without waiting.
    EXPECT_EQ(handler->handle(tray::ShortcutUpdate{{std::move(config), std::move(reply_tx)}}), tray::CONTINUE);
    auto reply = reply_rx.try_recv();
    EXPECT_TRUE(reply);
    // A missing reply becomes an error value, so the caller's checks fail instead of dereferencing
    // nothing.
    return reply ? *reply : std::unexpected(std::string("no reply"));
  }

  kit::FakeTrayPlatform platform;
  std::shared_ptr<shortcut::ShortcutController> shortcuts;
  std::optional<util::channel::Receiver<RuntimeCommand>> commands_rx;
  std::optional<tray::EventHandler> handler;
};

TEST_F(TrayEventHandlerTest, MenuAndPointerEventsBecomeCommands) {
  ASSERT_EQ(handler->start(), tray::CONTINUE);
  EXPECT_TRUE(platform.icon_shown);
  struct Case {
    std::variant<tray::MenuEvent, TrayIconEvent> event;
    std::vector<RuntimeCommand> commands;
  };
  const auto click = [](TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
    return TrayIconEvent{kind, button, state};
  };
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Menu ids match exactly: a change of case or a trailing space yields no command. Of the pointer
  // events, only a left-button click on release opens the UI.
  const Case cases[] = {
      {tray::MenuEvent{"open-ui"}, {runtime::OpenUi{}}},
      {tray::MenuEvent{"all-lights-on"}, {runtime::Shortcut{ShortcutAction::TurnAllLightsOn}}},
      {tray::MenuEvent{"all-lights-off"}, {runtime::Shortcut{ShortcutAction::TurnAllLightsOff}}},
      {tray::MenuEvent{"Open-UI"}, {}},
      {tray::MenuEvent{"open-ui "}, {}},
      {click(K::Click, B::Left, S::Up), {runtime::OpenUi{}}},
      {click(K::Click, B::Left, S::Down), {}},
      {click(K::Click, B::Right, S::Up), {}},
      {click(K::Click, B::Middle, S::Up), {}},
      {click(K::DoubleClick, B::Left, S::Up), {}},
      {click(K::Move, B::Left, S::Up), {}},
      {click(K::Enter, B::Left, S::Up), {}},
      {click(K::Leave, B::Left, S::Up), {}},
  };
  for (const auto& c : cases) {
    // The trace shows the index of the failing case, e.g. 3 for "Open-UI".
    SCOPED_TRACE(&c - cases);
    // Converts whichever alternative the case holds into the handler's event variant.
    EXPECT_EQ(handler->handle(std::visit([](auto event) -> tray::UserEvent { return event; }, c.event)), tray::CONTINUE);
    EXPECT_EQ(drain(), c.commands);
  }

  // The menu's "Turn On All Lights" and the shortcut for the same action send the same command.
  platform.desktop.press(*shortcut::parse_accelerator("Control+Alt+Shift+F9"));
  platform.desktop.release(*shortcut::parse_accelerator("Control+Alt+Shift+F9"));
  EXPECT_EQ(drain(), std::vector<RuntimeCommand>{runtime::Shortcut{ShortcutAction::TurnAllLightsOn}});
}

TEST_F(TrayEventHandlerTest, QuitWaitsForTheRuntimeUnlessItsChannelIsClosed) {
  ASSERT_EQ(handler->start(), tray::CONTINUE);
  // Quit only asks the runtime to shut down; the loop goes on until the runtime reports it has
  // stopped.
  EXPECT_EQ(handler->handle(tray::MenuEvent{"quit"}), tray::CONTINUE);
  EXPECT_EQ(drain(), std::vector<RuntimeCommand>{runtime::Shutdown{}});
  // The stop notice ends the loop with status 0.
  EXPECT_EQ(handler->handle(tray::RuntimeStopped{}), 0);

  commands_rx.reset();  // the runtime is gone
  // With no receiver, a menu command has nowhere to go and the loop keeps running.
  EXPECT_EQ(handler->handle(tray::MenuEvent{"open-ui"}), tray::CONTINUE);  // dropped silently
  // With the runtime gone there is nothing to wait for, so quit ends the loop with 0 at once.
  EXPECT_EQ(handler->handle(tray::MenuEvent{"quit"}), 0);

  // end hides the icon and releases every hotkey still held on the fake desktop.
  handler->end();
  EXPECT_FALSE(platform.icon_shown);
  EXPECT_TRUE(platform.desktop.held().empty());
}

TEST_F(TrayEventHandlerTest, StartRegistersTheStoredBindingsAndUpdatesGoThroughTheRuntime) {
  api::dto::ShortcutConfigDto stored;
  stored.bindings.push_back({ShortcutAction::ToggleAllLights, "Super+T"});
  // Must be set before start, which registers the stored bindings.
  shortcuts->set_initial_config(stored);
  ASSERT_EQ(handler->start(), tray::CONTINUE);
  // The fake desktop keys held hotkeys by accelerator id.
  EXPECT_TRUE(platform.desktop.held().contains(shortcut::parse_accelerator("Super+T")->id()));

  api::dto::ShortcutConfigDto next;
  next.bindings.push_back({ShortcutAction::ToggleAllLights, "Super+Y"});
  EXPECT_TRUE(update(next));
  EXPECT_TRUE(platform.desktop.held().contains(shortcut::parse_accelerator("Super+Y")->id()));

  // Parsing fails on the unknown key, and the error names the action in snake case and the key.
  next.bindings[0].accelerator = "Super+F99";
  const auto failed = update(next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid shortcut for 'toggle_all_lights': unknown key `F99`");

  // A requester that stopped waiting does not trouble the loop.
  auto [reply_tx, reply_rx] = util::channel::oneshot<shortcut::ShortcutRuntimeReply>();
  { auto gone = std::move(reply_rx); }
  EXPECT_EQ(handler->handle(tray::ShortcutUpdate{{{}, std::move(reply_tx)}}), tray::CONTINUE);
}

TEST_F(TrayEventHandlerTest, WithoutShortcutRuntimeUpdatesAreRefusedAndTheLoopGoesOn) {
  // Makes hotkey manager creation fail, so start runs on without a shortcut runtime and logs one
  // warning.
  platform.desktop.fail_creation("no X11 display");
  logging::CaptureSink logs(logging::Level::Warn);
  ASSERT_EQ(handler->start(), tray::CONTINUE);
  EXPECT_FALSE(handler->has_shortcut_runtime());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "global shortcuts unavailable");
  EXPECT_EQ(logs.records()[0].field_text("err"), "Failed to initialize global hotkey manager: no X11 display");
  // Even an empty config is refused once there is no shortcut runtime.
  const auto refused = update({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Global shortcuts are unavailable in the tray runtime");
}

TEST_F(TrayEventHandlerTest, StartupBindingsThatFailAreLoggedAndTheRuntimeKept) {
  // Holding this accelerator on the desktop beforehand makes registering the startup bindings
  // fail; that is logged, and the shortcut runtime stays.
  platform.desktop.take(*shortcut::parse_accelerator("Control+Alt+Shift+F9"));
  logging::CaptureSink logs(logging::Level::Warn);
  ASSERT_EQ(handler->start(), tray::CONTINUE);
  EXPECT_TRUE(handler->has_shortcut_runtime());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "failed to apply startup shortcuts");
}

TEST_F(TrayEventHandlerTest, AnIconThatCannotBeCreatedShutsTheServiceDownWithAFailureStatus) {
  // With icon creation failing, start returns 1, asks the runtime to shut down and logs one error
  // carrying the platform's text.
  platform.icon_error = "Failed to create tray icon: no tray";
  logging::CaptureSink logs(logging::Level::Error);
  EXPECT_EQ(handler->start(), 1);
  EXPECT_EQ(drain(), std::vector<RuntimeCommand>{runtime::Shutdown{}});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "tray initialization failed");
  EXPECT_EQ(logs.records()[0].field_text("err"), "Failed to create tray icon: no tray");
  EXPECT_FALSE(handler->has_shortcut_runtime());

  commands_rx.reset();  // also when the runtime is already gone
  // The failure status does not depend on whether the Shutdown command could be sent.
  EXPECT_EQ(handler->start(), 1);
}

// No locale gives English. Otherwise the language part before "-" or "_" picks the table, and an
// unknown language, an empty name or a different case ("DE-de") falls back to English. Chinese
// uses traditional labels only for the exact region TW; "zh-TW.UTF-8" and the other regions get
// the simplified ones.
TEST(TrayLabels, ChosenFromTheLocaleName) {
  const auto english = tray::menu_labels_for_locale(std::nullopt);
  EXPECT_EQ(english, (tray::MenuLabels{"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"}));
  struct Case {
    const char* locale;
    const char* open_ui;
  };
  const Case cases[] = {
      {"de-AT", "Oberfläche öffnen"}, {"de_AT", "Oberfläche öffnen"}, {"de", "Oberfläche öffnen"},
      {"en-GB", "Open UI"},           {"en-US", "Open UI"},           {"zh-HK", "打开界面"},
      {"zh-CN", "打开界面"},          {"zh_TW", "打開介面"},          {"zh-TW", "打開介面"},
      {"zh-TW.UTF-8", "打开界面"},    {"DE-de", "Open UI"},           {"fr-CA", "Ouvrir l'interface"},
      {"es", "Abrir interfaz"},       {"", "Open UI"},                {"pt-BR", "Open UI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(tray::menu_labels_for_locale(c.locale).open_ui, c.open_ui);
  }
  const auto french = tray::menu_labels_for_locale("fr");
  EXPECT_EQ(french.all_lights_off, "Éteindre toutes les lumières");
  EXPECT_EQ(tray::menu_labels_for_locale("zh-TW").all_lights_on, "開啟所有燈光");
  EXPECT_EQ(tray::menu_labels_for_locale("es-MX").quit, "Salir");
}

}  // namespace
