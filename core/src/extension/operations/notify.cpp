/*
 * Builds notification payloads whose texts are localized against the extension's locale table, and
 * emits them or a dismissal through the event broadcaster. A null broadcaster drops the event
 * silently.
 */
#include "extension/operations/notify.h"

#include <utility>

#include "extension/notifications.h"

namespace extension_ops {

nlohmann::json notification_payload(const std::optional<std::string>& persistent_id, nlohmann::json title,
                                    nlohmann::json description, std::string level,
                                    const plugin::catalog::LocaleTable& locales) {
  // A LocaleTable that tests false is swapped for the shared empty table, so localization always
  // receives a table to read.
  const auto& tables = locales ? locales : plugin::catalog::empty_locale_table();
  nlohmann::json payload = nlohmann::json::object();
  // The id's presence alone picks the type: an id of "abc" gives {"type":"persistent","id":"abc"},
  // and no id gives "oneshot" with no id member.
  payload["type"] = persistent_id ? "persistent" : "oneshot";
  if (persistent_id) payload["id"] = *persistent_id;
  payload["title"] = plugin::notifications::localized_notification_text(std::move(title), tables);
  payload["description"] = plugin::notifications::localized_notification_text(std::move(description), tables);
  payload["level"] = std::move(level);
  return payload;
}

void notify(const event::SharedEventBroadcaster& broadcaster, const std::optional<std::string>& persistent_id,
            nlohmann::json title, nlohmann::json description, std::string level,
            const plugin::catalog::LocaleTable& locales) {
  auto payload = notification_payload(persistent_id, std::move(title), std::move(description), std::move(level), locales);
  // The payload is built even when there is no broadcaster. The emit result is cast away, so the
  // caller never sees a send failure.
  if (broadcaster) (void)broadcaster->emit_event("notification", std::move(payload));
}

void dismiss_persistent(const event::SharedEventBroadcaster& broadcaster, const std::string& id) {
  if (broadcaster) (void)broadcaster->emit_event("notification-dismiss", nlohmann::json{{"id", id}});
}

}  // namespace extension_ops
