#pragma once

// Showing a folder to the user with the desktop's file manager.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace server::os_open {

// Starts "xdg-open" with the directory as its only argument and does not wait for it; whether the
// desktop then shows the folder is not observed. "Failed to open directory: {}" with the system's
// error when it cannot be started.
std::expected<void, std::string> open_directory(const std::filesystem::path& dir);

// Creates the directory and its parents (mode 0777 less the umask), then opens it. A failure to
// create reads `create_failure_prefix` followed by the system's error.
std::expected<void, std::string> create_and_open_directory(const std::filesystem::path& dir,
                                                           std::string_view create_failure_prefix);

}  // namespace server::os_open
