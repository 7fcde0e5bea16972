/*
 * Deletes a directory tree and reports a failure as one message built from the caller's action,
 * the OS error text and the path, converted lossily to UTF-8.
 */
#include "catalog/filesystem.h"

#include <fmt/format.h>

#include <system_error>

#include "util/atomic_file.h"
#include "util/utf8.h"

namespace filesystem {

std::expected<void, std::string> remove_dir_all_with_context(const std::filesystem::path& path,
                                                            std::string_view context) {
  if (!util::metadata_readable(path)) return {};
  // The error_code overload reports failure as a value instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to {}: {} (path: {})", context, util::os_error_text(ec.value()),
                                       util::utf8_lossy(path.native())));
  }
  return {};
}

}  // namespace filesystem
