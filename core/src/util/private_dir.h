#pragma once

// A directory that only this user can write, for files other local users must not be able to plant
// or swap (library copies, the tray icon handed to the desktop by file name).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

struct PrivateDirError {
  std::filesystem::path dir;
  std::string reason;  // the OS error text, or what is wrong with the existing directory
};

// `name` in XDG_RUNTIME_DIR, else "<name>-<uid>" in the temporary directory; created with mode
// 0700 when missing, and refused when it is not a directory (a link included), another user owns
// it, or others may write to it.
std::expected<std::filesystem::path, PrivateDirError> private_runtime_dir(std::string_view name);

}  // namespace util
