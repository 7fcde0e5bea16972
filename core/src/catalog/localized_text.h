#pragma once

// A user-visible text that a plug-in declared, with the translations its plug-in ships for it.
//
// The record sits in the catalogue, next to the translation tables it is read from, so that the
// catalogue, the service's own texts (i18n) and the API records all reach it from below. It keeps
// the API's namespace: clients see it only inside API records.

#include <map>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalog/locale_table.h"
#include "record/record.h"

namespace api::dto {

// One translation table of a plug-in: a locale name and its translation tree, an object whose
// members are texts or nested objects.
using LocaleTranslations = plugin::catalog::LocaleTranslations;

struct LocalizedText {
  std::string raw;                               // as the plug-in declared it
  std::map<std::string, std::string> by_locale;  // locale name to translation

  // `raw` with its translations from the plug-in's tables, in table order (a later table of the
  // same locale replaces an earlier one). Only texts of 1 to 63 bytes without a space are treated
  // as translation keys: each is looked up as a whole member name first, then as a dotted path
  // through nested objects. Values that are not texts give no translation.
  static LocalizedText from_raw_with_locales(std::string raw, std::span<const LocaleTranslations> locales);
  // A text without translations.
  static LocalizedText plain(std::string raw) { return LocalizedText{std::move(raw), {}}; }

  bool operator==(const LocalizedText&) const = default;
};

}  // namespace api::dto

template <>
struct record::Record<api::dto::LocalizedText> {
  static constexpr std::string_view name = "LocalizedText";
  static constexpr auto fields = std::tuple{
      field("raw", &api::dto::LocalizedText::raw),
      field("byLocale", &api::dto::LocalizedText::by_locale).defaulted().omit_if(
          [](const std::map<std::string, std::string>& m) { return m.empty(); }),
  };
};
