/*
 * Flushes migrated files and directories with fsync, retrying interrupted calls, and turns
 * failures into error texts naming the path.
 */
#include "profile/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "profile/fs.h"
#include "util/atomic_file.h"

namespace profile {

namespace {

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    // EINTR retries the fsync; any other errno is returned at once, read right after the failing
    // call.
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> OsMigrationDurability::sync_file(int fd, const std::filesystem::path& path) {
  if (const int error = fsync_retrying(fd); error != 0) {
    return std::unexpected(fmt::format("Failed to sync migrated file '{}': {}", path.string(), util::os_error_text(error)));
  }
  return {};
}

std::expected<void, std::string> OsMigrationDurability::sync_directory(const std::filesystem::path& dir) {
  // `O_DIRECTORY` makes a non-directory fail at open; the `Fd` closes the descriptor on every
  // return.
  auto fd = fs::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return std::unexpected(
        fmt::format("Failed to open migrated directory '{}' for sync: {}", dir.string(), util::os_error_text(fd.error())));
  }
  if (const int error = fsync_retrying(fd->get()); error != 0) {
    return std::unexpected(fmt::format("Failed to sync migrated directory '{}': {}", dir.string(), util::os_error_text(error)));
  }
  return {};
}

}  // namespace profile
