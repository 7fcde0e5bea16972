#pragma once

// Recursive deletion with the failure told in the caller's words.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace filesystem {

// Deletes the path with everything below it; a path whose metadata cannot be read is nothing to do.
// Failure: "Failed to <context>: <os error> (path: <path>)".
std::expected<void, std::string> remove_dir_all_with_context(const std::filesystem::path& path,
                                                            std::string_view context);

}  // namespace filesystem
