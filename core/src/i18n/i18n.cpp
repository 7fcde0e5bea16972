/*
 * The message table keeps one text per key for each supported locale, in SUPPORTED_LOCALES order.
 * localized_text fills every translation with render and pairs them with the filled en-US text as
 * the raw text, and resolve_for_locale later picks one translation by its normalised tag. One
 * process-wide LocaleSetting behind the free functions holds the chosen tag under a lock. It is
 * set by callers, or from app.json's localePreference read through the record library. Its current
 * value falls back to the operating system's preference and then to en-US.
 */
#include "i18n/i18n.h"

#include <algorithm>

#include "interface/identity.h"
#include "record/record.h"
#include "util/atomic_file.h"
#include "util/os_locale.h"

namespace i18n {

namespace {

struct MessageRow {
  MessageKey key;
  // Indexed like SUPPORTED_LOCALES: texts[i] belongs to SUPPORTED_LOCALES[i].
  std::array<std::string_view, SUPPORTED_LOCALES.size()> texts;
};

// Constant UTF-8; the French apostrophes are U+2019.
constexpr MessageRow MESSAGES[] = {
    {MessageKey::DeviceControlPaused,
     {
         "Device control paused",
         "Gerätesteuerung pausiert",
         "Control del dispositivo en pausa",
         "Contrôle de l’appareil en pause",
         "Управление устройством приостановлено",
         "Cihaz kontrolü duraklatıldı",
         "已暂停控制此设备",
         "已暫停控制此裝置",
     }},
    {MessageKey::ConflictingProcesses,
     {
         "{processes} may also be controlling this device. Corvane has stopped sending lighting data to reduce the risk of flicker, unstable colors, or hardware damage.",
         "{processes} steuert möglicherweise ebenfalls dieses Gerät. Corvane sendet keine Beleuchtungsdaten mehr, um das Risiko von Flackern, instabilen Farben oder Hardwareschäden zu verringern.",
         "{processes} también puede estar controlando este dispositivo. Corvane ha dejado de enviar datos de iluminación para reducir el riesgo de parpadeos, colores inestables o daños en el hardware.",
         "{processes} contrôle peut-être aussi cet appareil. Corvane a arrêté d’envoyer des données d’éclairage afin de réduire le risque de scintillement, de couleurs instables ou de dommages matériels.",
         "{processes} также может управлять этим устройством. Corvane прекратил отправку данных подсветки, чтобы снизить риск мерцания, нестабильных цветов или повреждения оборудования.",
         "{processes} bu cihazı da kontrol ediyor olabilir. Corvane, titreme, kararsız renkler veya donanım hasarı riskini azaltmak için aydınlatma verisi göndermeyi durdurdu.",
         "{processes} 可能也在控制此设备。为降低灯光闪烁、颜色异常或硬件损坏风险，Corvane 已停止向该设备发送灯光数据。",
         "{processes} 可能也在控制此裝置。為降低燈光閃爍、顏色異常或硬體損壞風險，Corvane 已停止向此裝置傳送燈光資料。",
     }},
};

// The part of "app.json" read here; its other keys belong to the user-interface program.
struct PersistedAppConfigLocale {
  // After reading, the text is trimmed; a blank value counts as no preference.
  std::string locale_preference;
};

}  // namespace

}  // namespace i18n

template <>
struct record::Record<i18n::PersistedAppConfigLocale> {
  static constexpr std::string_view name = "PersistedAppConfigLocale";
  // Binds the JSON key "localePreference" to locale_preference.
  static constexpr auto fields = std::tuple{
      field("localePreference", &i18n::PersistedAppConfigLocale::locale_preference).defaulted(),
  };
};

