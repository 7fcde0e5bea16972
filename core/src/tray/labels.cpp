/*
 * Picks the tray menu's four labels from a locale tag, trying exact regional tags before the bare
 * language.
 */
#include "tray/labels.h"

#include <algorithm>

namespace tray {

namespace {

constexpr MenuLabels ENGLISH{"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"};
constexpr MenuLabels SIMPLIFIED_CHINESE{"打开界面", "开启所有灯光", "关闭所有灯光", "退出"};
constexpr MenuLabels TRADITIONAL_CHINESE{"打開介面", "開啟所有燈光", "關閉所有燈光", "退出"};
constexpr MenuLabels GERMAN{"Oberfläche öffnen", "Alle Lichter einschalten", "Alle Lichter ausschalten", "Beenden"};
constexpr MenuLabels FRENCH{"Ouvrir l'interface", "Allumer toutes les lumières", "Éteindre toutes les lumières",
                            "Quitter"};
constexpr MenuLabels SPANISH{"Abrir interfaz", "Encender todas las luces", "Apagar todas las luces", "Salir"};

}  // namespace

MenuLabels menu_labels_for_locale(std::optional<std::string_view> locale) {
  if (!locale) return ENGLISH;
  std::string tag(*locale);
  // Normalizing first lets a POSIX-style "zh_TW" match the exact "zh-TW" tag.
  std::replace(tag.begin(), tag.end(), '_', '-');
  if (tag == "en-US") return ENGLISH;
  if (tag == "zh-CN") return SIMPLIFIED_CHINESE;
  if (tag == "zh-TW") return TRADITIONAL_CHINESE;
  // With no "-", find gives npos and the whole tag is the language, so "de" works alone; "zh-HK"
  // falls through to Simplified Chinese.
  const std::string_view language = std::string_view(tag).substr(0, tag.find('-'));
  if (language == "zh") return SIMPLIFIED_CHINESE;
  if (language == "de") return GERMAN;
  if (language == "fr") return FRENCH;
  if (language == "es") return SPANISH;
  // Unlisted languages, and upper-case ones such as "DE", get English.
  return ENGLISH;
}

}  // namespace tray
