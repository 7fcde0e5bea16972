#pragma once

// A path as error messages show it: in double quotes, with double quotes, backslashes and control
// characters escaped and bytes that are not UTF-8 as \xNN. Defined with the UTF-8 helpers.

#include <filesystem>
#include <string>

namespace util {

std::string quoted_path(const std::filesystem::path& path);

}  // namespace util
