/*
 * Opens folders for the user by starting the desktop's opener as a detached child, creating the
 * folder first when asked.
 */
#include "server/os_open.h"

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/child_process.h"

namespace server::os_open {

std::expected<void, std::string> open_directory(const std::filesystem::path& dir) {
  // Never through a shell: the path reaches xdg-open as one argument whatever it holds.
  auto started = util::spawn_detached({.program = "xdg-open",
                                        .args = {dir.string()},
                                        .working_dir = std::nullopt,
                                        .streams = util::ChildStreams::Inherit});
  if (!started) return std::unexpected(fmt::format("Failed to open directory: {}", started.error()));
  return {};
}

std::expected<void, std::string> create_and_open_directory(const std::filesystem::path& dir,
                                                           std::string_view create_failure_prefix) {
  if (auto created = util::create_dir_all(dir); !created) {
    // The prefix is joined with no separator, so callers end it with their own, e.g. "Failed to
    // create data dir: " followed by the system's text.
    return std::unexpected(fmt::format("{}{}", create_failure_prefix, util::os_error_text(created.error())));
  }
  // Only reached once the directory has been created.
  return open_directory(dir);
}

}  // namespace server::os_open
