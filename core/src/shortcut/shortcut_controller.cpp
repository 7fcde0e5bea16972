/*
 * Keeps the bindings in force and applies changes by queuing each one, with a oneshot for the
 * answer, to the tray thread, then waiting up to reply_wait for that answer. The stored copy sits
 * behind a lock and is replaced only after the tray reports success, so snapshot shows bindings
 * that registered. set_initial_config writes the copy directly, without a round trip.
 */
#include "shortcut/shortcut_controller.h"

#include <utility>

#include <fmt/format.h>

#include "util/try.h"

namespace shortcut {

std::pair<std::shared_ptr<ShortcutController>, util::channel::Receiver<ShortcutRuntimeRequest>>
ShortcutController::create(std::chrono::milliseconds reply_wait) {
  auto [tx, rx] = util::channel::unbounded<ShortcutRuntimeRequest>();
  return {std::make_shared<ShortcutController>(std::move(tx), reply_wait), std::move(rx)};
}

ShortcutController::ShortcutController(util::channel::Sender<ShortcutRuntimeRequest> requests,
                                       std::chrono::milliseconds reply_wait)
    : requests_(std::move(requests)), reply_wait_(reply_wait) {}

void ShortcutController::set_initial_config(api::dto::ShortcutConfigDto config) {
  // Both paths store the effective form, so snapshot always returns what the tray would register.
  auto effective = config.effective();
  (void)config_.with_lock([&](api::dto::ShortcutConfigDto& current) { current = std::move(effective); });
}

std::expected<api::dto::ShortcutConfigDto, std::string> ShortcutController::update_config(
    const api::dto::ShortcutConfigDto& config) {
  auto effective = config.effective();
  auto [reply_tx, reply_rx] = util::channel::oneshot<ShortcutRuntimeReply>();
  // Sending fails when no receiver exists, which is always the case for a default-constructed
  // controller.
  if (auto queued = requests_.send(ShortcutRuntimeRequest{effective, std::move(reply_tx)}); !queued) {
    return std::unexpected(fmt::format("Failed to queue shortcut update: {}", util::channel::error_text(queued.error())));
  }
  // On a timeout the request stays queued, and the stored bindings are left as they were.
  auto reply = reply_rx.recv_timeout(reply_wait_);
  if (!reply) {
    if (reply.error() == util::channel::RecvTimeoutError::Timeout) {
      return std::unexpected(std::string("Timed out while applying global shortcut update"));
    }
    // Any other receive error means the reply sender was dropped without an answer.
    return std::unexpected(std::string("Global shortcut runtime is unavailable"));
  }
  if (!*reply) return std::unexpected(std::move(*reply).error());
  // If the lock cannot be taken, TRY returns its error.
  TRY(config_.with_lock([&](api::dto::ShortcutConfigDto& current) { current = effective; }));
  return effective;
}

api::dto::ShortcutConfigDto ShortcutController::snapshot() const {
  // A lock that cannot be taken yields the default effective bindings.
  return config_.with_lock([](const api::dto::ShortcutConfigDto& current) { return current; })
      .value_or(api::dto::ShortcutConfigDto{}.effective());
}

}  // namespace shortcut
