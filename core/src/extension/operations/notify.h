#pragma once

// The binding-neutral part of extension notifications: the payloads of "notification" and
// "notification-dismiss" and their sending. The texts are JSON values in any of the notification
// text forms; turning them into LocalizedText never fails. A failing send is ignored.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/locale_table.h"
#include "event/event_broadcaster.h"

namespace extension_ops {

// {"type", "id" (persistent only), "title", "description", "level"}; the texts resolved against the
// extension's translations.
nlohmann::json notification_payload(const std::optional<std::string>& persistent_id, nlohmann::json title,
                                    nlohmann::json description, std::string level,
                                    const plugin::catalog::LocaleTable& locales);

// Emits "notification": one-shot without an id, persistent with one.
void notify(const event::SharedEventBroadcaster& broadcaster, const std::optional<std::string>& persistent_id,
            nlohmann::json title, nlohmann::json description, std::string level,
            const plugin::catalog::LocaleTable& locales);

// Emits "notification-dismiss" with {"id"}.
void dismiss_persistent(const event::SharedEventBroadcaster& broadcaster, const std::string& id);

}  // namespace extension_ops
