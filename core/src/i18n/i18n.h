#pragma once

// The service's own user-facing texts in eight languages: the process-wide current language, its
// selection from "app.json", language-tag normalisation, the message table, placeholder filling
// and the choice of one translation from a LocalizedText.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/localized_text.h"
#include "util/synchronized.h"

namespace i18n {

// The languages of the message table, in table order; "en-US" is the fallback.
inline constexpr std::array<std::string_view, 8> SUPPORTED_LOCALES = {"en-US", "de", "es", "fr",
                                                                      "ru",    "tr", "zh-CN", "zh-TW"};
inline constexpr std::string_view FALLBACK_LOCALE = "en-US";

enum class MessageKey {
  DeviceControlPaused,   // title of the device-conflict notice
  ConflictingProcesses,  // its body; placeholder {processes}
};

// The arguments of a text: (placeholder name, value) pairs, applied in order.
using TextArgs = std::vector<std::pair<std::string, std::string>>;

// The key's text in every supported locale, in the order of SUPPORTED_LOCALES.
std::span<const std::string_view, SUPPORTED_LOCALES.size()> message_texts(MessageKey key);

// Trims white space, turns "_" into "-" and maps the aliases "en" → "en-US", "zh"/"zh-Hans" →
// "zh-CN" and "zh-Hant"/"zh-HK"/"zh-MO" → "zh-TW"; anything else keeps its letter case.
std::string normalize_locale(std::string_view locale);

// Fills the template: every "{name}" of every argument, in argument order, becomes its value. No
// escaping; a placeholder without an argument stays as it is.
std::string render(std::string_view template_text, const TextArgs& args);

// The key's en-US text filled as the raw text, and the filled text of every supported locale.
api::dto::LocalizedText localized_text(MessageKey key, const TextArgs& args);

// The text to show in `locale`: its exact translation, else en-US, else the smallest locale's;
// the raw text when the record has no translations.
std::string resolve_for_locale(const api::dto::LocalizedText& text, std::string_view locale);

// "localePreference" of "app.json" in the shared configuration directory, when the file can be
// read, holds that key at most once as a text, and the text is not blank.
std::optional<std::string> read_locale_preference(const std::filesystem::path& shared_config_dir);

// A current-language setting. The service has one (the free functions below); tests make their own.
class LocaleSetting {
 public:
  LocaleSetting() = default;

  // Stores the normalised locale; a blank one changes nothing, and so does a poisoned lock.
  void set(std::string_view locale);
  // The stored locale; else the operating system's preferred one (normalised, not stored); else
  // "en-US". Never empty.
  std::string current() const;
  // Applies "localePreference" of "app.json" when there is one; never fails.
  void init_from_app_config(const std::filesystem::path& shared_config_dir);

 private:
  util::Synchronized<std::optional<std::string>> locale_{"Locale lock"};
};

// The process-wide CURRENT_LOCALE.
void set_current_locale(std::string_view locale);
std::string current_locale();
void init_from_app_config(const std::filesystem::path& shared_config_dir);

}  // namespace i18n
