/*
 * Installs a plug-in by copying its source tree, minus ignored entries, into a staging holder
 * inside the plugins directory. It then merges the package's data directory into the live data
 * directory and swaps the staged copy in by renaming. install_plugin_package runs the steps in a
 * fixed order: clear the holder, filtered copy, data merge, move the old install aside, move the
 * new one in, remove the holder. The recursive copy helpers stop at the first OS error and return
 * its text.
 */
#include "catalog/import.h"

#include <fmt/format.h>

#include <system_error>

#include "catalog/filesystem.h"
#include "logging/logging.h"
#include "util/atomic_file.h"
#include "util/hashing.h"
#include "util/utf8.h"

namespace plugin::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "corvane::plugin::import";
constexpr std::string_view replace_context = "remove existing plugin directory before install";

std::string error_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// The path below the copy root, "/"-separated; the whole path when the root is not its prefix.
std::string relative_to(const fs::path& root, const fs::path& path) {
  // Example: root /src/p and path /src/p/img/a.png leave rest /img/a.png, returned as img/a.png.
  // Requiring the path to be strictly longer keeps rest non-empty, so rest.front() is valid. Root
  // /src/p against /src/pq/x leaves rest q/x, which takes neither branch and falls through to the
  // whole path.
  const std::string& whole = path.native();
  const std::string& head = root.native();
  if (!head.empty() && whole.size() > head.size() && whole.starts_with(head)) {
    std::string rest = whole.substr(head.size());
    if (head.back() == '/') return rest;
    if (rest.front() == '/') return rest.substr(1);
  }
  return whole;
}

std::expected<void, std::string> copy_file_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // overwrite_existing lets a repeated merge replace files already in the data directory instead
  // of failing on them.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

}  // namespace

namespace import {

std::expected<void, std::string> copy_dir_filtered_inner(const fs::path& root, const fs::path& source,
                                                         const fs::path& destination, const CorvaneIgnore& ignore) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const fs::path name = path.filename();
    const fs::path to = destination / name;
    // The ignore rules see paths relative to the package top, which is why root is passed
    // unchanged through every level of recursion.
    const std::string relative = relative_to(root, path);
    std::error_code type_ec;
    // The error is dropped and is_directory then returns false, so an entry whose type cannot be
    // read is copied as a file.
    if (fs::is_directory(path, type_ec)) {
      if (util::utf8_lossy(name.native()) == "data" || ignore.ignores(relative, true)) continue;
      if (auto copied = copy_dir_filtered_inner(root, path, to, ignore); !copied) return copied;
    } else {
      if (ignore.ignores(relative, false)) continue;
      if (auto copied = copy_file_over(path, to); !copied) return copied;
    }
  }
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

std::expected<void, std::string> merge_data_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const fs::path to = destination / path.filename();
    std::error_code type_ec;
    auto merged = fs::is_directory(path, type_ec) ? merge_data_dir(path, to) : copy_file_over(path, to);
    if (!merged) return merged;
  }
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

void ensure_plugin_directories(const PluginDirs& dirs) {
  // Each directory is tried independently; a failure is only logged, so the caller gets no sign
  // that a directory is missing.
  for (const auto* dir : {&dirs.plugins, &dirs.dev, &dirs.data}) {
    if (auto created = util::create_dir_all(*dir); !created) {
      logging::warn(target, "failed to create plugin directory",
                    {{"dir", *dir}, {"err", util::os_error_text(created.error())}});
    }
  }
}

fs::path staging_holder(const PluginDirs& dirs) { return dirs.plugins / ".corvane-install-staging"; }

}  // namespace import

std::expected<void, std::string> install_plugin_package(const PluginDirs& dirs, const fs::path& source_dir,
                                                        std::string_view plugin_id) {
  // Install and data directories both take the hashed id, so reinstalling one id always lands in
  // the same pair of directories.
  const std::string hash = hashing::plugin_install_hash(plugin_id);
  const fs::path install_dir = dirs.plugins / hash;
  const fs::path data_dir = dirs.data / hash;
  const CorvaneIgnore ignore = CorvaneIgnore::load(source_dir);

  // Whatever an interrupted installation left in the holder goes first.
  const fs::path holder = import::staging_holder(dirs);
  if (auto cleared = filesystem::remove_dir_all_with_context(holder, "remove leftover plugin staging"); !cleared) {
    logging::warn(target, "failed to clear plugin install staging", {{"dir", holder}, {"err", cleared.error()}});
  }
  // For hash abc, the new copy is built at <plugins>/.corvane-install-staging/abc-new and an
  // existing install is parked at abc-previous.
  const fs::path staged = holder / fmt::format("{}-new", hash);
  const fs::path previous = holder / fmt::format("{}-previous", hash);
  // Removing the holder drops both the staged copy and any parked previous install; its error is
  // ignored because the returned error already names the failure.
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(holder, ignored);
  };

  if (auto copied = import::copy_dir_filtered_inner(source_dir, source_dir, staged, ignore); !copied) {
    drop_staging();
    return std::unexpected(fmt::format("Failed to copy plugin files: {}", copied.error()));
  }
  std::error_code ec;
  // The data directory is merged in place, not staged, and files it already holds that the package
  // does not bring stay.
  if (fs::is_directory(source_dir / "data", ec)) {
    if (auto merged = import::merge_data_dir(source_dir / "data", data_dir); !merged) {
      drop_staging();
      return std::unexpected(fmt::format("Failed to copy plugin data: {}", merged.error()));
    }
  }

  // rename cannot replace a non-empty directory, so an existing install has to be moved aside
  // before the staged copy can take its name.
  const bool replacing = util::metadata_readable(install_dir);
  if (replacing) {
    fs::rename(install_dir, previous, ec);
    if (ec) {
      drop_staging();
      return std::unexpected(fmt::format("Failed to {}: {} (path: {})", replace_context, error_text(ec),
                                         util::utf8_lossy(install_dir.native())));
    }
  }
  fs::rename(staged, install_dir, ec);
  if (ec) {
    const std::string reason = error_text(ec);
    // Moving the old install back overwrites ec, and its result is not reported; the first
    // failure's text was saved beforehand.
    if (replacing) fs::rename(previous, install_dir, ec);
    drop_staging();
    return std::unexpected(fmt::format("Failed to copy plugin files: {}", reason));
  }
  // Removing the holder now also deletes the parked previous install.
  if (auto removed = filesystem::remove_dir_all_with_context(holder, replace_context); !removed) {
    // The new version is in place; the next installation clears what is left.
    logging::warn(target, "failed to remove previous plugin install", {{"dir", previous}, {"err", removed.error()}});
  }

  logging::info(target, "installed plugin", {{"id", plugin_id}, {"hashed_dir", hash}, {"source_dir", source_dir}});
  return {};
}

}  // namespace plugin::catalog