namespace i18n {

// A linear search over the rows. The span points into the static table, so it stays valid for the
// rest of the program.
std::span<const std::string_view, SUPPORTED_LOCALES.size()> message_texts(MessageKey key) {
  for (const auto& row : MESSAGES) {
    if (row.key == key) return row.texts;
  }
  // A key without a row gets the first row's texts.
  return MESSAGES[0].texts;  // every key has a row
}

// For example, "  zh_Hant " is trimmed to "zh_Hant", becomes "zh-Hant" and then maps to "zh-TW".
// "EN" keeps its case, so it matches no alias and stays "EN".
std::string normalize_locale(std::string_view locale) {
  std::string tag(interface::trim_white_space(locale));
  std::replace(tag.begin(), tag.end(), '_', '-');
  if (tag == "en") return "en-US";
  if (tag == "zh" || tag == "zh-Hans") return "zh-CN";
  if (tag == "zh-Hant" || tag == "zh-HK" || tag == "zh-MO") return "zh-TW";
  return tag;
}

std::string render(std::string_view template_text, const TextArgs& args) {
  std::string text(template_text);
  // Each argument rewrites the whole text in turn, so a value holding a later argument's
  // placeholder is filled by that later pass. For example, "{a}" with a = "{b}" and then b = "x"
  // gives "x".
  for (const auto& [name, value] : args) {
    const std::string placeholder = "{" + name + "}";
    std::string filled;
    std::size_t from = 0;
    // The search runs over the text as it was before this argument, so a value just inserted is
    // never searched again in the same pass.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
      filled.append(text, from, at - from);
      filled.append(value);
      from = at + placeholder.size();
    }
    filled.append(text, from, std::string::npos);
    text = std::move(filled);
  }
  return text;
}

api::dto::LocalizedText localized_text(MessageKey key, const TextArgs& args) {
  const auto texts = message_texts(key);
  api::dto::LocalizedText out;
  // Index 0 is en-US, since SUPPORTED_LOCALES begins with it.
  out.raw = render(texts[0], args);
  for (std::size_t i = 0; i < SUPPORTED_LOCALES.size(); ++i) {
    out.by_locale.emplace(std::string(SUPPORTED_LOCALES[i]), render(texts[i], args));
  }
  return out;
}

std::string resolve_for_locale(const api::dto::LocalizedText& text, std::string_view locale) {
  if (text.by_locale.empty()) return text.raw;
  if (auto exact = text.by_locale.find(normalize_locale(locale)); exact != text.by_locale.end()) return exact->second;
  if (auto fallback = text.by_locale.find(std::string(FALLBACK_LOCALE)); fallback != text.by_locale.end()) {
    return fallback->second;
  }
  // Neither the requested tag nor en-US is present, so the first entry of by_locale is used.
  return text.by_locale.begin()->second;
}

std::optional<std::string> read_locale_preference(const std::filesystem::path& shared_config_dir) {
  auto bytes = util::read_file_bytes(shared_config_dir / "app.json");
  // An unreadable file or text that does not parse both give nullopt rather than an error.
  if (!bytes) return std::nullopt;
  auto config = record::from_text<PersistedAppConfigLocale>(*bytes);
  if (!config) return std::nullopt;
  const std::string_view preference = interface::trim_white_space(config->locale_preference);
  if (preference.empty()) return std::nullopt;
  // The result is trimmed but not normalised; set normalises it.
  return std::string(preference);
}

void LocaleSetting::set(std::string_view locale) {
  std::string tag = normalize_locale(locale);
  // A locale that is blank after normalising, such as "  ", leaves the stored value as it is.
  if (tag.empty()) return;
  // A poisoned lock refuses the write, so the old value stays.
  (void)locale_.with_lock([&](std::optional<std::string>& current) { current = std::move(tag); });
}

std::string LocaleSetting::current() const {
  auto stored = locale_.with_lock([](const std::optional<std::string>& current) { return current; });
  // with_lock yields nothing on a poisoned lock. A stored tag is used only when the lock worked, a
  // tag was set and that tag is not empty.
  if (stored && *stored && !(*stored)->empty()) return **stored;
  // The operating system is asked again on each call that finds nothing stored, and its answer is
  // never stored.
  if (auto os = util::os_preferred_locale()) {
    std::string tag = normalize_locale(*os);
    if (!tag.empty()) return tag;
  }
  return std::string(FALLBACK_LOCALE);
}

void LocaleSetting::init_from_app_config(const std::filesystem::path& shared_config_dir) {
  if (auto preference = read_locale_preference(shared_config_dir)) set(*preference);
}

namespace {

LocaleSetting& current_locale_setting() {
  // A function-local static, created on first use; C++ makes that first initialisation
  // thread-safe.
  static LocaleSetting setting;
  return setting;
}

}  // namespace

void set_current_locale(std::string_view locale) { current_locale_setting().set(locale); }

std::string current_locale() { return current_locale_setting().current(); }

void init_from_app_config(const std::filesystem::path& shared_config_dir) {
  current_locale_setting().init_from_app_config(shared_config_dir);
}

}  // namespace i18n
