/*
 * Picks a per-user directory, creates it when it is absent, and then checks what is actually
 * there, since an existing entry may have been made by another user.
 */
#include "util/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "util/atomic_file.h"

namespace util {

std::expected<std::filesystem::path, PrivateDirError> private_runtime_dir(std::string_view name) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path root;
  if (runtime_dir != nullptr && runtime_dir[0] != '\0') {
    root = std::filesystem::path(runtime_dir) / name;
  } else {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    // The effective uid in the name keeps users who share one temporary directory apart; /tmp
    // serves when the standard library cannot name one.
    root = (error ? std::filesystem::path("/tmp") : temp) / fmt::format("{}-{}", name, ::geteuid());
  }
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PrivateDirError{root, os_error_text(errno)});
  }
  struct stat info {};
  // lstat does not follow links, so a link to a directory fails the S_ISDIR test instead of
  // passing as its target.
  if (::lstat(root.c_str(), &info) != 0) return std::unexpected(PrivateDirError{root, os_error_text(errno)});
  if (!S_ISDIR(info.st_mode)) return std::unexpected(PrivateDirError{root, "not a directory"});
  if (info.st_uid != ::geteuid()) return std::unexpected(PrivateDirError{root, "owned by another user"});
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(PrivateDirError{root, "writable by other users"});
  return root;
}

}  // namespace util
