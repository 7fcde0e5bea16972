#pragma once

// What the tray's event loop does with each event. A plain class: the desktop (tray icon, global
// hotkeys) sits behind TrayPlatform, and commands leave through the runtime's command channel, so
// the whole table runs in tests without a GUI toolkit. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/command.h"
#include "shortcut/shortcut_controller.h"
#include "shortcut/shortcut_runtime.h"
#include "util/channel.h"

namespace tray {

// The menu items' ids, in menu order.
inline constexpr std::string_view MENU_OPEN_UI = "open-ui";
inline constexpr std::string_view MENU_ALL_LIGHTS_ON = "all-lights-on";
inline constexpr std::string_view MENU_ALL_LIGHTS_OFF = "all-lights-off";
inline constexpr std::string_view MENU_QUIT = "quit";

// A menu item was chosen.
struct MenuEvent {
  std::string id;
};

// A pointer event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// The runtime has stopped.
struct RuntimeStopped {};

// New shortcut bindings to apply, with the reply channel of the caller.
struct ShortcutUpdate {
  shortcut::ShortcutRuntimeRequest request;
};

using UserEvent = std::variant<MenuEvent, TrayIconEvent, RuntimeStopped, ShortcutUpdate>;

// The desktop side of the tray.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // Builds the menu and shows the tray icon; "Failed to build tray menu: {}", "Failed to decode
  // embedded icon: {}" or "Failed to create tray icon: {}".
  virtual std::expected<void, std::string> create_tray_icon() = 0;
  // Removes the icon from the tray.
  virtual void drop_tray_icon() = 0;
  // The global-shortcut runtime with the platform's hotkey facility.
  virtual std::expected<std::unique_ptr<shortcut::ShortcutRuntime>, std::string> create_shortcut_runtime() = 0;
};

// Continue, or end the loop and the process with this exit status.
using LoopControl = std::optional<int>;
inline constexpr LoopControl CONTINUE = std::nullopt;

class EventHandler {
 public:
  EventHandler(util::channel::Sender<runtime::RuntimeCommand> commands,
               std::shared_ptr<shortcut::ShortcutController> shortcuts, TrayPlatform& platform);

  // The loop's first notification, before any posted event: the icon, then the shortcuts.
  LoopControl start();
  LoopControl handle(UserEvent event);
  // The loop's end: the icon leaves the tray and the shortcuts are released.
  void end();

  bool has_shortcut_runtime() const { return shortcut_runtime_ != nullptr; }

 private:
  LoopControl on_menu(const MenuEvent& event);
  void queue(runtime::RuntimeCommand command) const;

  util::channel::Sender<runtime::RuntimeCommand> commands_;
  std::shared_ptr<shortcut::ShortcutController> shortcuts_;
  TrayPlatform& platform_;
  bool icon_shown_ = false;
  std::unique_ptr<shortcut::ShortcutRuntime> shortcut_runtime_;
};

// The hotkey callback: a press of a routed combination queues its action as a runtime command; a
// closed command channel is ignored.
shortcut::HotKeyHandler hotkey_callback(std::shared_ptr<shortcut::RoutesTable> routes,
                                        util::channel::Sender<runtime::RuntimeCommand> commands);

}  // namespace tray
