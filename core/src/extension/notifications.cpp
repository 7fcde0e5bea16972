/*
 * Turns a notification text argument into the JSON of one LocalizedText.
 * localized_notification_text dispatches on the JSON kind, and an object goes through
 * resolve_object, which uses take_string and take_explicit to strip the args, the key or raw
 * aliases and the explicit locale maps before choosing how the text is built. Translations come
 * from the extension's locale table through with_locales. Arguments are applied last by
 * apply_args, so placeholders in looked-up and explicit translations are filled too. Reading a key
 * also removes it, which is why the members left over can be read as texts by locale.
 */
#include "extension/notifications.h"

#include <map>
#include <span>
#include <utility>

#include "record/record.h"

namespace plugin::notifications {

namespace {

using api::dto::LocalizedText;
using Texts = std::map<std::string, std::string>;

// The members of an object that are strings.
Texts string_entries(const nlohmann::json& object) {
  Texts out;
  for (const auto& [locale, value] : object.items()) {
    // Non-string members are dropped, so {"en-US":"Hi","x":1} gives only en-US.
    if (value.is_string()) out.emplace(locale, value.get<std::string>());
  }
  return out;
}

// Removes the key; its string members when it is an object holding any.
Texts take_explicit(nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  nlohmann::json value = std::move(*it);
  object.erase(it);
  // A present value that is not an object, such as a string, is still removed and yields no texts.
  return value.is_object() ? string_entries(value) : Texts{};
}

LocalizedText with_locales(std::string raw, const catalog::LocaleTable& locales) {
  // A null table becomes an empty span, so from_raw_with_locales gets no translations to look up.
  const std::span<const catalog::LocaleTranslations> tables =
      locales ? std::span<const catalog::LocaleTranslations>(*locales) : std::span<const catalog::LocaleTranslations>();
  return LocalizedText::from_raw_with_locales(std::move(raw), tables);
}

LocalizedText resolve_object(nlohmann::json object, const catalog::LocaleTable& locales) {
  std::optional<nlohmann::json> args;
  // args is removed even when it is not an object, so it never shows up among the leftover locale
  // texts; only an object is kept for interpolation.
  if (const auto it = object.find("args"); it != object.end()) {
    if (it->is_object()) args = std::move(*it);
    object.erase(it);
  }
  const auto key = take_string(object, "key", "i18nKey", "i18n_key");
  const auto raw = take_string(object, "raw", "fallback", "default");
  Texts explicit_texts = take_explicit(object, "byLocale");
  // by_locale is looked at only when byLocale yields no strings.
  if (explicit_texts.empty()) explicit_texts = take_explicit(object, "by_locale");

  LocalizedText text;
  // With a key, the text and its translations come from the key's lookup, and a raw alias only
  // replaces the raw text: {"key":"greet","raw":"Hello"} keeps greet's translations with raw
  // "Hello".
  if (key) {
    text = with_locales(*key, locales);
    if (raw) text.raw = *raw;
  } else if (raw) {
    text = with_locales(*raw, locales);
  } else if (explicit_texts.empty()) {
    // What is left is read as texts by locale.
    text.by_locale = string_entries(object);
    // en-US is preferred for the raw text, otherwise the first locale in byte order:
    // {"fr":"Salut","de":"Hallo"} gives raw "Hallo".
    if (const auto en = text.by_locale.find("en-US"); en != text.by_locale.end()) {
      text.raw = en->second;
    } else if (!text.by_locale.empty()) {
      text.raw = text.by_locale.begin()->second;
    }
  }
  // Explicit texts overwrite any table translation of the same locale.
  for (auto& [locale, translation] : explicit_texts) text.by_locale[locale] = std::move(translation);
  // Runs after the merge so explicit texts get their placeholders filled as well.
  if (args) apply_args(text, *args);
  return text;
}

}  // namespace

nlohmann::json localized_notification_text(nlohmann::json text, const catalog::LocaleTable& locales) {
  LocalizedText resolved;
  // Numbers and booleans end up as their JSON text, so 42 becomes "42".
  if (text.is_null()) {
    resolved = LocalizedText::plain("");
  } else if (text.is_string()) {
    resolved = with_locales(text.get<std::string>(), locales);
  } else if (text.is_object()) {
    resolved = resolve_object(std::move(text), locales);
  } else {
    resolved = LocalizedText::plain(json_scalar_to_string(text));
  }
  // A failing conversion becomes an empty JSON string, so callers never see an exception.
  try {
    return record::to_value(resolved);
  } catch (const std::exception&) {
    return nlohmann::json("");
  }
}

std::optional<std::string> take_string(nlohmann::json& object, std::string_view first, std::string_view second,
                                       std::string_view third) {
  // {"i18nKey":5,"i18n_key":"k"} removes i18nKey, then returns "k" and removes i18n_key.
  for (const std::string_view key : {first, second, third}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    nlohmann::json value = std::move(*it);
    object.erase(it);
    if (value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

std::string interpolate(std::string text, const nlohmann::json* args) {
  if (args == nullptr || !args->is_object()) return text;
  for (const auto& [name, value] : args->items()) {
    const std::string placeholder = "{" + name + "}";
    const std::string replacement = json_scalar_to_string(value);
    std::string out;
    std::size_t from = 0;
    // Copies the text between matches into out with the replacement in place of each match, e.g.
    // "Hi {n}!" with n=3 gives "Hi 3!".
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
      out.append(text, from, at - from).append(replacement);
      from = at + placeholder.size();
    }
    // A placeholder is at least two bytes long, so from stays 0 only when nothing matched and the
    // text is left as it was.
    if (from == 0) continue;
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void apply_args(api::dto::LocalizedText& text, const nlohmann::json& args) {
  text.raw = interpolate(std::move(text.raw), &args);
  for (auto& [locale, translation] : text.by_locale) translation = interpolate(std::move(translation), &args);
}

std::string json_scalar_to_string(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  try {
    // dump throws on text that is not valid UTF-8, so the retry writes it with replacement
    // characters instead.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not valid UTF-8 inside an array or object.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace plugin::notifications
