/*
 * Maps tray events to runtime commands and loop decisions. start shows the icon and then tries to
 * set up global shortcuts, handle dispatches each UserEvent through a visitor, and end undoes what
 * start did; a returned status ends the loop with that exit code. Commands leave through the
 * runtime's sender, and a failed send is ignored everywhere except on quit.
 */
#include "tray/event_handler.h"

#include <utility>

#include "logging/logging.h"

namespace tray {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::tray";

}  // namespace

EventHandler::EventHandler(util::channel::Sender<runtime::RuntimeCommand> commands,
                           std::shared_ptr<shortcut::ShortcutController> shortcuts, TrayPlatform& platform)
    : commands_(std::move(commands)), shortcuts_(std::move(shortcuts)), platform_(platform) {}

// A closed channel drops the command without notice.
void EventHandler::queue(runtime::RuntimeCommand command) const { (void)commands_.send(std::move(command)); }

LoopControl EventHandler::start() {
  if (auto created = platform_.create_tray_icon(); !created) {
    logging::error(LOG_TARGET, "tray initialization failed", {{"err", created.error()}});
    queue(runtime::Shutdown{});
    // Not a clean stop: whoever started the service must learn that it ended on a failure.
    return 1;
  }
  icon_shown_ = true;
  // A shortcut failure is not fatal: the icon stays up, CONTINUE is returned, and later
  // ShortcutUpdate requests get an error reply.
  auto created = platform_.create_shortcut_runtime();
  if (!created) {
    logging::warn(LOG_TARGET, "global shortcuts unavailable", {{"err", created.error()}});
    return CONTINUE;
  }
  shortcut_runtime_ = std::move(*created);
  // Startup bindings that fail to apply are only logged; the runtime is kept, so later updates can
  // still replace them.
  if (auto applied = shortcut_runtime_->apply_config(shortcuts_->snapshot()); !applied) {
    logging::warn(LOG_TARGET, "failed to apply startup shortcuts", {{"err", applied.error()}});
  }
  return CONTINUE;
}

LoopControl EventHandler::on_menu(const MenuEvent& event) {
  if (event.id == MENU_OPEN_UI) {
    queue(runtime::OpenUi{});
  } else if (event.id == MENU_ALL_LIGHTS_ON) {
    queue(runtime::Shortcut{api::dto::ShortcutAction::TurnAllLightsOn});
  } else if (event.id == MENU_ALL_LIGHTS_OFF) {
    queue(runtime::Shortcut{api::dto::ShortcutAction::TurnAllLightsOff});
  } else if (event.id == MENU_QUIT) {
    // With the runtime gone nobody would send the stop notice: end now.
    if (!commands_.send(runtime::Shutdown{})) return 0;
  }
  return CONTINUE;
}

LoopControl EventHandler::handle(UserEvent event) {
  struct Visit {
    EventHandler& self;
    LoopControl operator()(const MenuEvent& menu) const { return self.on_menu(menu); }
    LoopControl operator()(const TrayIconEvent& pointer) const {
      // Only a completed left click opens the UI; presses, double clicks, hovering and other
      // buttons are ignored.
      if (pointer.kind == TrayIconEvent::Kind::Click && pointer.button == TrayIconEvent::Button::Left &&
          pointer.state == TrayIconEvent::ButtonState::Up) {
        self.queue(runtime::OpenUi{});
      }
      return CONTINUE;
    }
    LoopControl operator()(const RuntimeStopped&) const { return 0; }
    LoopControl operator()(ShortcutUpdate& update) const {
      // Without a shortcut runtime every update is still answered, with an error, so the caller
      // always receives a reply.
      shortcut::ShortcutRuntimeReply reply =
          self.shortcut_runtime_ ? self.shortcut_runtime_->apply_config(update.request.config)
                                 : std::unexpected(std::string("Global shortcuts are unavailable in the tray runtime"));
      (void)std::move(update.request.reply).send(std::move(reply));  // the caller may have stopped waiting
      return CONTINUE;
    }
  };
  return std::visit(Visit{*this}, event);
}

void EventHandler::end() {
  // The guard means a failed start drops nothing, and a second call to end does not remove the
  // icon again.
  if (icon_shown_) platform_.drop_tray_icon();
  icon_shown_ = false;
  shortcut_runtime_.reset();
}

shortcut::HotKeyHandler hotkey_callback(std::shared_ptr<shortcut::RoutesTable> routes,
                                        util::channel::Sender<runtime::RuntimeCommand> commands) {
  return [routes = std::move(routes), commands = std::move(commands)](std::uint32_t id, shortcut::HotKeyState state) {
    // An id or state that routes to no action sends nothing.
    if (auto action = shortcut::route_hotkey_event(*routes, id, state)) (void)commands.send(runtime::Shortcut{*action});
  };
}

}  // namespace tray
