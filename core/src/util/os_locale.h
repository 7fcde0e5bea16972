#pragma once

// The user's preferred language as the operating system states it, for the service's own texts
// and the tray's labels.

#include <optional>
#include <string>

namespace util {

// The first of LC_ALL, LC_MESSAGES and LANG that names a locale (set, not blank, and not "C" or
// "POSIX"), as a language tag: the codeset and modifier are cut off and "_" becomes "-", so
// "de_DE.UTF-8@euro" gives "de-DE". None when no variable names one.
std::optional<std::string> os_preferred_locale();

}  // namespace util
