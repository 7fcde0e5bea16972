/*
 * Builds the ignore matcher for one plug-in directory, logging and carrying on when the file
 * cannot be read or parsed.
 */
#include "catalog/corvaneignore.h"

#include <string>

#include "logging/logging.h"
#include "util/atomic_file.h"

namespace plugin::catalog {

namespace {
constexpr std::string_view target = "corvane::plugin::import";
}

CorvaneIgnore CorvaneIgnore::load(const std::filesystem::path& plugin_dir) {
  CorvaneIgnore ignore;
  const std::string text = plugin_dir.native();
  // A leading "./" is stripped from the stored root, so root() of "./foo" is "foo"; the file
  // itself is still read through the path as given.
  ignore.root_ = text.starts_with("./") ? std::filesystem::path(text.substr(2)) : plugin_dir;
  (void)ignore.matcher_.add_line(".git/");
  const auto file = plugin_dir / ".corvaneignore";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return ignore;
  auto content = util::read_file_bytes(file);
  if (!content) {
    logging::warn(target, "failed to parse .corvaneignore", {{"path", file}, {"err", content.error()}});
    return ignore;
  }
  if (auto added = ignore.matcher_.add_lines(*content); !added) {
    logging::warn(target, "failed to parse .corvaneignore", {{"path", file}, {"err", added.error()}});
  }
  return ignore;
}

}  // namespace plugin::catalog
