#pragma once

// The texts of extension notifications: a title or message given as a plain text, a translation
// key of the extension's own translations with arguments, or texts by locale, resolved once into
// one LocalizedText (raw text plus translations) with "{name}" placeholders filled. Choosing the
// translation for the user's language is the user interface's part. Nothing here fails.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/locale_table.h"
#include "catalog/localized_text.h"

namespace plugin::notifications {

// The text argument in any of its forms, resolved against the extension's translations; the
// LocalizedText as JSON ("raw", and "byLocale" when there are translations).
nlohmann::json localized_notification_text(nlohmann::json text, const catalog::LocaleTable& locales);

// Removes the keys in order until one holds a string, which is returned; values of other kinds
// are dropped on the way, and the keys after the found one stay.
std::optional<std::string> take_string(nlohmann::json& object, std::string_view first, std::string_view second,
                                       std::string_view third);

// Fills "{name}" with each argument's text, the names taken in byte order, each replacement made
// on the result of the previous one. No escapes; unknown placeholders stay.
std::string interpolate(std::string text, const nlohmann::json* args);

// Interpolates the raw text and every translation.
void apply_args(api::dto::LocalizedText& text, const nlohmann::json& args);

// null: empty; a string: itself; anything else: its compact JSON text.
std::string json_scalar_to_string(const nlohmann::json& value);

}  // namespace plugin::notifications
