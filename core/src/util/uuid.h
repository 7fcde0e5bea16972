#pragma once

// Random (version 4) UUIDs through libuuid, in their lower-case hyphenated text form.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// A new random UUID: 36 characters, lower-case, hyphenated.
std::string new_uuid_v4();

// The UUID that `text` spells (any letter case, hyphenated) in lower-case hyphenated form;
// nothing when it is not one.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace util
