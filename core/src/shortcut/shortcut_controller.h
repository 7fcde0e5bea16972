#pragma once

// The global-shortcut bindings in force. Shared by every thread that reads or changes them (the
// WebSocket methods, the extension interfaces, the core settings, start-up); changes travel to the
// tray thread, which alone registers combinations with the desktop, and are answered there.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "api/dto/core_config.h"
#include "util/channel.h"
#include "util/synchronized.h"

namespace shortcut {

// The answer to one update: nothing, or why the bindings could not be registered.
using ShortcutRuntimeReply = std::expected<void, std::string>;

// One update for the tray thread: the effective bindings and where to send the answer.
struct ShortcutRuntimeRequest {
  api::dto::ShortcutConfigDto config;
  util::channel::OneshotSender<ShortcutRuntimeReply> reply;
};

class ShortcutController {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_REPLY_WAIT{5000};

  // The controller and the receiving end of its requests, which the tray takes.
  static std::pair<std::shared_ptr<ShortcutController>, util::channel::Receiver<ShortcutRuntimeRequest>> create(
      std::chrono::milliseconds reply_wait = DEFAULT_REPLY_WAIT);

  // A controller without a tray: every update fails to queue.
  ShortcutController() = default;
  ShortcutController(util::channel::Sender<ShortcutRuntimeRequest> requests, std::chrono::milliseconds reply_wait);

  // Stores the effective form of `config` before the tray registers the bindings.
  void set_initial_config(api::dto::ShortcutConfigDto config);

  // Applies new bindings through the tray thread, waiting at most the reply wait; the effective
  // bindings now in force, or the error. The stored bindings change only on success.
  std::expected<api::dto::ShortcutConfigDto, std::string> update_config(const api::dto::ShortcutConfigDto& config);

  // The bindings in force, always five with accelerators.
  api::dto::ShortcutConfigDto snapshot() const;

 private:
  util::channel::Sender<ShortcutRuntimeRequest> requests_;
  std::chrono::milliseconds reply_wait_ = DEFAULT_REPLY_WAIT;
  util::Synchronized<api::dto::ShortcutConfigDto> config_{"Shortcut config lock",
                                                          api::dto::ShortcutConfigDto{}.effective()};
};

}  // namespace shortcut
