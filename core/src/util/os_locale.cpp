/*
 * Reads the locale environment variables in precedence order and turns the first usable one into a
 * language tag.
 */
#include "util/os_locale.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace util {

std::optional<std::string> os_preferred_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // language[_territory][.codeset][@modifier]; white space around it is no part of the name
    std::string_view locale = value;
    // The codeset is cut off before trimming, so "C.UTF-8" becomes "C" and is skipped in favour of
    // the next variable, just as an empty or blank value is.
    locale = locale.substr(0, locale.find_first_of(".@"));
    const auto first = locale.find_first_not_of(" \t\n");
    locale = first == std::string_view::npos ? std::string_view()
                                             : locale.substr(first, locale.find_last_not_of(" \t\n") - first + 1);
    if (locale.empty() || locale == "C" || locale == "POSIX") continue;
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
  }
  return std::nullopt;
}

}  // namespace util
